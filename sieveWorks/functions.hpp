// The functions sieveWorks exposes: movingFilters.cpp (average, variance) and
// hessian.cpp. All of them run on the calling thread.
#pragma once

#include "frame.hpp"

namespace sieveworks {

using frame::In;
using frame::Out;

void average(In<float> input, Out<float> output, In<float> kernel);
void variance(In<float> input, Out<float> output, In<float> kernel);

// Arguments 1-9: the matrix components M(r, c) in row-major order (only the
// lower triangle is read); 10-12: eigenvalues, largest first; 13-21: the
// three components of each matching eigenvector, largest eigenvalue first.
void hessian(In<float> m00, In<float> m01, In<float> m02, In<float> m10, In<float> m11, In<float> m12, In<float> m20,
             In<float> m21, In<float> m22, Out<float> value0, Out<float> value1, Out<float> value2, Out<float> vector00,
             Out<float> vector01, Out<float> vector02, Out<float> vector10, Out<float> vector11, Out<float> vector12,
             Out<float> vector20, Out<float> vector21, Out<float> vector22);

}  // namespace sieveworks
