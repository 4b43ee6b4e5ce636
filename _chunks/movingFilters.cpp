// average and variance of one chunk (extended by the kernel's reach) into a
// new float32 array: the interior filtered by the very kernel of
// sieveWorks.average and sieveWorks.variance (the same bits), every other voxel
// set to `fill`. Cost: interior voxels x kernel size, plus one write of the chunk.
#include <algorithm>

#include "functions.hpp"
#include "sieveWorks/movingKernels.hpp"

namespace chunks {

namespace {

template <bool Var>
py::array_t<float> movingFilter(const char* fn, const In<float>& blockArg, const In<float>& kernelArg, float fill) {
    const frame::Arg aBlock{fn, 1, "volume chunk"}, aKernel{fn, 2, "kernel"};
    const auto blockView = frame::input(blockArg);
    const auto kernelView = frame::input(kernelArg);
    const auto block = frame::grid(aBlock, blockView);
    const auto kernel = frame::grid(aKernel, kernelView);
    const i64 n[3] = {block.nz, block.ny, block.nx}, e[3] = {kernel.nz, kernel.ny, kernel.nx};
    for (int d = 0; d < 3; ++d)
        if (e[d] % 2 == 0)
            frame::valueError(aKernel, "must have an odd extent on every axis, got ", frame::describe(kernelView.keep));
    const simd::Level level = simd::level();
    py::array_t<float> out(
        {static_cast<py::ssize_t>(n[0]), static_cast<py::ssize_t>(n[1]), static_cast<py::ssize_t>(n[2])});
    float* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::fill(o, o + block.voxels(), fill);
        // A new array shares no memory with the chunk or the kernel.
        sieveworks::moving::filter<Var>(block.data, n[0], n[1], n[2], kernel.data, e[0], e[1], e[2], o, level);
    }
    return out;
}

}  // namespace

py::array_t<float> average(In<float> block, In<float> kernel, float fill) {
    return movingFilter<false>("average", block, kernel, fill);
}

py::array_t<float> variance(In<float> block, In<float> kernel, float fill) {
    return movingFilter<true>("variance", block, kernel, fill);
}

}  // namespace chunks
