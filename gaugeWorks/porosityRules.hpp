// The voxel rule and the quotient of porosityFieldBinary, written once: the
// in-memory function and the chunked path (voxelworks._chunks, which adds the
// sums and counts of a window's parts over the chunks it meets) both include
// this header.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gaugeworks {

// A point's window: the cube of half-width r around (z, y, x), clipped to a
// grid of nz x ny x nx voxels, inclusive bounds. Bounds in 64 bits, so no
// coordinate plus half-width can overflow.
struct Window {
    std::int64_t zlo, zhi, ylo, yhi, xlo, xhi;
    bool empty() const { return zlo > zhi || ylo > yhi || xlo > xhi; }
    std::int64_t voxels() const { return empty() ? 0 : (zhi - zlo + 1) * (yhi - ylo + 1) * (xhi - xlo + 1); }
};

inline Window clipWindow(std::int64_t z, std::int64_t y, std::int64_t x, std::int64_t r, std::int64_t nz,
                         std::int64_t ny, std::int64_t nx) {
    return {std::max<std::int64_t>(0, z - r), std::min(nz - 1, z + r),          std::max<std::int64_t>(0, y - r),
            std::min(ny - 1, y + r),          std::max<std::int64_t>(0, x - r), std::min(nx - 1, x + r)};
}

// What a voxel adds to its window's sum and count: values above 100 count as
// 100, the value 255 is left out.
inline std::uint32_t limited(std::uint8_t w) { return w == 255 ? 0u : (w > 100 ? 100u : w); }
inline std::uint32_t counted(std::uint8_t w) { return w == 255 ? 0u : 1u; }

// A window's porosity: its integer sum over its count, each rounded to float32.
inline float quotient(std::uint64_t sum, std::uint64_t count) {
    return static_cast<float>(sum) / static_cast<float>(count);
}

}  // namespace gaugeworks
