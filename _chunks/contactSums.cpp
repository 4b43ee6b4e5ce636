// contactSums: every pair a < b of distinct non-zero labels that touch in a
// label block (a voxel of one has a neighbour of the other under 6-, 18- or
// 26-connectivity), with exact integer sums per pair from which the contact's
// centre, its interface plane and its area follow (see functions.hpp for the
// columns). Only the voxels of the block's core are visited; the layer around
// it is read as neighbours, so cores that tile a volume give sums that add up
// to those of the whole volume in any order.
// Cost: one vectorised pass of compares per neighbour offset over the core,
// which marks in a bit mask the neighbours of each voxel that hold another
// non-zero label; then, for each marked voxel, a read of those neighbours and
// one hash look-up per distinct label among them (most hit the last pair met).
#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "functions.hpp"
#include "openTable.hpp"
#include "simd.hpp"

namespace chunks {

namespace {

struct PairAcc {
    std::uint64_t s[kContactColumns];
};

struct Offset {
    int dz, dy, dx;
};

std::vector<Offset> neighbourOffsets(int connectivity) {
    std::vector<Offset> out;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int order = (dz != 0) + (dy != 0) + (dx != 0);
                if (order == 0) continue;
                if ((connectivity == 6 && order > 1) || (connectivity == 18 && order > 2)) continue;
                out.push_back({dz, dy, dx});
            }
    return out;
}

// Sets bit k of m[x], x in a .. b - 1, where other[x] holds a non-zero label
// other than the non-zero row[x]. Integer work: every instruction set gives the
// same bits, and AVX2 does eight voxels at a time.
[[gnu::always_inline]] inline void markBody(const std::uint32_t* row, const std::uint32_t* other, std::uint32_t* m,
                                            i64 a, i64 b, unsigned k) {
    for (i64 x = a; x < b; ++x)
        m[x] |= static_cast<std::uint32_t>((other[x] != row[x]) & (other[x] != 0) & (row[x] != 0)) << k;
}

void markPlain(const std::uint32_t* row, const std::uint32_t* other, std::uint32_t* m, i64 a, i64 b, unsigned k) {
    markBody(row, other, m, a, b, k);
}

__attribute__((target("avx2"))) void markAvx2(const std::uint32_t* row, const std::uint32_t* other, std::uint32_t* m,
                                              i64 a, i64 b, unsigned k) {
    markBody(row, other, m, a, b, k);
}

// Sums are accumulated as unsigned 64-bit words: wrapping, never undefined, and
// exact modulo 2^64 however the blocks are merged; the caller refuses merged
// sums whose bound says they could have wrapped (_check_bounds in
// src/voxelworks/tables/_contacts.py).
void contactSumsKernel(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, const i64 core[6], const i64 origin[3],
                       int connectivity, bool geometry, simd::Level level, std::vector<std::uint64_t>& keys,
                       std::vector<PairAcc>& acc) {
    const auto mark = level >= simd::Level::avx2 ? markAvx2 : markPlain;
    const std::vector<Offset> offsets = neighbourOffsets(connectivity);
    std::vector<i64> step;        // each offset as a step in the flat volume
    int ahead[3] = {-1, -1, -1};  // which offsets are the faces towards +z, +y, +x
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        const Offset& o = offsets[k];
        step.push_back((o.dz * ny + o.dy) * nx + o.dx);
        if (o.dz + o.dy + o.dx == 1 && o.dz >= 0 && o.dy >= 0 && o.dx >= 0)
            ahead[o.dz ? 0 : o.dy ? 1 : 2] = static_cast<int>(k);
    }
    // Pair keys (a << 32 | b, never 0 since a > 0) to accumulator slots.
    OpenTable<std::uint64_t, std::size_t> slots(256);
    const i64 x0 = core[4], x1 = core[5];
    // Bit k of a voxel's mask: its neighbour at offset k holds another non-zero label.
    std::vector<std::uint32_t> masks(static_cast<std::size_t>(std::max<i64>(x1 - x0, 0)));
    std::array<std::uint32_t, 26> seen{};

    // Neighbouring voxels mostly meet the same pair: the last slot found is tried first.
    std::uint64_t lastKey = 0;
    std::size_t lastSlot = 0;
    auto pairOf = [&](std::uint32_t l, std::uint32_t m) -> PairAcc& {
        const std::uint64_t key = l < m ? (std::uint64_t{l} << 32 | m) : (std::uint64_t{m} << 32 | l);
        if (key != lastKey) {
            lastSlot = slots.at(key, [&] {
                keys.push_back(key);
                acc.push_back(PairAcc{});
                return keys.size() - 1;
            });
            lastKey = key;
        }
        return acc[lastSlot];
    };

