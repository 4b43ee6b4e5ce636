// labelTables: the box, count and centre tables of n rows (those of
// boundingBoxes, volumes and centresOfMass) from a merged table of sums, by the
// rules those functions follow (regionWorks/labelRules.hpp): absent labels get
// the empty box, centres are one double quotient per axis rounded to float32,
// (0, 0, 0) below the minimum count; row 0 is zero. Counts stay 64-bit here.
// Cost: one write per row, one read per label present.
#include <algorithm>

#include "functions.hpp"
#include "regionWorks/labelRules.hpp"

namespace chunks {

py::tuple labelTables(In<std::int64_t> sumsArg, std::int64_t rows, In<std::int64_t> shapeArg,
                      std::int64_t minimumCount) {
    const char* fn = "labelTables";
    const auto sums = frame::input(sumsArg);
    const i64 k = sumRows(fn, 1, sums);
    const auto shape = frame::input(shapeArg);
    if (shape.size != 3) frame::valueError(frame::Arg{fn, 3, "shape"}, "must hold 3 sizes (z, y, x), got ", shape.size);
    if (rows < 0) frame::valueError(frame::Arg{fn, 2, "rows"}, "must not be negative, got ", rows);
    for (i64 r = 0; r < k; ++r) {
        const std::int64_t L = sums.data[r * kSumColumns];
        if (L < 0 || L >= rows)
            frame::valueError(frame::Arg{fn, 2, "rows"}, "is ", rows, ", but the sums hold label ", L);
    }
    const i64 nz = shape.data[0], ny = shape.data[1], nx = shape.data[2];
    const auto n = static_cast<py::ssize_t>(rows);
    py::array_t<std::uint16_t> boxes({n, py::ssize_t{6}});
    py::array_t<std::int64_t> counts(n);
    py::array_t<float> centres({n, py::ssize_t{3}});
    std::uint16_t* b = boxes.mutable_data();
    std::int64_t* c = counts.mutable_data();
    float* m = centres.mutable_data();
    {
        py::gil_scoped_release unlocked;
        std::fill(b, b + 6 * rows, std::uint16_t{0});
        std::fill(c, c + rows, std::int64_t{0});
        std::fill(m, m + 3 * rows, 0.0f);
        for (i64 L = 1; L < rows; ++L) {
            regionworks::emptyBox(nz, ny, nx, b + 6 * L);
            regionworks::centreOf(0, 0, 0, 0, minimumCount, m + 3 * L);
        }
        for (i64 r = 0; r < k; ++r) {
            const std::int64_t* row = sums.data + r * kSumColumns;
            const i64 L = row[0];
            if (L == 0) continue;
            c[L] = row[1];
            std::uint16_t* box = b + 6 * L;
            for (int d = 0; d < 3; ++d) {
                box[2 * d] = static_cast<std::uint16_t>(row[2 + d]);
                box[2 * d + 1] = static_cast<std::uint16_t>(row[5 + d]);
            }
            regionworks::centreOf(row[1], row[8], row[9], row[10], minimumCount, m + 3 * L);
        }
    }
    return py::make_tuple(boxes, counts, centres);
}

}  // namespace chunks
