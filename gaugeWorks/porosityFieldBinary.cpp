// porosityFieldBinary: for each sample point, the mean of the voxel values in
// the cube of half-width r around it, clipped to the volume, with values above
// 100 counted as 100 and the value 255 left out; one float32 per point.
// Two exact routes to the same integer sum and count, chosen by cost:
//  - direct: one pass over each point's window, O(sum of window sizes);
//  - sweep: one pass over the planes that the windows span, carrying per-column
//    sums and a 2-D summed-area table of the current plane; each window is the
//    difference of two box queries, O(region voxels + points), O(plane) memory.
// Indices, bounds, sums and counts are 64-bit, so volumes of 2^31 voxels or more
// and coordinates near the int32 limits are handled.
#include <algorithm>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "functions.hpp"
#include "porosityRules.hpp"

namespace gaugeworks {

using frame::i64;

namespace {

Window clip(const std::int32_t* p, std::int32_t r, i64 nz, i64 ny, i64 nx) {
    return clipWindow(p[0], p[1], p[2], r, nz, ny, nx);
}

struct Tally {
    std::uint64_t sum = 0, count = 0;
};

// Sum and count of the n voxels at row[0..n); `end` bounds what may be read.
inline void tallyRow(const std::uint8_t* row, i64 n, const std::uint8_t* end, Tally& t) {
    i64 x = 0;
#if defined(__SSE2__)
    const __m128i full = _mm_set1_epi8(static_cast<char>(0xFF)), cap = _mm_set1_epi8(100), one = _mm_set1_epi8(1),
                  zero = _mm_setzero_si128();
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i sums = zero, counts = zero;
    for (; x + 16 <= n; x += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi8(w, full), full);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_min_epu8(w, cap), keep), zero));
        counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(keep, one), zero));
    }
    if (x < n && row + x + 16 <= end) {  // the tail, read whole and masked where 16 bytes remain in the array
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i inside = _mm_cmplt_epi8(lane, _mm_set1_epi8(static_cast<char>(n - x)));
        const __m128i keep = _mm_andnot_si128(_mm_cmpeq_epi8(w, full), inside);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_min_epu8(w, cap), keep), zero));
        counts = _mm_add_epi64(counts, _mm_sad_epu8(_mm_and_si128(keep, one), zero));
        x = n;
    }
    std::uint64_t s[2], c[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), counts);
    t.sum += s[0] + s[1];
    t.count += c[0] + c[1];
#else
    (void)end;
#endif
    for (; x < n; ++x) {
        t.sum += limited(row[x]);
        t.count += counted(row[x]);
    }
}

Tally tallyWindow(const std::uint8_t* volume, i64 ny, i64 nx, i64 voxels, const Window& w) {
    Tally t;
    if (w.empty()) return t;
    const std::uint8_t* end = volume + voxels;
    for (i64 z = w.zlo; z <= w.zhi; ++z)
        for (i64 y = w.ylo; y <= w.yhi; ++y) tallyRow(volume + (z * ny + y) * nx + w.xlo, w.xhi - w.xlo + 1, end, t);
    return t;
}

// Sums and counts packed as sum * 2^32 + count and handled modulo 2^64: box
// sums are linear, so a window whose sum and count are each below 2^32 is
// recovered exactly however the running totals wrap.
constexpr i64 kPackedVoxels = (std::numeric_limits<std::uint32_t>::max)() / 100;

// Windows of `sweep` points (all non-empty, each at most kPackedVoxels voxels)
// tallied in one pass over the box [z0..z1] x [y0..y1] x [x0..x1] that holds them.
void sweepWindows(const std::uint8_t* volume, i64 ny, i64 nx, const std::vector<Window>& windows,
                  const std::vector<i64>& sweep, i64 z0, i64 z1, i64 y0, i64 y1, i64 x0, i64 x1,
                  std::vector<std::uint64_t>& packed) {
    const i64 Y = y1 - y0 + 1, X = x1 - x0 + 1, Z = z1 - z0 + 1;
    // Events per plane: a window adds its box at zhi and takes it away at zlo - 1.
    std::vector<i64> first(Z + 1, 0);
    for (i64 n : sweep) {
        const Window& w = windows[n];
        ++first[w.zhi - z0 + 1];
        if (w.zlo > z0) ++first[w.zlo - z0];
    }
    for (i64 z = 0; z < Z; ++z) first[z + 1] += first[z];
    std::vector<i64> events(first[Z]);  // point * 2 + (1: subtract)
    {
        std::vector<i64> fill(first.begin(), first.end() - 1);
        for (i64 n : sweep) {
            const Window& w = windows[n];
            events[fill[w.zhi - z0]++] = 2 * n;
            if (w.zlo > z0) events[fill[w.zlo - 1 - z0]++] = 2 * n + 1;
        }
    }

    std::vector<std::uint32_t> colSum(Y * X, 0), colCount(Y * X, 0);
    std::vector<std::uint64_t> sat((Y + 1) * (X + 1), 0);
    const i64 S = X + 1;
    for (i64 z = 0; z < Z; ++z) {
        for (i64 y = 0; y < Y; ++y) {
            const std::uint8_t* row = volume + ((z0 + z) * ny + (y0 + y)) * nx + x0;
            std::uint32_t* cs = colSum.data() + y * X;
            std::uint32_t* cc = colCount.data() + y * X;
            for (i64 x = 0; x < X; ++x) {
                cs[x] += limited(row[x]);
                cc[x] += counted(row[x]);
            }
        }
        const i64 e0 = first[z], e1 = first[z + 1];
        if (e0 == e1) continue;
        for (i64 y = 0; y < Y; ++y) {
            const std::uint32_t* cs = colSum.data() + y * X;
            const std::uint32_t* cc = colCount.data() + y * X;
            const std::uint64_t* above = sat.data() + y * S + 1;
            std::uint64_t* here = sat.data() + (y + 1) * S + 1;
            std::uint64_t run = 0;
            for (i64 x = 0; x < X; ++x) {
                run += (static_cast<std::uint64_t>(cs[x]) << 32) + cc[x];
                here[x] = above[x] + run;
            }
        }
        for (i64 e = e0; e < e1; ++e) {
            const i64 n = events[e] >> 1;
            const Window& w = windows[n];
            const i64 ya = w.ylo - y0, yb = w.yhi - y0 + 1, xa = w.xlo - x0, xb = w.xhi - x0 + 1;
            const std::uint64_t box = sat[yb * S + xb] - sat[ya * S + xb] - sat[yb * S + xa] + sat[ya * S + xa];
            std::uint64_t& acc = packed[n];
            acc = (events[e] & 1) ? acc - box : acc + box;
        }
    }
}