    for (i64 z = core[0]; z < core[1]; ++z)
        for (i64 y = core[2]; y < core[3]; ++y) {
            const std::uint32_t* row = labels + (z * ny + y) * nx;
            std::fill(masks.begin(), masks.end(), std::uint32_t{0});
            // One vectorised pass per offset over the row, inside the block's bounds.
            for (std::size_t k = 0; k < offsets.size(); ++k) {
                const Offset& o = offsets[k];
                const i64 zz = z + o.dz, yy = y + o.dy;
                if (zz < 0 || zz >= nz || yy < 0 || yy >= ny) continue;
                const std::uint32_t* other = row + step[k];
                const i64 a = std::max<i64>(x0, o.dx < 0 ? 1 : 0);
                const i64 b = std::min<i64>(x1, o.dx > 0 ? nx - 1 : nx);
                mark(row, other, masks.data() - x0, a, b, static_cast<unsigned>(k));
            }
            for (i64 x = x0; x < x1; ++x) {
                const std::uint32_t mask = masks[static_cast<std::size_t>(x - x0)];
                if (mask == 0) continue;
                const std::uint32_t l = row[x];
                const i64 gz = z + origin[0], gy = y + origin[1], gx = x + origin[2];
                // The distinct labels around the voxel: it joins the zone of each pair once.
                std::size_t found = 0;
                for (std::uint32_t bits = mask; bits != 0; bits &= bits - 1) {
                    const std::uint32_t m = row[x + step[static_cast<std::size_t>(__builtin_ctz(bits))]];
                    if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(found), m) !=
                        seen.begin() + static_cast<std::ptrdiff_t>(found))
                        continue;
                    seen[found++] = m;
                    std::uint64_t* s = pairOf(l, m).s;
                    s[0] += 1;
                    s[1] += static_cast<std::uint64_t>(gz);
                    s[2] += static_cast<std::uint64_t>(gy);
                    s[3] += static_cast<std::uint64_t>(gx);
                }
                if (!geometry) continue;
                // The faces towards +z, +y, +x: each shared face is met once, from its lower voxel.
                for (int d = 0; d < 3; ++d) {
                    if (!((mask >> ahead[d]) & 1u)) continue;
                    const std::uint32_t m = row[x + step[static_cast<std::size_t>(ahead[d])]];
                    std::uint64_t* s = pairOf(l, m).s;
                    s[4 + d] += 1;
                    s[7 + d] += l < m ? std::uint64_t{1} : ~std::uint64_t{0};  // +1 when the lower voxel is a
                    const std::uint64_t c[3] = {static_cast<std::uint64_t>(2 * gz + (d == 0)),
                                                static_cast<std::uint64_t>(2 * gy + (d == 1)),
                                                static_cast<std::uint64_t>(2 * gx + (d == 2))};
                    s[10] += c[0];
                    s[11] += c[1];
                    s[12] += c[2];
                    s[13] += c[0] * c[0];
                    s[14] += c[1] * c[1];
                    s[15] += c[2] * c[2];
                    s[16] += c[0] * c[1];
                    s[17] += c[0] * c[2];
                    s[18] += c[1] * c[2];
                }
            }
        }
}

}  // namespace

py::tuple contactSums(In<std::uint32_t> blockArg, In<std::int64_t> originArg, In<std::int64_t> coreArg,
                      int connectivity, bool geometry) {
    const char* fn = "contactSums";
    const frame::Arg aBlock{fn, 1, "label block"}, aOrigin{fn, 2, "origin"}, aCore{fn, 3, "core"},
        aConn{fn, 4, "connectivity"};
    const auto block = frame::grid(aBlock, frame::input(blockArg));
    const auto originView = frame::input(originArg);
    const auto coreView = frame::input(coreArg);
    if (connectivity != 6 && connectivity != 18 && connectivity != 26)
        frame::valueError(aConn, "must be 6, 18 or 26, got ", connectivity);
    if (originView.size != 3) frame::valueError(aOrigin, "must hold 3 coordinates (z, y, x), got ", originView.size);
    if (coreView.size != 6)
        frame::valueError(aCore, "must hold 6 bounds (z0, z1, y0, y1, x0, x1), got ", coreView.size);
    i64 origin[3], core[6];
    const i64 extent[3] = {block.nz, block.ny, block.nx};
    for (int d = 0; d < 3; ++d) {
        origin[d] = originView.data[d];
        if (origin[d] < 0 || origin[d] >= (i64{1} << 31))
            frame::valueError(aOrigin, "must hold coordinates in 0 .. 2^31 - 1, got ", origin[d]);
        core[2 * d] = coreView.data[2 * d];
        core[2 * d + 1] = coreView.data[2 * d + 1];
        if (core[2 * d] < 0 || core[2 * d] > core[2 * d + 1] || core[2 * d + 1] > extent[d])
            frame::valueError(aCore, "must hold bounds 0 <= low <= high <= ", extent[d], " along axis ", d, ", got (",
                              core[2 * d], ", ", core[2 * d + 1], ")");
    }

    std::vector<std::uint64_t> keys;
    std::vector<PairAcc> acc;
    std::vector<std::size_t> order;
    const simd::Level level = simd::level();
    {
        py::gil_scoped_release unlocked;
        if (block.voxels() > 0)
            contactSumsKernel(block.data, block.nz, block.ny, block.nx, core, origin, connectivity, geometry, level,
                              keys, acc);
        order.resize(keys.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return keys[i] < keys[j]; });
    }
    const auto k = static_cast<py::ssize_t>(keys.size());
    py::array_t<std::int64_t> codes(k);
    py::array_t<std::int64_t> sums({k, static_cast<py::ssize_t>(kContactColumns)});
    std::int64_t* c = codes.mutable_data();
    std::int64_t* row = sums.mutable_data();
    for (const std::size_t s : order) {
        const std::uint64_t* a = acc[s].s;
        *c++ = static_cast<std::int64_t>(keys[s]);
        for (i64 j = 0; j < kContactColumns; ++j) *row++ = static_cast<std::int64_t>(a[j]);
    }
    return py::make_tuple(codes, sums);
}

}  // namespace chunks
