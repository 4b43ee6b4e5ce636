// The window of computeCorrelationFunction, written once: the offset length as
// every table sees it, the radius search and the centre voxels. The in-memory
// function and the package (through voxelworks._chunks, for the reference
// levels of its figures) both include this header.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "frame.hpp"

namespace gaugeworks {

using frame::i64;

// The length of an offset whose squared length is s, as every table here sees it.
inline float lengthOf(i64 s) { return static_cast<float>(std::pow(static_cast<double>(s), 0.5)); }

// The radius search's result: the radius t, the half-extents of the offsets
// (t clipped to each axis) and the distance list, the distinct lengths up to
// float(t), ascending.
struct Offsets {
    i64 t = 0, rz = 0, ry = 0, rx = 0;
    std::vector<float> lengths;
};

// Centre voxels along an axis of n voxels for a window half-extent r: every
// step-th voxel from r to n - 1 - r.
inline i64 centresOn(i64 n, i64 r, i64 step) { return n > 2 * r ? (n - 2 * r + step - 1) / step : 0; }

// Sorted distinct lengths up to float(T) of the offsets (a, b, c) with
// 0 <= a <= lz, 0 <= b <= ly, 0 <= c <= lx.
inline std::vector<float> lengthsUpTo(i64 T, i64 lz, i64 ly, i64 lx) {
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
inline std::string searchWindow(i64 nz, i64 ny, i64 nx, i64 nrows, Offsets& plan) {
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
                plan.lengths.assign(lengths.begin(), lengths.begin() + held);
                return {};
            }
        }
        if (T >= tAll)
            return frame::cat("offers only ", lengths.size(), " distinct offset lengths, not more than the ", nrows,
                              " rows asked for");
        T = std::min(tAll, T + std::max<i64>(1, T / 4));
    }
}

}  // namespace gaugeworks
