// The native helpers of voxelworks.dask, one source file each. Unlike the three
// public modules they release the interpreter lock while their kernels run, so
// that the threaded scheduler runs chunks side by side; a kernel touches only
// memory that its binding checked and keeps alive for the call.
#pragma once

#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "frame.hpp"

namespace chunks {

namespace py = pybind11;
using frame::i64;
using frame::In;
using frame::Out;

// A table of per-label sums, one int64 row per label present, ascending labels:
//   0 label, 1 voxel count,
//   2-4 lowest (z, y, x), 5-7 highest (z, y, x),
//   8-10 sums of z, y, x,
//   11-22 sums of zz, yy, xx, zy, zx, yx, each a 128-bit integer as (low word, high word).
// Coordinates are those of the whole volume. Sums are exact integers: they merge
// by addition in any order, so the merged table does not depend on the chunking.
constexpr i64 kSumColumns = 23;
constexpr i64 kFirstSquare = 11;

// labelSums.cpp
py::array_t<std::int64_t> labelSums(In<std::uint32_t> block, In<std::int64_t> origin);
// mergeSums.cpp
py::array_t<std::int64_t> mergeSums(const std::vector<In<std::int64_t>>& tables);
// inertiaTables.cpp
py::tuple inertiaTables(In<std::int64_t> sums, In<float> centres, float fill);
// symmetricEigen.cpp
py::tuple symmetricEigen(In<double> matrices);
// windowTallies.cpp
py::tuple windowTallies(In<std::uint8_t> block, In<std::int64_t> origin, In<std::int32_t> points,
                        In<std::int32_t> halfWidths);
py::array_t<float> windowQuotients(In<std::uint64_t> sums, In<std::uint64_t> counts);

// labelTables.cpp
py::tuple labelTables(In<std::int64_t> sums, std::int64_t rows, In<std::int64_t> shape, std::int64_t minimumCount);
// correlationCentres.cpp
py::array_t<std::int64_t> correlationCentres(In<std::int64_t> shape, std::int64_t rows, std::int64_t step);
// centralMoments.cpp
py::tuple centralMoments(In<std::int64_t> sums);

// csvRows.cpp
py::bytes csvRows(const std::vector<py::array>& columns, i64 start, i64 stop);
// movingFilters.cpp
py::array_t<float> average(In<float> block, In<float> kernel, float fill);
py::array_t<float> variance(In<float> block, In<float> kernel, float fill);

// Reading a table of sums back: its rows, after checking its width.
i64 sumRows(const char* fn, int pos, const frame::View<const std::int64_t>& t);

inline __int128 wide(const std::int64_t* row, i64 k) {
    const std::int64_t* w = row + kFirstSquare + 2 * k;
    return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<std::uint64_t>(w[1])) << 64) |
                                 static_cast<std::uint64_t>(w[0]));
}

// The six central second-order numerators of one label's row of sums, in the
// order zz, yy, xx, zy, zx, yx: num = N * S(pq) - S(p) * S(q), exact integers
// (N times the label's scatter about its exact centre). False if one exceeds
// 128 bits.
constexpr int kMomentPairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
bool centralNumerators(const std::int64_t* row, __int128 num[6]);

inline void setWide(std::int64_t* row, i64 k, __int128 v) {
    std::int64_t* w = row + kFirstSquare + 2 * k;
    const auto u = static_cast<unsigned __int128>(v);
    w[0] = static_cast<std::int64_t>(static_cast<std::uint64_t>(u));
    w[1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(u >> 64));
}

// contactSums.cpp: the pairs a < b of touching labels in a block's core, as codes
// a * 2^32 + b in ascending order, and a row of int64 sums per pair:
//   0 voxels of the contact zone (voxels of a with a neighbour of b, and of b with one of a),
//   1-3 sums of their z, y, x,
//   4-6 faces shared by a and b across z, y, x,
//   7-9 the same faces signed: +1 where a lies below b along the axis, -1 where above,
//   10-12 sums of the doubled coordinates (2z, 2y, 2x) of those faces' midpoints,
//   13-18 sums of their products zz, yy, xx, zy, zx, yx.
// Coordinates are those of the whole volume (the block's origin added).
constexpr i64 kContactColumns = 19;
py::tuple contactSums(In<std::uint32_t> block, In<std::int64_t> origin, In<std::int64_t> core, int connectivity,
                      bool geometry);
// distanceMarkers.cpp: (int32 markers, their number) of voxelworks.segment from a float32 distance map.
py::tuple distanceMarkers(py::object distance, double h, py::object progress);
// distanceWatershed.cpp: int32 labels grown from int32 markers over a bool mask, as scikit-image's
// watershed(-distance, markers, mask=mask) grows them.
py::array_t<std::int32_t> distanceWatershed(py::object distance, py::object markers, py::object mask,
                                            py::object progress);

// components.cpp: (int32 labels, count) of the connected components of a uint8/bool mask's nonzero
// voxels (zero ones if invert), numbered as scipy.ndimage.label numbers them; componentSizes gives
// (labels, int64 voxel count of each label, index 0 the voxels not labelled) instead.
py::tuple components(py::object mask, int connectivity, bool invert);
py::tuple componentSizes(py::object mask, int connectivity, bool invert);

// blockTable.cpp
py::tuple blockTable(In<std::uint32_t> block, In<std::int64_t> core, In<std::int64_t> origin, In<std::int64_t> shape,
                     py::object grey, py::object visit);

// grainMotion.cpp: per grain (boxes: label, lowest z y x, highest z y x; starts: centre z y x, starting shift
// z y x in voxels) the rigid motion between two scans, one row each: shift of the centre (voxels), rotation
// matrix (row-major, physical z y x), ncc, iterations, status (0 converged, 1 left the field of view, 2 no
// convergence, 3 too small, 4 textureless, 5 read beyond the second window) and the share of the grain's points
// inside the second scan. labels and first are one window of the volumes, second another (windows: the
// volume's shape, each window's first voxel).
py::array_t<double> grainMotion(In<std::uint32_t> labels, In<float> first, In<float> second, In<std::int64_t> boxes,
                                In<double> starts, In<double> spacing, i64 margin, i64 search, double tolerance,
                                i64 maxIterations, i64 minVoxels, double minNcc, In<std::int64_t> windows);

}  // namespace chunks
