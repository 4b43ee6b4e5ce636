// computeCorrelationFunction: the two-point correlation of a grey-level volume
// by exact offset length. For every distinct length d of an integer offset
// (single precision, not binned), the mean of f(p) * f(p + delta) over the
// sampled centres p and the offsets delta of length d.
//
// Cost: centres x offsets in the ball of radius Rmax, one float product and one
// double addition each, bound by the widening of the products to double. Every
// offset keeps its own double sums over a tile of centre rows (the tile and its
// neighbour rows stay in cache), 16 centres at a time in lanes that every
// instruction set sums in the same order; the tile's sum then goes to its
// distance. Blocks of centre planes
// keep sums of their own, merged in block order, so the result has the same
// bits whatever the thread count. The counts are exact 64-bit integers:
// centres times the number of offsets of each length.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <omp.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "correlationWindow.hpp"
#include "functions.hpp"
#include "simd.hpp"
#include "team.hpp"

namespace gaugeworks {

using frame::i64;

namespace {

// ---------------------------------------------------------------- the plan

// The offsets of the window whose length is at most Rmax, grouped in runs of
// consecutive dx at fixed (dz, dy): dx = -k..k (clipped to the window).
struct OffsetRun {
    i64 dz, dy, dx0, ndx, first;  // `first`: index of its first offset in Plan::lengthIndex
};

struct Plan : Offsets {  // Offsets::lengths: the distance list, the distinct lengths ascending
    std::vector<OffsetRun> runs;
    std::vector<std::int32_t> lengthIndex;       // per offset: its position in D
    std::vector<std::uint64_t> offsetsOfLength;  // per entry of D
};

void buildOffsets(Plan& p) {
    const i64 rmax = std::max({p.rz, p.ry, p.rx});
    const float limit = static_cast<float>(rmax);
    p.offsetsOfLength.assign(p.lengths.size(), 0);
    for (i64 dz = -p.rz; dz <= p.rz; ++dz)
        for (i64 dy = -p.ry; dy <= p.ry; ++dy) {
            const i64 s0 = dz * dz + dy * dy;
            i64 k = -1;
            while (k < p.rx && lengthOf(s0 + (k + 1) * (k + 1)) <= limit) ++k;
            if (k < 0) continue;
            p.runs.push_back({dz, dy, -k, 2 * k + 1, static_cast<i64>(p.lengthIndex.size())});
            for (i64 dx = -k; dx <= k; ++dx) {
                const float d = lengthOf(s0 + dx * dx);
                // Every length up to Rmax mirrors into the collected octant, so it is listed.
                const auto at = std::lower_bound(p.lengths.begin(), p.lengths.end(), d) - p.lengths.begin();
                p.lengthIndex.push_back(static_cast<std::int32_t>(at));
                ++p.offsetsOfLength[at];
            }
        }
}

// ---------------------------------------------------------------- the kernel

struct Volume {
    const float* f;
    i64 nz, ny, nx;
};

struct Centres {
    i64 step, nyc, nxc;  // centre rows per plane, centres per row
};

constexpr int kTileRows = 16;
constexpr i64 kPlaneBlocks = 64;  // enough to balance a team; at most 64 * 65535 doubles of partial sums

// Rows of centres per tile: the tile and its neighbour rows stay in cache.
inline int tileRowsFor(i64 nx) { return static_cast<int>(std::clamp<i64>(4096 / std::max<i64>(nx, 1), 1, kTileRows)); }

// Working rows of one thread, sized before the team starts (an allocation
// that fails inside a parallel region would end the process). For steps above
// 1 the centres of a tile are packed, and the rows that the tile reaches in a
// neighbour plane are copied with each row split into its phases.
struct PlaneScratch {
    std::vector<float> centres, split;
    std::vector<i64> phaseStart;  // where phase h of a split row begins

    void size(const Volume& v, const Plan& p, const Centres& ct) {
        const i64 s = ct.step, nx = v.nx;
        if (s <= 1) return;
        const int tileRows = tileRowsFor(nx);
        centres.resize(static_cast<std::size_t>(tileRows * ct.nxc));
        split.resize(static_cast<std::size_t>(((tileRows - 1) * s + 2 * p.ry + 1) * nx));
        for (i64 h = 0, at = 0; h < s; ++h) {
            phaseStart.push_back(at);
            at += h < nx ? (nx - h + s - 1) / s : 0;
        }
    }
};

using PlanesFn = void (*)(const Volume&, const Plan&, const Centres&, i64, i64, PlaneScratch&, double*);

// The kernel, compiled once per instruction set; the widest one the processor
// offers is picked at run time (the library is built without -march).
#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512dq")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC's own _mm512_undefined_pd
namespace avx512 {
#define GAUGE_LANES_AVX512
#include "correlationPlanes.hpp"
#undef GAUGE_LANES_AVX512
}  // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define GAUGE_LANES_AVX2
#include "correlationPlanes.hpp"
#undef GAUGE_LANES_AVX2
}  // namespace avx2
#pragma GCC pop_options
#endif
namespace baseline {
#include "correlationPlanes.hpp"
}  // namespace baseline

PlanesFn planesFor(simd::Level level) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (level == simd::Level::avx512) return avx512::planes;
    if (level == simd::Level::avx2) return avx2::planes;
#endif
    (void)level;
    return baseline::planes;
}

