// The voxel rule and the quotient of porosityFieldBinary, written once: the
// in-memory function and the chunked path (voxelworks._chunks, which adds the
// sums and counts of a window's parts over the chunks it meets) both include
// this header.
#pragma once

#include <cstdint>

namespace gaugeworks {

// What a voxel adds to its window's sum and count: values above 100 count as
// 100, the value 255 is left out.
inline std::uint32_t limited(std::uint8_t w) { return w == 255 ? 0u : (w > 100 ? 100u : w); }
inline std::uint32_t counted(std::uint8_t w) { return w == 255 ? 0u : 1u; }

// A window's porosity: its integer sum over its count, each rounded to float32.
inline float quotient(std::uint64_t sum, std::uint64_t count) {
    return static_cast<float>(sum) / static_cast<float>(count);
}

}  // namespace gaugeworks
