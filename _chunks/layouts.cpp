// The row layouts of the tables of sums, exported as tuples of column names so
// that Python reads each column by name from the one place that fixes its
// position (functions.hpp); a layout that drifts from its width fails to build.
#include <array>
#include <string_view>

#include "functions.hpp"

namespace chunks {

namespace {

// labelSums, mergeSums, blockTable: one row per label (see kSumColumns).
constexpr std::array<std::string_view, kSumColumns> kSumNames = {
    "label",       "voxels",     "z_min",       "y_min",      "x_min",       "z_max",      "y_max",       "x_max",
    "sum_z",       "sum_y",      "sum_x",       "sum_zz_low", "sum_zz_high", "sum_yy_low", "sum_yy_high", "sum_xx_low",
    "sum_xx_high", "sum_zy_low", "sum_zy_high", "sum_zx_low", "sum_zx_high", "sum_yx_low", "sum_yx_high"};

// contactSums: one row per touching pair (see kContactColumns).
constexpr std::array<std::string_view, kContactColumns> kContactNames = {
    "zone_voxels", "zone_sum_z",  "zone_sum_y",  "zone_sum_x",  "faces_z",    "faces_y",    "faces_x",
    "signed_z",    "signed_y",    "signed_x",    "mid2_sum_z",  "mid2_sum_y", "mid2_sum_x", "mid2_sum_zz",
    "mid2_sum_yy", "mid2_sum_xx", "mid2_sum_zy", "mid2_sum_zx", "mid2_sum_yx"};

template <std::size_t N>
py::tuple names(const std::array<std::string_view, N>& list) {
    py::tuple out(N);
    for (std::size_t i = 0; i < N; ++i) out[i] = py::str(list[i].data(), list[i].size());
    return out;
}

}  // namespace

void addLayouts(py::module_& m) {
    m.attr("SUM_COLUMNS") = names(kSumNames);
    m.attr("CONTACT_COLUMNS") = names(kContactNames);
}

}  // namespace chunks
