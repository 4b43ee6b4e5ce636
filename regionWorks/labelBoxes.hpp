// Shared by the per-label measurements: the box table as read by them, its
// checks, and one visitor over "the voxels of label L inside box L".
//
// Every measurement is defined as a walk of each label's box in raster order.
// Two ways visit the same voxels of each label in that same raster order:
//   - walking each box (cheap when boxes are small and few);
//   - one raster pass over the volume with a box test per run (cheap when
//     boxes are large or overlap, where walking reads voxels many times).
// Per-label sums accumulated in visiting order therefore come out bit for bit
// the same either way; the scanner picks the one that reads fewer voxels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "frame.hpp"

namespace regionworks {

using frame::i64;

struct Box {
    std::int32_t z0, z1, y0, y1, x0, x1;
    bool empty() const { return z0 > z1 || y0 > y1 || x0 > x1; }
    i64 voxels() const { return empty() ? 0 : i64(z1 - z0 + 1) * (y1 - y0 + 1) * (x1 - x0 + 1); }
};

inline Box readBox(const std::uint16_t* boxes, i64 L) {
    const std::uint16_t* r = boxes + 6 * L;
    return Box{r[0], r[1], r[2], r[3], r[4], r[5]};
}

// Boxes of the rows the function will walk (by default the labels 1..n-1);
// rows it skips get an empty box. A walked box that is not empty must lie
// inside the grid.
inline std::vector<Box> walkedBoxes(const char* fn, const std::uint16_t* boxes, i64 n, i64 nz, i64 ny, i64 nx,
                                    const std::vector<bool>* walked = nullptr) {
    std::vector<Box> out(static_cast<std::size_t>(n), Box{1, 0, 1, 0, 1, 0});
    for (i64 L = walked ? 0 : 1; L < n; ++L) {
        if (walked && !(*walked)[static_cast<std::size_t>(L)]) continue;
        const Box b = readBox(boxes, L);
        if (b.empty()) continue;
        if (b.z1 >= nz || b.y1 >= ny || b.x1 >= nx)
            frame::valueError(fn, "box table row ", L, " (z ", b.z0, "..", b.z1, ", y ", b.y0, "..", b.y1, ", x ", b.x0,
                              "..", b.x1, ") reaches outside the label volume of shape (", nz, ", ", ny, ", ", nx, ")");
        out[static_cast<std::size_t>(L)] = b;
    }
    return out;
}

// Calls run(l, z, y, xa, xb) for every maximal run xa..xb (inclusive) of equal
// labels l in the planes zlo..zhi, in raster order; stops early, returning
// false, when run returns false.
template <class Run>
bool forEachRun(const std::uint32_t* labels, i64 zlo, i64 zhi, i64 ny, i64 nx, Run run) {
    for (i64 z = zlo; z <= zhi; ++z)
        for (i64 y = 0; y < ny; ++y) {
            const std::uint32_t* row = labels + (z * ny + y) * nx;
            for (i64 x = 0; x < nx; ++x) {
                const std::uint32_t l = row[x];
                const i64 xa = x;
                while (x + 1 < nx && row[x + 1] == l) ++x;
                if (!run(l, z, y, xa, x)) return false;
            }
        }
    return true;
}

// Calls run(L, z, y, xa, xb) for every maximal run xa..xb (inclusive) of voxels
// of label L inside box L, in raster order for each label. Labels at or above
// n and rows with empty boxes are never visited.
template <class Run>
void forEachLabelRun(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, const std::vector<Box>& boxes, Run run) {
    const i64 n = static_cast<i64>(boxes.size());
    if (n == 0 || nz == 0 || ny == 0 || nx == 0) return;

    i64 walkCost = 0, zlo = nz, zhi = -1;
    for (const Box& b : boxes) {
        if (b.empty()) continue;
        walkCost += b.voxels();
        zlo = std::min<i64>(zlo, b.z0);
        zhi = std::max<i64>(zhi, b.z1);
    }
    if (zhi < zlo) return;
    const i64 passCost = (zhi - zlo + 1) * ny * nx;

    if (walkCost <= passCost) {
        for (i64 L = 0; L < n; ++L) {
            const Box& b = boxes[static_cast<std::size_t>(L)];
            if (b.empty()) continue;
            const std::uint32_t l = static_cast<std::uint32_t>(L);
            for (i64 z = b.z0; z <= b.z1; ++z)
                for (i64 y = b.y0; y <= b.y1; ++y) {
                    const std::uint32_t* row = labels + (z * ny + y) * nx;
                    for (i64 x = b.x0; x <= b.x1; ++x) {
                        if (row[x] != l) continue;
                        const i64 xa = x;
                        while (x + 1 <= b.x1 && row[x + 1] == l) ++x;
                        run(L, z, y, xa, x);
                    }
                }
        }
        return;
    }

    forEachRun(labels, zlo, zhi, ny, nx, [&](std::uint32_t l, i64 z, i64 y, i64 xa, i64 xb) {
        if (l >= static_cast<std::uint64_t>(n)) return true;  // row 0 is walked only when asked
        const Box& b = boxes[l];
        if (z < b.z0 || z > b.z1 || y < b.y0 || y > b.y1) return true;
        const i64 a = std::max<i64>(xa, b.x0), e = std::min<i64>(xb, b.x1);
        if (a <= e) run(static_cast<i64>(l), z, y, a, e);
        return true;
    });
}

}  // namespace regionworks
