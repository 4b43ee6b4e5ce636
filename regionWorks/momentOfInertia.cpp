// momentOfInertia: for each row L = 0..n-1 whose centre has three non-zero
// coordinates, the inertia tensor of the voxels of label L inside box L about
// that centre (unit mass per voxel, double sums in raster order), and its
// principal moments (largest first) and axes from Eigen's iterative
// self-adjoint solver. Rows with a zero centre coordinate are not written.
#include <vector>

#include "functions.hpp"
#include "labelBoxes.hpp"
#include "labelRules.hpp"

namespace regionworks {

namespace {

// Accumulates one symmetric 3x3 tensor per label in a walk over runs of voxels, then turns each
// sum into eigenvalues and eigenvectors. The entry point checks the arrays, copies the centres and
// flags the usable rows; the same flags go to the box preparation and later choose which rows are
// written. Sums stay in double until the walk has finished, and the output tables are filled after
// that. Index 0 stands for z, 1 for y and 2 for x, and the lower triangle alone is stored.
struct Tensor {
    double t00, t11, t22, t10, t20, t21;
};

struct Centre {
    float z, y, x;
};

void inertiaKernel(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, const std::vector<Box>& boxes,
                   const Centre* centres, Tensor* tensors) {
    forEachLabelRun(labels, nz, ny, nx, boxes, [&](i64 L, i64 z, i64 y, i64 xa, i64 xb) {
        const Centre c = centres[L];
        // The subtraction is done in float and widened afterwards, so the offset carries
        // single-precision rounding; subtracting in double would change the results.
        const double dz = static_cast<double>(static_cast<float>(z) - c.z);
        const double dy = static_cast<double>(static_cast<float>(y) - c.y);
        const double dzz = dz * dz, dyy = dy * dy, dzy = dz * dy;
        Tensor& t = tensors[L];
        for (i64 x = xa; x <= xb; ++x) {
            const double dx = static_cast<double>(static_cast<float>(x) - c.x);
            const double dxx = dx * dx;
            // Each diagonal term is the full squared distance less its own axis: offsets (1, 2, 3)
            // give q = 14, so t00 += 13, t11 += 10, t22 += 5, and the off-diagonals get -2, -3 and
            // -6.
            const double q = (dzz + dyy) + dxx;
            t.t00 += q - dzz;
            t.t11 += q - dyy;
            t.t22 += q - dxx;
            t.t10 += -dzy;
            t.t20 += -(dz * dx);
            t.t21 += -(dy * dx);
        }
    });
}

}  // namespace

void momentOfInertia(In<std::uint32_t> labelsArg, In<std::uint16_t> boxesArg, In<float> centresArg,
                     Out<float> valuesArg, Out<float> vectorsArg) {
    const char* fn = "momentOfInertia";
    const frame::Arg aLabels{fn, 1, "label volume"}, aBoxes{fn, 2, "box table"}, aCentres{fn, 3, "centre table"},
        aValues{fn, 4, "eigenvalue table"}, aVectors{fn, 5, "eigenvector table"};
    auto values = frame::output(aValues, valuesArg);
    auto vectors = frame::output(aVectors, vectorsArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    const auto boxTable = frame::input(boxesArg);
    const auto centreTable = frame::input(centresArg);
    frame::disjoint(aValues, values, aVectors, vectors);
    for (const auto* out : {&values, &vectors}) {
        const frame::Arg& aOut = out == &values ? aValues : aVectors;
        frame::disjoint(aOut, *out, aLabels, labelView);
        frame::disjoint(aOut, *out, aBoxes, boxTable);
        frame::disjoint(aOut, *out, aCentres, centreTable);
    }
    // The box table sets the row count n, against which the other three tables are checked.
    const i64 n = frame::rows(aBoxes, boxTable, 6);
    frame::holdsRows(aCentres, centreTable, 3, n, aBoxes);
    frame::holdsRows(aValues, values, 3, n, aBoxes);
    frame::holdsRows(aVectors, vectors, 9, n, aBoxes);
    if (n == 0) return;

    std::vector<Centre> centres(static_cast<std::size_t>(n));
    std::vector<bool> walked(static_cast<std::size_t>(n));
    for (i64 L = 0; L < n; ++L) {
        const float* c = centreTable.data + 3 * L;
        centres[L] = Centre{c[0], c[1], c[2]};
        walked[L] = measuredCentre(c);
    }
    const auto boxes = walkedBoxes(fn, boxTable.data, n, labels.nz, labels.ny, labels.nx, &walked);

    // Starts at zero because the kernel only adds; a flagged label that meets no voxels passes a
    // zero tensor on to principalAxes.
    std::vector<Tensor> tensors(static_cast<std::size_t>(n), Tensor{0, 0, 0, 0, 0, 0});
    inertiaKernel(labels.data, labels.nz, labels.ny, labels.nx, boxes, centres.data(), tensors.data());
    for (i64 L = 0; L < n; ++L)
        if (walked[L]) {
            const Tensor& t = tensors[L];
            // Diagonal first, then t10, t20, t21.
            const double lower[6] = {t.t00, t.t11, t.t22, t.t10, t.t20, t.t21};
            principalAxes(lower, values.data + 3 * L, vectors.data + 9 * L);
        }
}

}  // namespace regionworks
