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

#include "functions.hpp"
#include "simd.hpp"
#include "team.hpp"

namespace gaugeworks {

using frame::i64;

namespace {

// The length of an offset whose squared length is s, as every table here sees it.
inline float lengthOf(i64 s) { return static_cast<float>(std::pow(static_cast<double>(s), 0.5)); }

// ---------------------------------------------------------------- the plan

// The offsets of the window whose length is at most Rmax, grouped in runs of
// consecutive dx at fixed (dz, dy): dx = -k..k (clipped to the window).
struct OffsetRun {
    i64 dz, dy, dx0, ndx, first;  // `first`: index of its first offset in Plan::lengthIndex
};

struct Plan {
    i64 t = 0, rz = 0, ry = 0, rx = 0;
    std::vector<float> D;                 // distinct lengths, ascending
    std::vector<OffsetRun> runs;
    std::vector<std::int32_t> lengthIndex;  // per offset: its position in D
    std::vector<std::uint64_t> offsetsOfLength;  // per entry of D
};

// Sorted distinct lengths up to float(T) of the offsets (a, b, c) with
// 0 <= a <= lz, 0 <= b <= ly, 0 <= c <= lx.
std::vector<float> lengthsUpTo(i64 T, i64 lz, i64 ly, i64 lx) {
    const float limit = static_cast<float>(T);
    i64 sBound = T * T;
    while (lengthOf(sBound + 1) <= limit) ++sBound;
    const i64 az = std::min(lz, T), ay = std::min(ly, T), ax = std::min(lx, T);
    std::vector<i64> squares;
    auto each = [&](auto&& mark) {
        for (i64 a = 0; a <= az; ++a)
            for (i64 b = 0; b <= ay && a * a + b * b <= sBound; ++b)
                for (i64 c = 0; c <= ax && a * a + b * b + c * c <= sBound; ++c) mark(a * a + b * b + c * c);
    };
    if (sBound < (i64{1} << 27)) {
        std::vector<bool> seen(sBound + 1, false);
        each([&](i64 s) { seen[s] = true; });
        for (i64 s = 0; s <= sBound; ++s)
            if (seen[s]) squares.push_back(s);
    } else {  // thin volumes reach long radii with few offsets
        each([&](i64 s) { squares.push_back(s); });
        std::sort(squares.begin(), squares.end());
        squares.erase(std::unique(squares.begin(), squares.end()), squares.end());
    }
    std::vector<float> lengths;
    for (i64 s : squares) {
        const float d = lengthOf(s);
        if (lengths.empty() || lengths.back() != d) lengths.push_back(d);
    }
    return lengths;
}

// The radius search: the first radius t >= floor(sqrt(nrows)) + 1 whose
// distance list holds more than nrows lengths. A list for radius t is the
// prefix up to float(t) of the list for any larger radius, so the search
// collects once for a trial radius and grows it only when it is too short.
// Returns an empty string, or why the volume cannot serve the request.
std::string searchRadius(i64 nz, i64 ny, i64 nx, i64 nrows, Plan& plan) {
    if (nz < 1 || ny < 1 || nx < 1) return "offers no offset at all (it has an empty axis)";
    const i64 t0 = static_cast<i64>(std::sqrt(static_cast<double>(nrows))) + 1;
    const i64 lz = nz - 1, ly = ny - 1, lx = nx - 1;
    const i64 tAll = static_cast<i64>(std::ceil(static_cast<double>(lengthOf(lz * lz + ly * ly + lx * lx))));
    i64 T = t0;
    for (;;) {
        const std::vector<float> lengths = lengthsUpTo(T, lz, ly, lx);
        for (i64 t = t0; t <= T; ++t) {
            const auto held = std::upper_bound(lengths.begin(), lengths.end(), static_cast<float>(t)) - lengths.begin();
            if (held > nrows) {
                plan.t = t;
                plan.rz = std::min(lz, t), plan.ry = std::min(ly, t), plan.rx = std::min(lx, t);
                plan.D.assign(lengths.begin(), lengths.begin() + held);
                return {};
            }
        }
        if (T >= tAll)
            return frame::cat("offers only ", lengths.size(), " distinct offset lengths, not more than the ", nrows,
                              " rows asked for");
        T = std::min(tAll, T + std::max<i64>(1, T / 4));
    }
}

void buildOffsets(Plan& p) {
    const i64 rmax = std::max({p.rz, p.ry, p.rx});
    const float limit = static_cast<float>(rmax);
    p.offsetsOfLength.assign(p.D.size(), 0);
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
                const auto at = std::lower_bound(p.D.begin(), p.D.end(), d) - p.D.begin();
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
    auto centresOn = [step](i64 n, i64 r) { return n > 2 * r ? (n - 2 * r + step - 1) / step : 0; };
    const Centres ct{step, centresOn(v.ny, p.ry), centresOn(v.nx, p.rx)};
    const i64 planes = centresOn(v.nz, p.rz);
    const std::size_t nd = p.D.size();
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
            std::copy(own, own + static_cast<std::ptrdiff_t>(nd), blockSums.begin() + static_cast<std::ptrdiff_t>(b * nd));
        }
        for (i64 b = 0; b < blocks; ++b)
            for (std::size_t L = 0; L < nd; ++L) sums[L] += blockSums[b * nd + L];
    }
    for (i64 c = 0; c < nrows; ++c) {
        const std::uint64_t count = centres * p.offsetsOfLength[c];
        out[2 * c] = static_cast<double>(p.D[c]);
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
    const std::string refusal = searchRadius(grey.nz, grey.ny, grey.nx, nrows, plan);
    if (!refusal.empty()) frame::valueError(aGrey, "of shape (", grey.nz, ", ", grey.ny, ", ", grey.nx, ") ", refusal);
    if (plan.D.size() > 65535)
        frame::valueError(aTable, "asks for ", nrows, " distances, which needs a distance list of ", plan.D.size(),
                          " entries; at most 65535 are possible");
    const simd::Level level = simd::level();
    if (nrows == 0) return;
    const int team = static_cast<int>(std::min(threads, 65535u));
    correlationKernel({grey.data, grey.nz, grey.ny, grey.nx}, plan, step, team, level, nrows, table.data);
}

}  // namespace gaugeworks
