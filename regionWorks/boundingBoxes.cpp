// boundingBoxes: the smallest inclusive box (zmin, zmax, ymin, ymax, xmin, xmax)
// of every label 1..n-1, as 16-bit coordinates. Labels absent from the volume
// get the empty box (nz-1, 0, ny-1, 0, nx-1, 0); row 0 is never written.
// One raster pass, one update per run of equal labels: O(voxels), independent
// of the number of labels.
#include <algorithm>
#include <cstring>
#include <vector>

#include "functions.hpp"
#include "labelBoxes.hpp"
#include "labelRules.hpp"

namespace regionworks {

using frame::i64;

namespace {

// Fills rows 1..n-1 of `boxes`. Returns 0, or the first label found that has
// no row (>= n), in which case the table is incomplete and must be discarded.
std::uint32_t boundingBoxesKernel(const std::uint32_t* __restrict labels, i64 nz, i64 ny, i64 nx,
                                  std::uint16_t* __restrict boxes, i64 n) {
    for (i64 L = 1; L < n; ++L) emptyBox(nz, ny, nx, boxes + 6 * L);
    std::uint32_t missing = 0;
    forEachRun(labels, 0, nz - 1, ny, nx, [&](std::uint32_t l, i64 z, i64 y, i64 xa, i64 xb) {
        if (l == 0) return true;
        if (l >= static_cast<std::uint64_t>(n)) {
            missing = l;
            return false;
        }
        std::uint16_t* r = boxes + 6 * static_cast<i64>(l);
        const auto zz = static_cast<std::uint16_t>(z), yy = static_cast<std::uint16_t>(y);
        const auto xl = static_cast<std::uint16_t>(xa), xh = static_cast<std::uint16_t>(xb);
        if (zz < r[0]) r[0] = zz;
        if (yy < r[2]) r[2] = yy;
        if (xl < r[4]) r[4] = xl;
        if (zz > r[1]) r[1] = zz;
        if (yy > r[3]) r[3] = yy;
        if (xh > r[5]) r[5] = xh;
        return true;
    });
    return missing;
}

}  // namespace

void boundingBoxes(In<std::uint32_t> labelsArg, Out<std::uint16_t> boxesArg) {
    const frame::Arg aLabels{"boundingBoxes", 1, "label volume"}, aBoxes{"boundingBoxes", 2, "box table"};
    auto boxes = frame::output(aBoxes, boxesArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    frame::disjoint(aBoxes, boxes, aLabels, labelView);
    for (i64 d : {labels.nz, labels.ny, labels.nx})
        if (d > 65536)
            frame::valueError(aLabels, "has shape (", labels.nz, ", ", labels.ny, ", ", labels.nx,
                              "); box coordinates are 16-bit, so each dimension must be at most 65536");
    const i64 n = frame::rows(aBoxes, boxes, 6);

    std::vector<std::uint16_t> scratch(static_cast<std::size_t>(6 * n));
    const std::uint32_t missing = boundingBoxesKernel(labels.data, labels.nz, labels.ny, labels.nx, scratch.data(), n);
    if (missing) {
        const std::uint32_t largest = *std::max_element(labels.data, labels.data + labels.voxels());
        frame::valueError(aBoxes, "has ", n, " rows, but the label volume holds label ", largest, " (needs at least ",
                          static_cast<i64>(largest) + 1, " rows)");
    }
    if (n > 1) std::memcpy(boxes.data + 6, scratch.data() + 6, sizeof(std::uint16_t) * 6 * (n - 1));
}

}  // namespace regionworks
