// hessian: at every voxel of a field of symmetric 3x3 matrices (one float32
// volume per component, lower triangle read), the eigenvalues, largest first,
// and the matching unit eigenvectors, from Eigen's iterative self-adjoint
// solver in double precision. Cost: one 3x3 tridiagonalisation and QR
// iteration per voxel, with one solver object and no allocation in the loop.
#include <Eigen/Eigenvalues>
#include <array>
#include <vector>

#include "functions.hpp"

namespace sieveworks {

using frame::i64;

namespace {

// Lower triangle of M, in the order M(0,0), M(1,0), M(1,1), M(2,0), M(2,1), M(2,2).
using Lower = std::array<const float*, 6>;
// Eigenvalues largest first, then the eigenvectors' components, largest first.
using Results = std::array<float*, 12>;

void hessianKernel(const Lower& m, const Results& r, i64 n) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
    Eigen::Matrix3d a;
    for (i64 i = 0; i < n; ++i) {
        // All six components are read before anything of voxel i is written,
        // so an output that is also an input gives the same results.
        const double a00 = m[0][i], a10 = m[1][i], a11 = m[2][i], a20 = m[3][i], a21 = m[4][i], a22 = m[5][i];
        a << a00, a10, a20,  //
            a10, a11, a21,   //
            a20, a21, a22;
        solver.compute(a, Eigen::ComputeEigenvectors);
        const Eigen::Vector3d& lambda = solver.eigenvalues();
        const Eigen::Matrix3d& e = solver.eigenvectors();
        for (int k = 0; k < 3; ++k) {
            r[static_cast<std::size_t>(k)][i] = static_cast<float>(lambda(2 - k));
            for (int c = 0; c < 3; ++c) r[static_cast<std::size_t>(3 + 3 * k + c)][i] = static_cast<float>(e(c, 2 - k));
        }
    }
}

}  // namespace

void hessian(In<float> m00, In<float> m01, In<float> m02, In<float> m10, In<float> m11, In<float> m12, In<float> m20,
             In<float> m21, In<float> m22, Out<float> value0, Out<float> value1, Out<float> value2, Out<float> vector00,
             Out<float> vector01, Out<float> vector02, Out<float> vector10, Out<float> vector11, Out<float> vector12,
             Out<float> vector20, Out<float> vector21, Out<float> vector22) {
    const char* fn = "hessian";
    static const char* const names[21] = {"M(0,0)",
                                          "M(0,1)",
                                          "M(0,2)",
                                          "M(1,0)",
                                          "M(1,1)",
                                          "M(1,2)",
                                          "M(2,0)",
                                          "M(2,1)",
                                          "M(2,2)",
                                          "largest eigenvalue",
                                          "middle eigenvalue",
                                          "smallest eigenvalue",
                                          "largest eigenvector, component 0",
                                          "largest eigenvector, component 1",
                                          "largest eigenvector, component 2",
                                          "middle eigenvector, component 0",
                                          "middle eigenvector, component 1",
                                          "middle eigenvector, component 2",
                                          "smallest eigenvector, component 0",
                                          "smallest eigenvector, component 1",
                                          "smallest eigenvector, component 2"};
    const auto arg = [&](int k) { return frame::Arg{fn, k + 1, names[k]}; };

    const Out<float>* outArgs[12] = {&value0,   &value1,   &value2,   &vector00, &vector01, &vector02,
                                     &vector10, &vector11, &vector12, &vector20, &vector21, &vector22};
    std::vector<frame::View<float>> outs;
    for (int k = 0; k < 12; ++k) outs.push_back(frame::output(arg(9 + k), *outArgs[k]));

    const In<float>* inArgs[9] = {&m00, &m01, &m02, &m10, &m11, &m12, &m20, &m21, &m22};
    std::vector<frame::View<const float>> ins;
    for (int k = 0; k < 9; ++k) ins.push_back(frame::input(*inArgs[k]));

    const auto g = frame::grid(arg(0), ins[0]);
    for (int k = 1; k < 9; ++k) frame::sameGrid(arg(k), ins[static_cast<std::size_t>(k)], arg(0), g);
    for (int k = 0; k < 12; ++k) frame::sameGrid(arg(9 + k), outs[static_cast<std::size_t>(k)], arg(0), g);
    // Two outputs in one memory would write results over each other.
    for (int k = 0; k < 12; ++k)
        for (int j = 0; j < k; ++j)
            frame::disjoint(arg(9 + k), outs[static_cast<std::size_t>(k)], arg(9 + j),
                            outs[static_cast<std::size_t>(j)]);
    const i64 n = g.voxels();
    if (n == 0) return;

    // An output that is exactly a read input is harmless (each voxel reads
    // before it writes); one that overlaps it shifted would overwrite voxels
    // not yet read, so such an input is read from a copy.
    const int read[6] = {0, 3, 4, 6, 7, 8};
    std::vector<std::vector<float>> copies;
    copies.reserve(6);
    Lower m{};
    for (int j = 0; j < 6; ++j) {
        const auto& in = ins[static_cast<std::size_t>(read[j])];
        m[static_cast<std::size_t>(j)] = in.data;
        for (const auto& out : outs)
            if (frame::overlaps(in, out) && out.begin() != in.begin()) {
                copies.emplace_back(in.data, in.data + n);
                m[static_cast<std::size_t>(j)] = copies.back().data();
                break;
            }
    }
    Results r{};
    for (std::size_t k = 0; k < 12; ++k) r[k] = outs[k].data;
    hessianKernel(m, r, n);
}

}  // namespace sieveworks
