// symmetricEigen: eigenvalues (ascending) and unit eigenvectors (as columns) of
// many symmetric 3x3 double matrices, of which only the lower triangle is read,
// by the very solver call that momentOfInertia makes (the iterative method),
// so that a tensor merged from chunks is decomposed bit for bit as the
// in-memory call would decompose it, ties and signs included.
// Cost: one small iterative decomposition per matrix.
#include <Eigen/Eigenvalues>

#include "functions.hpp"

namespace chunks {

py::tuple symmetricEigen(In<double> matricesArg) {
    const char* fn = "symmetricEigen";
    const auto matrices = frame::input(matricesArg);
    if (matrices.ndim() != 3 || matrices.shape[1] != 3 || matrices.shape[2] != 3)
        frame::valueError(frame::Arg{fn, 1, "matrices"}, "must be an (M, 3, 3) array, got ",
                          frame::describe(matrices.keep));
    const i64 count = matrices.shape[0];
    const auto m = static_cast<py::ssize_t>(count);
    py::array_t<double> values({m, py::ssize_t{3}});
    py::array_t<double> vectors({m, py::ssize_t{3}, py::ssize_t{3}});
    double* lam = values.mutable_data();
    double* vec = vectors.mutable_data();
    {
        py::gil_scoped_release unlocked;
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
        for (i64 i = 0; i < count; ++i) {
            const double* a = matrices.data + 9 * i;
            // Mirrored from the lower triangle, as momentOfInertia builds its matrix.
            Eigen::Matrix3d t;
            t << a[0], a[3], a[6],  //
                a[3], a[4], a[7],   //
                a[6], a[7], a[8];
            solver.compute(t);
            const Eigen::Vector3d& l = solver.eigenvalues();
            const Eigen::Matrix3d& v = solver.eigenvectors();
            for (int r = 0; r < 3; ++r) {
                lam[3 * i + r] = l(r);
                for (int c = 0; c < 3; ++c) vec[9 * i + 3 * r + c] = v(r, c);
            }
        }
    }
    return py::make_tuple(values, vectors);
}

}  // namespace chunks
