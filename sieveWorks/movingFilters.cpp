// average and variance: at every interior voxel of a float32 volume, the
// weighted mean (average) or the one-pass second moment about it (variance) of
// the input under a kernel of odd extents, applied as a correlation. The
// kernel itself lives in movingKernels.hpp; this file checks the arguments.
// No temporary volume, unless the output shares memory with the input, which
// is then read from a copy.
#include <vector>

#include "functions.hpp"
#include "movingKernels.hpp"

namespace sieveworks {

using frame::i64;

namespace {

template <bool Var>
void movingFilter(const char* fn, const In<float>& inputArg, const Out<float>& outputArg, const In<float>& kernelArg) {
    const frame::Arg aInput{fn, 1, "input volume"}, aOutput{fn, 2, "output volume"}, aKernel{fn, 3, "kernel"};
    auto output = frame::output(aOutput, outputArg);
    const auto inputView = frame::input(inputArg);
    const auto kernelView = frame::input(kernelArg);
    const auto input = frame::grid(aInput, inputView);
    const auto kernel = frame::grid(aKernel, kernelView);
    frame::sameGrid(aOutput, output, aInput, input);

    const i64 n[3] = {input.nz, input.ny, input.nx}, e[3] = {kernel.nz, kernel.ny, kernel.nx};
    const char* axis[3] = {"z", "y", "x"};
    for (int d = 0; d < 3; ++d) {
        if (e[d] % 2 == 0)
            frame::valueError(aKernel, "must have an odd extent on every axis (the window is centred on the voxel), ",
                              "got ", frame::describe(kernelView.keep));
        if (e[d] / 2 > n[d])
            frame::valueError(aKernel, "has half-width ", e[d] / 2, " along ", axis[d],
                              ", more than the input volume's extent ", n[d], " there; got ",
                              frame::describe(kernelView.keep), " for ", frame::describe(inputView.keep));
    }
    const simd::Level level = simd::level();
    // Nothing to write: no need for the copies below either.
    if (moving::interiorEmpty(n, e)) return;

    // Windows must see the caller's input even where the output is (or
    // overlaps) the input or the kernel, so such arguments are read from copies.
    std::vector<float> inputCopy, kernelCopy;
    const float* inputData = input.data;
    const float* kernelData = kernel.data;
    if (frame::overlaps(inputView, output)) {
        inputCopy.assign(input.data, input.data + inputView.size);
        inputData = inputCopy.data();
    }
    if (frame::overlaps(kernelView, output)) {
        kernelCopy.assign(kernel.data, kernel.data + kernelView.size);
        kernelData = kernelCopy.data();
    }
    moving::filter<Var>(inputData, input.nz, input.ny, input.nx, kernelData, kernel.nz, kernel.ny, kernel.nx,
                        output.data, level);
}

}  // namespace

void average(In<float> input, Out<float> output, In<float> kernel) {
    movingFilter<false>("average", input, output, kernel);
}

void variance(In<float> input, Out<float> output, In<float> kernel) {
    movingFilter<true>("variance", input, output, kernel);
}

}  // namespace sieveworks
