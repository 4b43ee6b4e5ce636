// centresOfMass: for each label L = 1..n-1, the mean (z, y, x) of its voxels
// inside box L, from exact 64-bit integer sums, one double division per axis
// rounded to float32. Labels with fewer than minCount voxels get (0, 0, 0);
// a label with no voxel and minCount <= 0 gets 0/0 = NaN.
#include <vector>

#include "functions.hpp"
#include "labelBoxes.hpp"
#include "labelRules.hpp"

namespace regionworks {

namespace {

struct Sums {
    std::int64_t c, z, y, x;
};

void centresKernel(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, const std::vector<Box>& boxes, Sums* sums) {
    forEachLabelRun(labels, nz, ny, nx, boxes, [&](i64 L, i64 z, i64 y, i64 xa, i64 xb) {
        const i64 len = xb - xa + 1;
        Sums& s = sums[L];
        s.c += len;
        s.z += z * len;
        s.y += y * len;
        s.x += (xa + xb) * len / 2;  // xa + ... + xb, exact
    });
}

void writeCentres(const Sums* sums, i64 n, std::int64_t minCount, float* centres) {
    for (i64 L = 1; L < n; ++L) {
        const Sums& s = sums[L];
        centreOf(s.c, s.z, s.y, s.x, minCount, centres + 3 * L);
    }
}

}  // namespace

void centresOfMass(In<std::uint32_t> labelsArg, In<std::uint16_t> boxesArg, Out<float> centresArg,
                   std::int32_t minCount) {
    const char* fn = "centresOfMass";
    const frame::Arg aLabels{fn, 1, "label volume"}, aBoxes{fn, 2, "box table"}, aCentres{fn, 3, "centre table"};
    auto centres = frame::output(aCentres, centresArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    const auto boxTable = frame::input(boxesArg);
    frame::disjoint(aCentres, centres, aLabels, labelView);
    frame::disjoint(aCentres, centres, aBoxes, boxTable);
    const i64 n = frame::rows(aBoxes, boxTable, 6);
    frame::holdsRows(aCentres, centres, 3, n, aBoxes);
    if (n <= 1) return;
    const auto boxes = walkedBoxes(fn, boxTable.data, n, labels.nz, labels.ny, labels.nx);

    std::vector<Sums> sums(static_cast<std::size_t>(n), Sums{0, 0, 0, 0});
    centresKernel(labels.data, labels.nz, labels.ny, labels.nx, boxes, sums.data());
    writeCentres(sums.data(), n, minCount, centres.data);
}

}  // namespace regionworks