// Choosing the route, in nanoseconds measured on this code: a direct window
// costs about a cache miss per row plus a little per voxel; the sweep a fixed
// amount per voxel of the box it spans, whatever the number of points.
constexpr double kDirectPerRow = 40.0, kDirectPerVoxel = 0.3, kSweepPerVoxel = 1.5;
constexpr i64 kSweepMaxPlaneArea = i64{1} << 24;  // scratch of 16 bytes per voxel of one plane

void porosityKernel(const std::uint8_t* volume, i64 nz, i64 ny, i64 nx, const std::int32_t* points,
                    const std::int32_t* halfWidths, i64 count, float* out) {
    std::vector<Window> windows(count);
    std::vector<i64> sweep;
    double directCost = 0;
    i64 z0 = nz, z1 = -1, y0 = ny, y1 = -1, x0 = nx, x1 = -1;
    for (i64 n = 0; n < count; ++n) {
        const Window w = clip(points + 3 * n, halfWidths[n], nz, ny, nx);
        windows[n] = w;
        if (w.empty() || w.voxels() > kPackedVoxels) continue;
        sweep.push_back(n);
        directCost += kDirectPerRow * static_cast<double>((w.zhi - w.zlo + 1) * (w.yhi - w.ylo + 1)) +
                      kDirectPerVoxel * static_cast<double>(w.voxels());
        z0 = std::min(z0, w.zlo), z1 = std::max(z1, w.zhi);
        y0 = std::min(y0, w.ylo), y1 = std::max(y1, w.yhi);
        x0 = std::min(x0, w.xlo), x1 = std::max(x1, w.xhi);
    }
    const i64 voxels = nz * ny * nx;
    bool useSweep = false;
    if (!sweep.empty()) {
        const i64 area = (y1 - y0 + 1) * (x1 - x0 + 1);
        const double sweepCost = kSweepPerVoxel * static_cast<double>(area) * static_cast<double>(z1 - z0 + 1);
        // (32-bit column counts must not wrap: at most 2^32 - 1 planes.)
        useSweep = area <= kSweepMaxPlaneArea && z1 - z0 < 0xFFFFFFFF && sweepCost < directCost;
    }
    std::vector<std::uint64_t> packed;
    std::vector<char> swept(count, 0);
    if (useSweep) {
        packed.assign(count, 0);
        sweepWindows(volume, ny, nx, windows, sweep, z0, z1, y0, y1, x0, x1, packed);
        for (i64 n : sweep) swept[n] = 1;
    }
    for (i64 n = 0; n < count; ++n) {
        if (swept[n]) {
            const std::uint64_t p = packed[n];
            out[n] = quotient(p >> 32, p & 0xFFFFFFFFu);
        } else {
            const Tally t = tallyWindow(volume, ny, nx, voxels, windows[n]);
            out[n] = quotient(t.sum, t.count);
        }
    }
}

}  // namespace

void porosityFieldBinary(In<std::uint8_t> volumeArg, In<std::int32_t> pointsArg, In<std::int32_t> halfWidthsArg,
                         Out<float> porosityArg) {
    const char* fn = "porosityFieldBinary";
    const frame::Arg aVolume{fn, 1, "volume"}, aPoints{fn, 2, "sample points"}, aHalf{fn, 3, "half-widths"},
        aOut{fn, 4, "output"};
    auto porosity = frame::output(aOut, porosityArg);
    const auto volumeView = frame::input(volumeArg);
    const auto volume = frame::grid(aVolume, volumeView);
    const auto points = frame::input(pointsArg);
    const auto halfWidths = frame::input(halfWidthsArg);
    frame::disjoint(aOut, porosity, aVolume, volumeView);
    frame::disjoint(aOut, porosity, aPoints, points);
    frame::disjoint(aOut, porosity, aHalf, halfWidths);
    if (points.ndim() != 2 || points.shape[1] != 3)
        frame::valueError(aPoints, "must be an (N, 3) array of (z, y, x) rows, got ", frame::describe(points.keep));
    const i64 count = points.shape[0];
    frame::holdsElements(aHalf, halfWidths, count, "one per sample point");
    frame::holdsElements(aOut, porosity, count, "one per sample point");
    if (count == 0) return;
    // Written at the end, so that an output sharing memory with an input cannot change what is read.
    std::vector<float> result(count);
    porosityKernel(volume.data, volume.nz, volume.ny, volume.nx, points.data, halfWidths.data, count, result.data());
    std::copy(result.begin(), result.end(), porosity.data);
}

}  // namespace gaugeworks
