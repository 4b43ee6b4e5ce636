// windowTallies: for each point, the part of its porosity window that lies in
// one chunk of the volume: the sum of the voxel values there (values above 100
// counted as 100, 255 left out: gaugeWorks/porosityRules.hpp) and the number of
// voxels counted. Both are
// integers, so a window's tallies over the chunks it meets add up to exactly
// those of the whole window, whatever the chunking.
// Cost: one read of each window's part inside the chunk.
#include <algorithm>
#include <vector>

#include "functions.hpp"
#include "gaugeWorks/porosityRules.hpp"

namespace chunks {

namespace {

void talliesKernel(const std::uint8_t* block, const i64 size[3], const i64 origin[3], const std::int32_t* points,
                   const std::int32_t* halfWidths, i64 count, std::uint64_t* sums, std::uint64_t* counts) {
    for (i64 n = 0; n < count; ++n) {
        // The window in the chunk's own coordinates, clipped to the chunk.
        const gaugeworks::Window w =
            gaugeworks::clipWindow(points[3 * n] - origin[0], points[3 * n + 1] - origin[1],
                                   points[3 * n + 2] - origin[2], halfWidths[n], size[0], size[1], size[2]);
        std::uint64_t s = 0, c = 0;
        if (!w.empty())
            for (i64 z = w.zlo; z <= w.zhi; ++z)
                for (i64 y = w.ylo; y <= w.yhi; ++y) {
                    const std::uint8_t* row = block + (z * size[1] + y) * size[2];
                    std::uint32_t rs = 0, rc = 0;  // a row is far shorter than 2^32 / 100 voxels
                    for (i64 x = w.xlo; x <= w.xhi; ++x) {
                        rs += gaugeworks::limited(row[x]);
                        rc += gaugeworks::counted(row[x]);
                    }
                    s += rs;
                    c += rc;
                }
        sums[n] = s;
        counts[n] = c;
    }
}

}  // namespace

py::tuple windowTallies(In<std::uint8_t> blockArg, In<std::int64_t> originArg, In<std::int32_t> pointsArg,
                        In<std::int32_t> halfWidthsArg) {
    const char* fn = "windowTallies";
    const frame::Arg aBlock{fn, 1, "volume chunk"}, aOrigin{fn, 2, "origin"}, aPoints{fn, 3, "points"},
        aHalf{fn, 4, "half-widths"};
    const auto block = frame::grid(aBlock, frame::input(blockArg));
    const auto origin = frame::input(originArg);
    const auto points = frame::input(pointsArg);
    const auto half = frame::input(halfWidthsArg);
    if (origin.size != 3) frame::valueError(aOrigin, "must hold 3 coordinates (z, y, x), got ", origin.size);
    if (points.ndim() != 2 || points.shape[1] != 3)
        frame::valueError(aPoints, "must be an (N, 3) array of (z, y, x) rows, got ", frame::describe(points.keep));
    const i64 count = points.shape[0];
    frame::holdsElements(aHalf, half, count, "one per point");
    if (block.nx > (i64{1} << 24))
        frame::valueError(aBlock, "has rows of ", block.nx, " voxels; at most 2^24 are tallied at once");
    const i64 size[3] = {block.nz, block.ny, block.nx}, at[3] = {origin.data[0], origin.data[1], origin.data[2]};
    for (int d = 0; d < 3; ++d)
        if (at[d] < 0 || at[d] >= (i64{1} << 40))
            frame::valueError(aOrigin, "holds a coordinate out of range: ", at[d]);

    const auto m = static_cast<py::ssize_t>(count);
    py::array_t<std::uint64_t> sums(m), counts(m);
    std::uint64_t* s = sums.mutable_data();
    std::uint64_t* c = counts.mutable_data();
    {
        py::gil_scoped_release unlocked;
        talliesKernel(block.data, size, at, points.data, half.data, count, s, c);
    }
    return py::make_tuple(sums, counts);
}

py::array_t<float> windowQuotients(In<std::uint64_t> sumsArg, In<std::uint64_t> countsArg) {
    const char* fn = "windowQuotients";
    const auto sums = frame::input(sumsArg);
    const auto counts = frame::input(countsArg);
    frame::holdsElements(frame::Arg{fn, 2, "counts"}, counts, sums.size, "one per sum");
    py::array_t<float> out(static_cast<py::ssize_t>(sums.size));
    float* o = out.mutable_data();
    for (i64 n = 0; n < sums.size; ++n) o[n] = gaugeworks::quotient(sums.data[n], counts.data[n]);
    return out;
}

}  // namespace chunks
