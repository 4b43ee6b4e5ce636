// The functions gaugeWorks exposes, one source file each.
#pragma once

#include <cstdint>

#include "frame.hpp"
#include "meshRows.hpp"

namespace gaugeworks {

using frame::In;
using frame::Out;

void computeCorrelationFunction(In<float> grey, Out<double> table, std::uint32_t step, std::uint32_t threads);
// Returns (H, K, A) per vertex; one that no face uses has area 0, hence H NaN and K infinite.
MeshRows<double> computeCurvatures(MeshRows<std::uint32_t> faces, MeshRows<double> vertices);
// Points are (z, y, x) rows; a window with no counted voxel yields 0/0 = NaN.
void porosityFieldBinary(In<std::uint8_t> volume, In<std::int32_t> points, In<std::int32_t> halfWidths,
                         Out<float> porosity);

}  // namespace gaugeworks
