// relabel: renumbers a label volume in place through a table of new labels:
// every voxel whose label L has an entry (0 < L < n) becomes table[L]; label 0
// and labels without an entry keep their value. One lookup per voxel, so
// chains in the table are not followed. O(voxels), on the calling thread.
#include "functions.hpp"

namespace regionworks {

using frame::i64;

namespace {

// The volume and the table do not overlap: each voxel is read, looked up and
// stored independently, which lets the compiler vectorise the loop.
void relabelKernel(std::uint32_t* __restrict labels, i64 count, const std::uint32_t* __restrict table, i64 n) {
    const std::uint32_t last = static_cast<std::uint32_t>(n - 1);  // labels 1..n-1 have an entry
    for (i64 i = 0; i < count; ++i) {
        const std::uint32_t l = labels[i];
        const bool mapped = l - 1u < last;  // l != 0 && l < n, as one unsigned compare
        const std::uint32_t v = table[mapped ? l : 0u];
        labels[i] = mapped ? v : l;
    }
}

// A table that lives inside the volume itself changes while the volume is
// rewritten; voxel after voxel, in raster order, each lookup then sees the
// table as the earlier voxels left it.
void relabelAliased(std::uint32_t* labels, i64 count, const std::uint32_t* table, i64 n) {
    const std::uint32_t last = static_cast<std::uint32_t>(n - 1);
    for (i64 i = 0; i < count; ++i) {
        const std::uint32_t l = labels[i];
        if (l - 1u < last) labels[i] = table[l];
    }
}

}  // namespace

void relabel(Out<std::uint32_t> labelsArg, In<std::uint32_t> tableArg) {
    const char* fn = "relabel";
    const frame::Arg aLabels{fn, 1, "label volume"}, aTable{fn, 2, "table of new labels"};
    auto labelView = frame::output(aLabels, labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    const auto table = frame::input(tableArg);
    const i64 n = frame::rows(aTable, table, 1);
    if (n <= 1 || labels.voxels() == 0) return;
    if (frame::overlaps(labelView, table))
        relabelAliased(labels.data, labels.voxels(), table.data, n);
    else
        relabelKernel(labels.data, labels.voxels(), table.data, n);
}

}  // namespace regionworks
