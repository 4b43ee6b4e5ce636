// inertiaTensors: the inertia tensor of every label in a merged table of sums
// whose centre-table row has three non-zero coordinates (NaN counts as
// non-zero) and lies within the table, from the exact integer sums:
//   C = S2 - S1 S1^T / N   (central second moments, one rounding each),
//   T = trace(C) I - C.
// Taken about the label's exact centre where the given centre is that centre
// rounded to float32 (what centresOfMass writes), else about the given centre
// (parallel axes: C + N d d^T with d the exact centre minus the given one).
// Labels symmetric under swapping two axes thus get exactly equal moments.
// Cost: a few dozen operations per label.
#include <vector>

#include "functions.hpp"

namespace chunks {

py::tuple inertiaTensors(In<std::int64_t> sumsArg, In<float> centresArg) {
    const char* fn = "inertiaTensors";
    const auto sums = frame::input(sumsArg);
    const i64 k = sumRows(fn, 1, sums);
    const auto centres = frame::input(centresArg);
    if (centres.ndim() != 2 || centres.shape[1] != 3)
        frame::valueError(frame::Arg{fn, 2, "centre table"}, "must be an (n, 3) array, got ",
                          frame::describe(centres.keep));
    const i64 n = centres.shape[0];

    std::vector<std::int64_t> labels;
    std::vector<double> tensors;
    bool overflow = false;
    {
        py::gil_scoped_release unlocked;
        for (i64 r = 0; r < k; ++r) {
            const std::int64_t* row = sums.data + r * kSumColumns;
            const i64 L = row[0];
            if (L < 0 || L >= n) continue;
            const float* c = centres.data + 3 * L;
            if (c[0] == 0.0f || c[1] == 0.0f || c[2] == 0.0f) continue;
            const i64 count = row[1];
            if (count <= 0) continue;
            const double N = static_cast<double>(count);
            double mean[3], shift[3];
            bool own = true;
            for (int d = 0; d < 3; ++d) {
                mean[d] = static_cast<double>(row[8 + d]) / N;
                own = own && static_cast<float>(mean[d]) == c[d];
            }
            for (int d = 0; d < 3; ++d) shift[d] = own ? 0.0 : mean[d] - static_cast<double>(c[d]);
            static constexpr int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
            double m[6];
            for (int j = 0; j < 6; ++j) {
                const int p = pairs[j][0], q = pairs[j][1];
                __int128 a, b, num;
                overflow |= __builtin_mul_overflow(static_cast<__int128>(count), wide(row, j), &a);
                overflow |= __builtin_mul_overflow(static_cast<__int128>(row[8 + p]), static_cast<__int128>(row[8 + q]),
                                                   &b);
                overflow |= __builtin_sub_overflow(a, b, &num);
                m[j] = static_cast<double>(num) / N;
                if (!own) m[j] += N * (shift[p] * shift[q]);
            }
            const double czz = m[0], cyy = m[1], cxx = m[2], czy = m[3], czx = m[4], cyx = m[5];
            const double t[9] = {cyy + cxx, -czy, -czx,  //
                                 -czy, czz + cxx, -cyx,  //
                                 -czx, -cyx, czz + cyy};
            labels.push_back(L);
            tensors.insert(tensors.end(), t, t + 9);
        }
    }
    if (overflow) frame::valueError(fn, "a label's second-order sums exceed 128 bits");
    const auto m = static_cast<py::ssize_t>(labels.size());
    py::array_t<std::int64_t> labelsOut(m);
    py::array_t<double> tensorsOut({m, py::ssize_t{3}, py::ssize_t{3}});
    std::copy(labels.begin(), labels.end(), labelsOut.mutable_data());
    std::copy(tensors.begin(), tensors.end(), tensorsOut.mutable_data());
    return py::make_tuple(labelsOut, tensorsOut);
}

}  // namespace chunks
