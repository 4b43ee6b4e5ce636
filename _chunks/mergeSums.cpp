// mergeSums: tables of per-label sums (from labelSums or earlier merges) as one
// table: counts and sums added, corners the least and the greatest. Integer
// arithmetic throughout, so the result is the same in any order of merging.
// Cost: R log R for R rows in all, to sort them by label.
#include <algorithm>
#include <numeric>
#include <vector>

#include "functions.hpp"

namespace chunks {

i64 sumRows(const char* fn, int pos, const frame::View<const std::int64_t>& t) {
    if (t.ndim() != 2 || t.shape[1] != kSumColumns)
        frame::valueError(frame::Arg{fn, pos, "table of sums"}, "must be a (K, ", kSumColumns,
                          ") int64 array from labelSums, got ", frame::describe(t.keep));
    return t.shape[0];
}

py::array_t<std::int64_t> mergeSums(const std::vector<In<std::int64_t>>& tablesArg) {
    const char* fn = "mergeSums";
    std::vector<const std::int64_t*> rowsIn;
    std::vector<frame::View<const std::int64_t>> views;
    for (const auto& t : tablesArg) {
        views.push_back(frame::input(t));
        const i64 k = sumRows(fn, 1, views.back());
        for (i64 r = 0; r < k; ++r) rowsIn.push_back(views.back().data + r * kSumColumns);
    }

    std::vector<std::int64_t> merged;
    bool overflow = false;
    {
        py::gil_scoped_release unlocked;
        std::stable_sort(rowsIn.begin(), rowsIn.end(),
                         [](const std::int64_t* a, const std::int64_t* b) { return a[0] < b[0]; });
        merged.reserve(rowsIn.size() * kSumColumns);
        std::int64_t* out = nullptr;
        for (const std::int64_t* r : rowsIn) {
            if (out == nullptr || out[0] != r[0]) {
                merged.insert(merged.end(), r, r + kSumColumns);
                out = merged.data() + merged.size() - kSumColumns;
                continue;
            }
            overflow |= __builtin_add_overflow(out[1], r[1], &out[1]);
            for (int d = 0; d < 3; ++d) {
                out[2 + d] = std::min(out[2 + d], r[2 + d]);
                out[5 + d] = std::max(out[5 + d], r[5 + d]);
                overflow |= __builtin_add_overflow(out[8 + d], r[8 + d], &out[8 + d]);
            }
            for (int k = 0; k < 6; ++k) {
                __int128 v;
                overflow |= __builtin_add_overflow(wide(out, k), wide(r, k), &v);
                setWide(out, k, v);
            }
        }
    }
    if (overflow) frame::valueError(fn, "a label's voxel count or coordinate sums exceed 64 bits");
    const auto k = static_cast<py::ssize_t>(merged.size() / kSumColumns);
    py::array_t<std::int64_t> result({k, static_cast<py::ssize_t>(kSumColumns)});
    std::copy(merged.begin(), merged.end(), result.mutable_data());
    return result;
}

}  // namespace chunks
