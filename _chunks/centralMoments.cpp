// centralMoments: for every label of a merged table of sums, its voxel count
// and its six central second moments about its exact centre, zz, yy, xx, zy,
// zx, yx (num / N with num = N * S(pq) - S(p) * S(q) exact, one rounding to
// double and one division, as the inertia tensors take them), and the exact
// numerators themselves as (low word, high word) pairs, from which the caller
// can tell a moment matrix that is exactly singular (a flat or a thin label).
// Cost: a few dozen integer operations per label.
#include "functions.hpp"

namespace chunks {

bool centralNumerators(const std::int64_t* row, __int128 num[6]) {
    bool overflow = false;
    for (int j = 0; j < 6; ++j) {
        const int p = kMomentPairs[j][0], q = kMomentPairs[j][1];
        __int128 a, b;
        overflow |= __builtin_mul_overflow(static_cast<__int128>(row[1]), wide(row, j), &a);
        overflow |= __builtin_mul_overflow(static_cast<__int128>(row[8 + p]), static_cast<__int128>(row[8 + q]), &b);
        overflow |= __builtin_sub_overflow(a, b, &num[j]);
    }
    return !overflow;
}

py::tuple centralMoments(In<std::int64_t> sumsArg) {
    const char* fn = "centralMoments";
    const auto sums = frame::input(sumsArg);
    const i64 k = sumRows(fn, 1, sums);
    const auto m = static_cast<py::ssize_t>(k);
    py::array_t<std::int64_t> labels(m), counts(m), words({m, py::ssize_t{6}, py::ssize_t{2}});
    py::array_t<double> moments({m, py::ssize_t{6}});
    std::int64_t* L = labels.mutable_data();
    std::int64_t* N = counts.mutable_data();
    std::int64_t* w = words.mutable_data();
    double* c = moments.mutable_data();
    bool overflow = false;
    {
        py::gil_scoped_release unlocked;
        for (i64 r = 0; r < k; ++r) {
            const std::int64_t* row = sums.data + r * kSumColumns;
            L[r] = row[0];
            N[r] = row[1];
            __int128 num[6];
            overflow |= !centralNumerators(row, num);
            for (int j = 0; j < 6; ++j) {
                c[6 * r + j] = row[1] > 0 ? static_cast<double>(num[j]) / static_cast<double>(row[1]) : 0.0;
                const auto u = static_cast<unsigned __int128>(num[j]);
                w[12 * r + 2 * j] = static_cast<std::int64_t>(static_cast<std::uint64_t>(u));
                w[12 * r + 2 * j + 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(u >> 64));
            }
        }
    }
    if (overflow) frame::valueError(fn, "a label's second-order sums exceed 128 bits");
    return py::make_tuple(labels, counts, moments, words);
}

}  // namespace chunks
