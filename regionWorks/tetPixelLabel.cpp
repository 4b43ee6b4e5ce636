// tetPixelLabel: rasterises a tetrahedral mesh: every voxel whose grid point
// (z, y, x) lies inside tetrahedron i or on its boundary gets i; where several
// tetrahedra hold a voxel the largest number wins. Cost: one containment test
// per grid point of each tetrahedron's clamped bounding box. With more than
// one thread, two OpenMP regions (static schedule, team size from the caller):
// the tetrahedra mark a scratch volume, which then goes to the output.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <omp.h>

#include "checkPointInsideTetrahedron.hpp"
#include "functions.hpp"
#include "team.hpp"

namespace regionworks {

using frame::i64;

namespace {

struct Range {
    i64 z0, z1, y0, y1, x0, x1;  // inclusive; empty when a lower end passes its upper end
};

// The node range clamped to the grid, as single-precision bounds, then the
// integer counters that run from floor(lower) while <= ceil(upper). Above
// 2^24 voxels on an axis, n - 1 is not a float and can round up to n or
// beyond, so the integer bounds are clamped to the grid once more.
Range scanRange(const TetMatrix& tet, const i64 dims[3]) {
    i64 lo[3], hi[3];
    for (int d = 0; d < 3; ++d) {
        const float n = static_cast<float>(dims[d]);
        float lower = n, upper = 0.0f;
        for (int r = 0; r < 4; ++r) {
            const float c = tet(r, d);
            if (c < lower) lower = std::max(c, 0.0f);
            if (c > upper) upper = std::min(c, n - 1.0f);
        }
        lo[d] = static_cast<i64>(std::floor(lower));
        hi[d] = std::min(static_cast<i64>(std::ceil(upper)), dims[d] - 1);
    }
    return Range{lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]};
}

TetMatrix tetMatrix(const std::uint32_t* conn, const float* coords, i64 i) {
    TetMatrix t;
    for (int r = 0; r < 4; ++r) {
        const float* c = coords + 3 * static_cast<i64>(conn[4 * i + r]);
        t(r, 0) = c[0];
        t(r, 1) = c[1];
        t(r, 2) = c[2];
    }
    return t;
}

bool empty(const Range& b) { return b.z0 > b.z1 || b.y0 > b.y1 || b.x0 > b.x1; }

// Calls put(z, y, x) for every grid point inside tetrahedron i, testing one
// plane of its box at a time (`mask` holds one plane's outcomes and has room
// for the largest plane of any tetrahedron's box).
template <class Put>
void rasterise(const std::uint32_t* conn, const float* coords, i64 i, const i64 dims[3], std::uint8_t* mask, Put put) {
    const TetMatrix tet = tetMatrix(conn, coords, i);
    const Range b = scanRange(tet, dims);
    if (empty(b)) return;
    for (i64 z = b.z0; z <= b.z1; ++z) {
        const auto zz = static_cast<std::int32_t>(z);
        checkBoxInsideTetrahedron(tet, zz, zz, static_cast<std::int32_t>(b.y0), static_cast<std::int32_t>(b.y1),
                                  static_cast<std::int32_t>(b.x0), static_cast<std::int32_t>(b.x1), mask);
        const std::uint8_t* m = mask;
        for (i64 y = b.y0; y <= b.y1; ++y)
            for (i64 x = b.x0; x <= b.x1; ++x, ++m)
                if (*m) put(z, y, x);
    }
}

// Bounding range of every tetrahedron's scan, so that scratch covers no more,
// and the largest plane of any one scan (`plane`), the room a mask needs.
Range meshRange(const std::uint32_t* conn, const float* coords, i64 ntet, const i64 dims[3], i64& plane) {
    Range all{dims[0], -1, dims[1], -1, dims[2], -1};
    plane = 0;
    for (i64 i = 0; i < ntet; ++i) {
        const Range b = scanRange(tetMatrix(conn, coords, i), dims);
        if (empty(b)) continue;
        all = Range{std::min(all.z0, b.z0), std::max(all.z1, b.z1), std::min(all.y0, b.y0),
                    std::max(all.y1, b.y1), std::min(all.x0, b.x0), std::max(all.x1, b.x1)};
        plane = std::max(plane, (b.y1 - b.y0 + 1) * (b.x1 - b.x0 + 1));
    }
    return all;
}

void tetPixelLabelKernel(std::uint32_t* out, const i64 dims[3], const std::uint32_t* conn, const float* coords,
                         i64 ntet, i64 requested) {
    if (ntet == 0 || dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return;
    // Every allocation happens here, before any team starts: one that fails
    // reaches Python as MemoryError, with nothing written.
    i64 plane = 0;
    const Range m = meshRange(conn, coords, ntet, dims, plane);
    if (empty(m)) return;
    const int threads = team::size(requested, ntet);
    std::vector<std::uint8_t> masks(static_cast<std::size_t>(threads * plane));
    if (threads == 1) {  // in increasing order, so the largest number is written last
        for (i64 i = 0; i < ntet; ++i)
            rasterise(conn, coords, i, dims, masks.data(), [&](i64 z, i64 y, i64 x) {
                out[(z * dims[1] + y) * dims[2] + x] = static_cast<std::uint32_t>(i);
            });
        return;
    }

    // Threads meet on shared voxels: each keeps the larger of i + 1 and what
    // is there in a zeroed scratch over the mesh's range, which then goes to
    // the output where it is not 0.
    const i64 sz = m.z1 - m.z0 + 1, sy = m.y1 - m.y0 + 1, sx = m.x1 - m.x0 + 1;
    std::vector<std::uint32_t> best(static_cast<std::size_t>(sz * sy * sx), 0);
    std::uint32_t* bestData = best.data();
    const i64 ny = dims[1], nx = dims[2];

#pragma omp parallel num_threads(threads)
    {
        std::uint8_t* mask = masks.data() + omp_get_thread_num() * plane;
#pragma omp for schedule(static)
        for (i64 i = 0; i < ntet; ++i) {
            const auto mark = static_cast<std::uint32_t>(i + 1);
            rasterise(conn, coords, i, dims, mask, [&](i64 z, i64 y, i64 x) {
                std::uint32_t* cell = bestData + ((z - m.z0) * sy + (y - m.y0)) * sx + (x - m.x0);
                std::uint32_t seen = __atomic_load_n(cell, __ATOMIC_RELAXED);
                while (seen < mark &&
                       !__atomic_compare_exchange_n(cell, &seen, mark, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                }
            });
        }
    }

#pragma omp parallel for schedule(static) num_threads(threads)
    for (i64 z = m.z0; z <= m.z1; ++z)
        for (i64 y = m.y0; y <= m.y1; ++y) {
            const std::uint32_t* b = bestData + ((z - m.z0) * sy + (y - m.y0)) * sx;
            std::uint32_t* o = out + (z * ny + y) * nx + m.x0;
            for (i64 x = 0; x < sx; ++x)
                if (b[x]) o[x] = b[x] - 1;
        }
}

}  // namespace

void tetPixelLabel(Out<std::uint32_t> outArg, In<std::uint32_t> connArg, In<float> coordsArg, std::int32_t threads) {
    const char* fn = "tetPixelLabel";
    const frame::Arg aOut{fn, 1, "output label volume"}, aConn{fn, 2, "connectivity"},
        aCoords{fn, 3, "node coordinates"}, aThreads{fn, 4, "number of threads"};
    auto outView = frame::output(aOut, outArg);
    const auto out = frame::grid(aOut, outView);
    const auto conn = frame::input(connArg);
    const auto coords = frame::input(coordsArg);
    if (conn.ndim() != 2 || conn.shape[1] != 4 || coords.ndim() != 2 || coords.shape[1] != 3)
        frame::valueError(fn,
                          "Did not get 4 nodes or 3 coords per node, exiting. The connectivity (argument 2) "
                          "must have shape (ntet, 4) and the node coordinates (argument 3) shape (nnodes, 3), got ",
                          frame::shapeText(conn.keep), " and ", frame::shapeText(coords.keep));
    if (threads < 0) frame::valueError(aThreads, "must be 0 (the OpenMP default) or more, got ", threads);
    frame::disjoint(aOut, outView, aConn, conn);
    frame::disjoint(aOut, outView, aCoords, coords);
    const i64 ntet = conn.shape[0], nnodes = coords.shape[0];
    if (ntet > std::numeric_limits<std::int32_t>::max())
        frame::valueError(aConn, "holds ", ntet, " tetrahedra; at most 2147483647 can be numbered");
    for (i64 e = 0; e < 4 * ntet; ++e)
        if (conn.data[e] >= nnodes)
            frame::valueError(aConn, "row ", e / 4, " names node ", conn.data[e],
                              ", but the node coordinates (argument 3) hold ", nnodes, " nodes");
    for (i64 d : {out.nz, out.ny, out.nx})
        if (d > std::numeric_limits<std::int32_t>::max())
            frame::valueError(aOut, "has shape (", out.nz, ", ", out.ny, ", ", out.nx,
                              "); each dimension must be below 2147483648");
    const i64 dims[3] = {out.nz, out.ny, out.nx};
    tetPixelLabelKernel(out.data, dims, conn.data, coords.data, ntet, threads);
}

}  // namespace regionworks
