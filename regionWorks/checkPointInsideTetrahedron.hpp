// The containment test of tetPixelLabel: is a grid point inside a tetrahedron
// or on its boundary? Single precision throughout.
#pragma once

#include <Eigen/Core>
#include <cstdint>

namespace regionworks {

// Row r: the three coordinates (axis order z, y, x) of the tetrahedron's node r.
using TetMatrix = Eigen::Matrix<float, 4, 3>;

// True when every barycentric weight of (p0, p1, p2), D_i / D_0, is of one
// sign or zero; D_0 is the determinant of the nodes with a column of ones,
// D_i the same with node i replaced by the point.
bool checkPointInsideTetrahedron(float p0, float p1, float p2, TetMatrix tet);

// The same test for every grid point of the box z0..z1, y0..y1, x0..x1
// (inclusive, within 32-bit range): inside[((z - z0) * ny + (y - y0)) * nx +
// (x - x0)] = 1 or 0, with ny and nx the box's extents.
void checkBoxInsideTetrahedron(const TetMatrix& tet, std::int32_t z0, std::int32_t z1, std::int32_t y0, std::int32_t y1,
                               std::int32_t x0, std::int32_t x1, std::uint8_t* inside);

}  // namespace regionworks
