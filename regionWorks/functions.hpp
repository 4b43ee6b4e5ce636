// The functions regionWorks exposes, one source file each.
#pragma once

#include "frame.hpp"

namespace regionworks {

using frame::In;
using frame::Out;

// A label absent from the volume keeps an inverted row, such as 9, 0 along an axis of 10 voxels,
// which Box::empty() recognises.
void boundingBoxes(In<std::uint32_t> labels, Out<std::uint16_t> boxes);
void centresOfMass(In<std::uint32_t> labels, In<std::uint16_t> boxes, Out<float> centres, std::int32_t minCount);
void volumes(In<std::uint32_t> labels, In<std::uint16_t> boxes, Out<std::uint32_t> counts);
void momentOfInertia(In<std::uint32_t> labels, In<std::uint16_t> boxes, In<float> centres, Out<float> eigenvalues,
                     Out<float> eigenvectors);
// With four values, labels 1 to 3 are painted; label 0 wraps around in the unsigned test l - 1 < 3
// and is skipped just as label 4 is.
void labelToFloat(In<std::uint32_t> labels, In<float> values, Out<float> out);
void relabel(Out<std::uint32_t> labels, In<std::uint32_t> table);
void tetPixelLabel(Out<std::uint32_t> out, In<std::uint32_t> connectivity, In<float> coordinates, std::int32_t threads);
void setVoronoi(In<std::uint32_t> seeds, In<float> distance, Out<std::uint32_t> out, In<std::int32_t> offsets,
                In<std::int32_t> shell);
// Numbering restarts at 1 on each call while counts and table carry over, so clear both for a
// fresh result. The outermost voxels of contacts are never written.
void labelContacts(In<std::uint32_t> labels, Out<std::uint32_t> contacts, Out<std::uint8_t> counts,
                   Out<std::uint32_t> table, Out<std::uint32_t> pairs);

}  // namespace regionworks
