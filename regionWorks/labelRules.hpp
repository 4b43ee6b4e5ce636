// The rules of the per-label tables, each written once: the in-memory functions
// (boundingBoxes, centresOfMass, momentOfInertia) and the chunked path
// (voxelworks._chunks, which merges exact sums over chunks and then turns them
// into the same tables) both include this header, so the two paths cannot
// drift apart.
#pragma once

#include <Eigen/Eigenvalues>
#include <cstdint>

#include "frame.hpp"

namespace regionworks {

// The box of a label absent from the volume, written before the scan so that
// any voxel found narrows it: (nz-1, 0, ny-1, 0, nx-1, 0), as 16-bit values.
inline void emptyBox(frame::i64 nz, frame::i64 ny, frame::i64 nx, std::uint16_t* row) {
    row[0] = static_cast<std::uint16_t>(nz - 1);
    row[1] = 0;
    row[2] = static_cast<std::uint16_t>(ny - 1);
    row[3] = 0;
    row[4] = static_cast<std::uint16_t>(nx - 1);
    row[5] = 0;
}

// A label's centre from its exact integer sums: (0, 0, 0) below the minimum
// count, else one double quotient per axis rounded to float32 (0 / 0 = NaN for
// a label with no voxel when the minimum allows it).
inline void centreOf(std::int64_t count, std::int64_t sz, std::int64_t sy, std::int64_t sx, std::int64_t minCount,
                     float* out) {
    if (count < minCount) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    const double c = static_cast<double>(count);
    out[0] = static_cast<float>(static_cast<double>(sz) / c);
    out[1] = static_cast<float>(static_cast<double>(sy) / c);
    out[2] = static_cast<float>(static_cast<double>(sx) / c);
}

// Whether the inertia of a row is measured: its centre has three non-zero
// coordinates (NaN counts as non-zero). Other rows are left as they are.
inline bool measuredCentre(const float* c) { return c[0] != 0.0f && c[1] != 0.0f && c[2] != 0.0f; }

// The principal moments (largest first) and unit axes (three (z, y, x) rows,
// the axis of each moment) of a symmetric inertia tensor given by its lower
// triangle t00, t11, t22, t10, t20, t21, by Eigen's iterative self-adjoint
// solver; all-zero moments get zero axes.
inline void principalAxes(const double t[6], float* values, float* vectors) {
    Eigen::Matrix3d m;
    m << t[0], t[3], t[4],  //
        t[3], t[1], t[5],   //
        t[4], t[5], t[2];
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m);
    const Eigen::Vector3d& lambda = solver.eigenvalues();
    const Eigen::Matrix3d& v = solver.eigenvectors();
    for (int k = 0; k < 3; ++k) values[k] = static_cast<float>(lambda(2 - k));
    if (values[0] == 0.0f && values[1] == 0.0f && values[2] == 0.0f) {
        for (int k = 0; k < 9; ++k) vectors[k] = 0.0f;
        return;
    }
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) vectors[3 * k + a] = static_cast<float>(v(a, 2 - k));
}

}  // namespace regionworks
