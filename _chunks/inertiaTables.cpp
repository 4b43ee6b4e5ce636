// inertiaTables: the principal moments and axes of every label in a merged
// table of sums whose centre-table row is measured (the rule of
// regionWorks/labelRules.hpp) and lies within the table, as the (n, 3) and
// (n, 9) float32 tables of momentOfInertia (other rows hold `fill`), from the
// exact integer sums:
//   C = S2 - S1 S1^T / N   (central second moments, one rounding each),
//   T = trace(C) I - C.
// Taken about the label's exact centre where the given centre is that centre
// rounded to float32 (what centresOfMass writes), else about the given centre
// (parallel axes: C + N d d^T with d the exact centre minus the given one).
// Labels symmetric under swapping two axes thus get exactly equal moments.
// Each tensor is decomposed by momentOfInertia's own solver call, axis order
// and zero rule (principalAxes).
// Cost: a few dozen operations and one small decomposition per label.
#include <vector>

#include "functions.hpp"
#include "regionWorks/labelRules.hpp"

namespace chunks {

py::tuple inertiaTables(In<std::int64_t> sumsArg, In<float> centresArg, float fill) {
    const char* fn = "inertiaTables";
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
            if (!regionworks::measuredCentre(c)) continue;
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
            __int128 num[6];
            overflow |= !centralNumerators(row, num);
            double m[6];
            for (int j = 0; j < 6; ++j) {
                const int p = kMomentPairs[j][0], q = kMomentPairs[j][1];
                m[j] = static_cast<double>(num[j]) / N;
                if (!own) m[j] += N * (shift[p] * shift[q]);
            }
            const double czz = m[0], cyy = m[1], cxx = m[2], czy = m[3], czx = m[4], cyx = m[5];
            // t00, t11, t22, t10, t20, t21
            const double t[6] = {cyy + cxx, czz + cxx, czz + cyy, -czy, -czx, -cyx};
            labels.push_back(L);
            tensors.insert(tensors.end(), t, t + 6);
        }
    }
    if (overflow) frame::valueError(fn, "a label's second-order sums exceed 128 bits");
    const auto rows = static_cast<py::ssize_t>(n);
    py::array_t<float> values({rows, py::ssize_t{3}}), vectors({rows, py::ssize_t{9}});
    float* v = values.mutable_data();
    float* w = vectors.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::fill(v, v + 3 * n, fill);
        std::fill(w, w + 9 * n, fill);
        for (std::size_t i = 0; i < labels.size(); ++i)
            regionworks::principalAxes(tensors.data() + 6 * i, v + 3 * labels[i], w + 9 * labels[i]);
    }
    return py::make_tuple(values, vectors);
}

}  // namespace chunks
