// labelSums: one pass over a chunk of a label volume gives, for every label
// present in it, its voxel count, lowest and highest corner and the exact
// integer sums of its coordinates and of their six second-order products, in
// the coordinates of the whole volume (see functions.hpp for the table).
// Cost: one read of the chunk, a few integer operations per run of equal labels
// along x (a run's sums along x have closed forms), one hash look-up per run
// whose label differs from the run before; K log K to sort the K labels found.
#include <vector>

#include "functions.hpp"
#include "labelAcc.hpp"
#include "regionWorks/labelBoxes.hpp"

namespace chunks {

namespace {

void labelSumsKernel(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx, std::vector<std::uint32_t>& found,
                     std::vector<Acc>& acc) {
    Slots slots;
    std::uint32_t last = 0;
    Acc* a = nullptr;
    regionworks::forEachRun(labels, 0, nz - 1, ny, nx, [&](std::uint32_t l, i64 z, i64 y, i64 xa, i64 xb) {
        if (l == 0) return true;
        if (l != last || a == nullptr) {
            const std::int32_t s = slots.find(l, found);
            if (static_cast<std::size_t>(s) == acc.size()) acc.push_back(firstRun(z, y, xa, xb));
            a = &acc[static_cast<std::size_t>(s)];
            last = l;
        }
        addRun(*a, z, y, xa, xb);
        return true;
    });
}

}  // namespace

py::array_t<std::int64_t> labelSums(In<std::uint32_t> blockArg, In<std::int64_t> originArg) {
    const char* fn = "labelSums";
    const frame::Arg aBlock{fn, 1, "label chunk"}, aOrigin{fn, 2, "origin"};
    const auto block = frame::grid(aBlock, frame::input(blockArg));
    const auto originView = frame::input(originArg);
    if (originView.size != 3) frame::valueError(aOrigin, "must hold 3 coordinates (z, y, x), got ", originView.size);
    i64 origin[3];
    for (int d = 0; d < 3; ++d) {
        origin[d] = originView.data[d];
        if (origin[d] < 0 || origin[d] >= (i64{1} << 31))
            frame::valueError(aOrigin, "must hold coordinates in 0 .. 2^31 - 1, got ", origin[d]);
    }
    checkSumRange(aBlock, block.nz, block.ny, block.nx);

    std::vector<std::uint32_t> found;
    std::vector<Acc> acc;
    std::vector<std::int64_t> rows;
    bool fits = true;
    {
        py::gil_scoped_release unlocked;
        if (block.voxels() > 0) labelSumsKernel(block.data, block.nz, block.ny, block.nx, found, acc);
        rows.assign(found.size() * kSumColumns, 0);
        fits = writeSumRows(found, acc, byLabel(found), origin, rows.data());
    }
    if (!fits)
        frame::valueError(
            fn, "coordinate sums of a label exceed 64 bits; the in-memory functions could not hold them either");
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(found.size()), static_cast<py::ssize_t>(kSumColumns)});
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

}  // namespace chunks
