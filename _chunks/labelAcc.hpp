// Per-label accumulators of one block, shared by labelSums and blockTable: the
// count, corners and exact integer coordinate sums of each label found, found
// through the open-addressing table of the labels met (openTable.hpp), and written out as rows
// of the table of sums (functions.hpp) in the volume's coordinates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "functions.hpp"
#include "openTable.hpp"

namespace chunks {

// Sums in the block's own coordinates: they stay small, and 64 bits suffice
// for any block whose voxels times its longest extent squared is below 2^62.
struct Acc {
    i64 count;
    i64 lo[3], hi[3];
    i64 s1[3];
    i64 s2[6];  // zz, yy, xx, zy, zx, yx
};

// Labels to accumulator slots, numbered in the order the labels are met.
class Slots {
  public:
    std::int32_t find(std::uint32_t label, std::vector<std::uint32_t>& labels) {
        return table_.at(label, [&] {
            labels.push_back(label);
            return static_cast<std::int32_t>(labels.size() - 1);
        });
    }

  private:
    OpenTable<std::uint32_t, std::int32_t> table_{64};
};

// Sum of k^2 for k = 0..n.
inline i64 squaresTo(i64 n) { return n < 0 ? 0 : n * (n + 1) * (2 * n + 1) / 6; }

// Adds the run xa..xb of row (z, y) (block coordinates) to a label's sums.
inline void addRun(Acc& a, i64 z, i64 y, i64 xa, i64 xb) {
    const i64 n = xb - xa + 1;
    const i64 sx = (xa + xb) * n / 2;
    const i64 sxx = squaresTo(xb) - squaresTo(xa - 1);
    a.count += n;
    // Raster order: z never decreases, so the first run of a label holds its lowest z.
    a.hi[0] = z;
    a.lo[1] = std::min(a.lo[1], y);
    a.hi[1] = std::max(a.hi[1], y);
    a.lo[2] = std::min(a.lo[2], xa);
    a.hi[2] = std::max(a.hi[2], xb);
    a.s1[0] += z * n;
    a.s1[1] += y * n;
    a.s1[2] += sx;
    a.s2[0] += z * z * n;
    a.s2[1] += y * y * n;
    a.s2[2] += sxx;
    a.s2[3] += z * y * n;
    a.s2[4] += z * sx;
    a.s2[5] += y * sx;
}

inline Acc firstRun(i64 z, i64 y, i64 xa, i64 xb) {
    return Acc{0, {z, y, xa}, {z, y, xb}, {0, 0, 0}, {0, 0, 0, 0, 0, 0}};
}

// Refuses a block whose sums could exceed 64 bits in its own coordinates.
inline void checkSumRange(const frame::Arg& a, i64 nz, i64 ny, i64 nx) {
    const i64 longest = std::max({nz, ny, nx});
    if (static_cast<__int128>(nz) * ny * nx * longest * longest >= (static_cast<__int128>(1) << 62))
        frame::valueError(a,
                          "is too large for 64-bit sums (voxels times longest extent squared must stay "
                          "below 2^62); use smaller chunks, got (",
                          nz, ", ", ny, ", ", nx, ")");
}

// The order of the slots by label, ascending.
inline std::vector<std::size_t> byLabel(const std::vector<std::uint32_t>& found) {
    std::vector<std::size_t> order(found.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return found[i] < found[j]; });
    return order;
}

// Rows of the table of sums, in the given slot order, shifted by origin to the
// volume's coordinates. Returns false when a first-order sum exceeds 64 bits.
inline bool writeSumRows(const std::vector<std::uint32_t>& found, const std::vector<Acc>& acc,
                         const std::vector<std::size_t>& order, const i64 origin[3], std::int64_t* row) {
    bool fits = true;
    for (const std::size_t s : order) {
        const Acc& c = acc[s];
        const i64 n = c.count;
        row[0] = found[s];
        row[1] = n;
        for (int d = 0; d < 3; ++d) {
            row[2 + d] = c.lo[d] + origin[d];
            row[5 + d] = c.hi[d] + origin[d];
            const __int128 v = static_cast<__int128>(c.s1[d]) + static_cast<__int128>(n) * origin[d];
            fits = fits && v <= INT64_MAX;
            row[8 + d] = static_cast<std::int64_t>(v);
        }
        // sum (a + oa)(b + ob) = sum ab + ob sum a + oa sum b + n oa ob.
        static constexpr int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
        for (int k = 0; k < 6; ++k) {
            const int p = pairs[k][0], q = pairs[k][1];
            const __int128 v = static_cast<__int128>(c.s2[k]) + static_cast<__int128>(origin[q]) * c.s1[p] +
                               static_cast<__int128>(origin[p]) * c.s1[q] +
                               static_cast<__int128>(n) * origin[p] * origin[q];
            setWide(row, k, v);
        }
        row += kSumColumns;
    }
    return fits;
}

}  // namespace chunks
