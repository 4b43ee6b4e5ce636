// labelToFloat: paints a float32 field from a table of per-label values: every
// voxel whose label L has an entry (0 < L < n) gets values[L], copied bit for
// bit; other voxels keep the caller's output value. O(voxels), one OpenMP loop
// over the flat index with the static schedule and the default team.
#include "functions.hpp"
#include "team.hpp"

namespace regionworks {

using frame::i64;

namespace {

void labelToFloatKernel(const std::uint32_t* labels, i64 count, const float* values, i64 n, float* out) {
    const std::uint32_t last = static_cast<std::uint32_t>(n - 1);  // labels 1..n-1 have an entry
    const int threads = team::size(0, count);
#pragma omp parallel for schedule(static) num_threads(threads)
    for (i64 i = 0; i < count; ++i) {
        const std::uint32_t l = labels[i];
        if (l - 1u < last) out[i] = values[l];
    }
}

}  // namespace

void labelToFloat(In<std::uint32_t> labelsArg, In<float> valuesArg, Out<float> outArg) {
    const char* fn = "labelToFloat";
    const frame::Arg aLabels{fn, 1, "label volume"}, aValues{fn, 2, "value table"}, aOut{fn, 3, "output field"};
    auto out = frame::output(aOut, outArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    frame::sameGrid(aOut, out, aLabels, labels);
    const auto values = frame::input(valuesArg);
    frame::disjoint(aOut, out, aLabels, labelView);
    frame::disjoint(aOut, out, aValues, values);
    const i64 n = frame::rows(aValues, values, 1);
    if (n <= 1 || labels.voxels() == 0) return;
    labelToFloatKernel(labels.data, labels.voxels(), values.data, n, out.data);
}

}  // namespace regionworks
