// The functions regionWorks exposes, one source file each.
#pragma once

#include "frame.hpp"

namespace regionworks {

using frame::In;
using frame::Out;

void boundingBoxes(In<std::uint32_t> labels, Out<std::uint16_t> boxes);
void centresOfMass(In<std::uint32_t> labels, In<std::uint16_t> boxes, Out<float> centres, std::int32_t minCount);
void volumes(In<std::uint32_t> labels, In<std::uint16_t> boxes, Out<std::uint32_t> counts);
void momentOfInertia(In<std::uint32_t> labels, In<std::uint16_t> boxes, In<float> centres, Out<float> eigenvalues,
                     Out<float> eigenvectors);

}  // namespace regionworks
