// volumes: for each label L = 1..n-1, the number of voxels of label L inside
// box L of the box table. Cost: the smaller of the summed box sizes and one
// pass over the slab of planes that the boxes span.
#include <limits>
#include <vector>

#include "functions.hpp"
#include "labelBoxes.hpp"

namespace regionworks {

namespace {

void volumesKernel(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, const std::vector<Box>& boxes,
                   std::uint64_t* counts) {
    forEachLabelRun(labels, nz, ny, nx, boxes,
                    [&](i64 L, i64, i64, i64 xa, i64 xb) { counts[L] += static_cast<std::uint64_t>(xb - xa + 1); });
}

}  // namespace

void volumes(In<std::uint32_t> labelsArg, In<std::uint16_t> boxesArg, Out<std::uint32_t> countsArg) {
    const char* fn = "volumes";
    const frame::Arg aLabels{fn, 1, "label volume"}, aBoxes{fn, 2, "box table"}, aCounts{fn, 3, "volume table"};
    auto counts = frame::output(aCounts, countsArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    const auto boxTable = frame::input(boxesArg);
    frame::disjoint(aCounts, counts, aLabels, labelView);
    frame::disjoint(aCounts, counts, aBoxes, boxTable);
    const i64 n = frame::rows(aBoxes, boxTable, 6);
    frame::holdsRows(aCounts, counts, 1, n, aBoxes);
    if (n <= 1) return;
    const auto boxes = walkedBoxes(fn, boxTable.data, n, labels.nz, labels.ny, labels.nx);

    std::vector<std::uint64_t> scratch(static_cast<std::size_t>(n), 0);
    volumesKernel(labels.data, labels.nz, labels.ny, labels.nx, boxes, scratch.data());
    for (i64 L = 1; L < n; ++L)
        if (scratch[L] > std::numeric_limits<std::uint32_t>::max())
            frame::valueError(aCounts, "is 32-bit, but label ", L, " has ", scratch[L], " voxels");
    for (i64 L = 1; L < n; ++L) counts.data[L] = static_cast<std::uint32_t>(scratch[L]);
}

}  // namespace regionworks