// Writes rows 0..nrows-1 of `out` (distance, mean product) for the radius and
// distance list that the search chose.
void correlationKernel(const Volume& v, Plan& p, i64 step, int threads, simd::Level level, i64 nrows, double* out) {
    buildOffsets(p);
    const Centres ct{step, centresOn(v.ny, p.ry, step), centresOn(v.nx, p.rx, step)};
    const i64 planes = centresOn(v.nz, p.rz, step);
    const std::size_t nd = p.lengths.size();
    const std::uint64_t centres = static_cast<std::uint64_t>(planes * ct.nyc * ct.nxc);

    std::vector<double> sums(nd, 0.0);
    if (centres > 0) {
        // The centre planes fall into a fixed number of blocks, each summed on
        // its own and merged in block order: the bits do not depend on the
        // thread count or on which thread took which block. Blocks go to the
        // threads in contiguous runs (static schedule).
        const i64 blocks = std::min<i64>(planes, kPlaneBlocks);
        const int members = team::size(threads, blocks);
        // Allocated before the team starts, so that a failed allocation
        // reaches Python as MemoryError. Each thread sums into its own row
        // (no shared cache lines while it is hot) and copies it out per block.
        std::vector<double> blockSums(blocks * nd, 0.0);
        std::vector<double> mine(static_cast<std::size_t>(members) * nd);
        std::vector<PlaneScratch> scratch(static_cast<std::size_t>(members));
        for (PlaneScratch& sc : scratch) sc.size(v, p, ct);
        const PlanesFn planesFn = planesFor(level);
#pragma omp parallel for schedule(static) num_threads(members)
        for (i64 b = 0; b < blocks; ++b) {
            const int thread = omp_get_thread_num();
            const auto own = mine.begin() + static_cast<std::ptrdiff_t>(thread * nd);
            std::fill(own, own + static_cast<std::ptrdiff_t>(nd), 0.0);
            planesFn(v, p, ct, b * planes / blocks, (b + 1) * planes / blocks, scratch[thread], &*own);
            std::copy(own, own + static_cast<std::ptrdiff_t>(nd),
                      blockSums.begin() + static_cast<std::ptrdiff_t>(b * nd));
        }
        for (i64 b = 0; b < blocks; ++b)
            for (std::size_t L = 0; L < nd; ++L) sums[L] += blockSums[b * nd + L];
    }
    for (i64 c = 0; c < nrows; ++c) {
        const std::uint64_t count = centres * p.offsetsOfLength[c];
        out[2 * c] = static_cast<double>(p.lengths[c]);
        out[2 * c + 1] = sums[c] / static_cast<double>(static_cast<float>(count));
    }
}

}  // namespace

void computeCorrelationFunction(In<float> greyArg, Out<double> tableArg, std::uint32_t step, std::uint32_t threads) {
    const char* fn = "computeCorrelationFunction";
    const frame::Arg aGrey{fn, 1, "grey-level volume"}, aTable{fn, 2, "output table"}, aStep{fn, 3, "step"};
    auto table = frame::output(aTable, tableArg);
    const auto greyView = frame::input(greyArg);
    const auto grey = frame::grid(aGrey, greyView);
    frame::disjoint(aTable, table, aGrey, greyView);
    const i64 nrows = frame::rows(aTable, table, 2);
    if (step == 0) frame::valueError(aStep, "must be at least 1, got 0");
    for (i64 d : {grey.nz, grey.ny, grey.nx})
        if (d + step >= 65536)
            frame::valueError(aGrey, "has shape (", grey.nz, ", ", grey.ny, ", ", grey.nx, ") and the step is ", step,
                              "; every dimension plus the step must be below 65536");
    if (nrows >= 65535)
        frame::valueError(aTable, "asks for ", nrows,
                          " distances; the distance list holds at most 65535, so at most 65534 rows can be asked for");

    Plan plan;
    const std::string refusal = searchWindow(grey.nz, grey.ny, grey.nx, nrows, plan);
    if (!refusal.empty()) frame::valueError(aGrey, "of shape (", grey.nz, ", ", grey.ny, ", ", grey.nx, ") ", refusal);
    if (plan.lengths.size() > 65535)
        frame::valueError(aTable, "asks for ", nrows, " distances, which needs a distance list of ",
                          plan.lengths.size(), " entries; at most 65535 are possible");
    const simd::Level level = simd::level();
    if (nrows == 0) return;
    const int team = static_cast<int>(std::min(threads, 65535u));
    correlationKernel({grey.data, grey.nz, grey.ny, grey.nx}, plan, step, team, level, nrows, table.data);
}

}  // namespace gaugeworks
