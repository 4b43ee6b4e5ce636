// The contact rule of labelContacts, written once for it and for the one-pass
// table of voxelworks._chunks: a voxel meets another label where one of its
// eight corner neighbours (dz, dy, dx all +-1; faces and edges do not count)
// holds a different, non-zero label. The neighbours are visited in one order,
// which decides the contact a voxel records: rows (dz, dy) = (-1,-1), (-1,+1),
// (+1,-1), (+1,+1), and in each row dx = -1, then +1.
#pragma once

#include <cstdint>

namespace corner {

// The four rows that hold the corner neighbours of row `row` of a volume of
// planes of `plane` voxels and rows of `nx` voxels, in the rule's order.
struct Rows {
    const std::uint32_t* r[4];
};

inline Rows rowsOf(const std::uint32_t* row, std::int64_t plane, std::int64_t nx) {
    return {{row - plane - nx, row - plane + nx, row + plane - nx, row + plane + nx}};
}

// meets[x] for x in [x0, x1): whether voxel x of `row` meets another label.
// Most voxels meet nobody; this branch-free pass finds the ones that do in
// vector lanes.
inline void markMeeting(const std::uint32_t* row, const Rows& rows, std::int64_t x0, std::int64_t x1,
                        std::uint8_t* meets) {
    for (std::int64_t x = x0; x < x1; ++x) {
        const std::uint32_t l = row[x];
        bool any = false;
        for (int q = 0; q < 4; ++q) {
            const std::uint32_t a = rows.r[q][x - 1], b = rows.r[q][x + 1];
            any |= (a != 0) & (a != l);
            any |= (b != 0) & (b != l);
        }
        meets[x] = any & (l != 0);
    }
}

// The label voxel x (label l) records by the rule: its last corner neighbour,
// in the rule's order, that is neither 0 nor l (0 if none). `others` tells
// whether a neighbour of yet another label meets it too (a junction), the one
// case where a caller listing every pair that touches must look further.
// Branch-free: at a face between two grains every voxel meets, and the
// neighbours' pattern is too irregular to predict.
inline std::uint32_t lastMeeting(const Rows& rows, std::int64_t x, std::uint32_t l, bool& others) {
    std::uint32_t v[8];
    for (int q = 0; q < 4; ++q) {
        v[2 * q] = rows.r[q][x - 1];
        v[2 * q + 1] = rows.r[q][x + 1];
    }
    std::uint32_t last = 0;
    for (const std::uint32_t n : v) last = (n != 0) & (n != l) ? n : last;
    bool more = false;
    for (const std::uint32_t n : v) more |= (n != 0) & (n != l) & (n != last);
    others = more;
    return last;
}

// Calls visit(n) for each corner neighbour n of voxel x, in the rule's order.
template <class Visit>
inline void forEachNeighbour(const Rows& rows, std::int64_t x, Visit&& visit) {
    for (int q = 0; q < 4; ++q)
        for (const std::uint32_t n : {rows.r[q][x - 1], rows.r[q][x + 1]}) visit(n);
}

}  // namespace corner
