// components: the connected components of the nonzero (or, inverted, the zero)
// voxels of a uint8/bool volume, 6-, 18- or 26-connected, as int32 labels 1..N
// numbered in the C order of their first voxels: the labels scipy.ndimage.label
// gives with the matching structure, voxel for voxel. Optionally each label's
// voxel count (index 0: the voxels not labelled).
// Algorithm: the runs of voxels along x of each row, in C order; each run is
// joined (union-find, the earlier run always the root) to the runs of the rows
// before it that touch it: the row above in the same plane and, in the plane
// before, the row itself (6) or the three rows around it (18, 26), the runs
// widened by one voxel where diagonal neighbours count. Roots are first runs, and
// runs are made in C order, so numbering the roots as they come numbers the
// components by their first voxels.
// Cost: one read of the volume and one write of the labels; a merge-like walk of
// the runs of at most four earlier rows per row; 24 bytes per run.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "functions.hpp"

namespace chunks {

namespace {

struct Runs {
    std::vector<i64> start, stop;  // [start, stop) along x
    std::vector<i64> row;          // runs of row r: row[r] .. row[r + 1] - 1
    std::vector<i64> parent;       // union-find over runs; then each run's label
};

i64 root(std::vector<i64>& parent, i64 r) {
    while (parent[r] != r) {
        parent[r] = parent[parent[r]];
        r = parent[r];
    }
    return r;
}

void join(std::vector<i64>& parent, i64 a, i64 b) {
    a = root(parent, a);
    b = root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// Joins every run of row `at` to each run of the earlier row `before` it touches:
// overlapping along x, or one voxel apart along x too when `wide`.
void joinRows(Runs& runs, i64 at, i64 before, bool wide) {
    const i64 e = wide ? 1 : 0;
    i64 i = runs.row[at], j = runs.row[before];
    const i64 iEnd = runs.row[at + 1], jEnd = runs.row[before + 1];
    while (i < iEnd && j < jEnd) {
        const i64 lo = runs.start[i] - e, hi = runs.stop[i] + e;
        if (hi <= runs.start[j]) {
            ++i;
        } else if (runs.stop[j] <= lo) {
            ++j;
        } else {
            join(runs.parent, i, j);
            // The run that ends first can touch no later run of the other row.
            if (hi <= runs.stop[j])
                ++i;
            else
                ++j;
        }
    }
}

void findRuns(const std::uint8_t* mask, i64 rows, i64 nx, bool invert, Runs& runs) {
    runs.row.assign(static_cast<std::size_t>(rows + 1), 0);
    for (i64 r = 0; r < rows; ++r) {
        runs.row[r] = static_cast<i64>(runs.start.size());
        const std::uint8_t* v = mask + r * nx;
        i64 x = 0;
        while (x < nx) {
            while (x < nx && (v[x] != 0) == invert) ++x;
            if (x == nx) break;
            const i64 a = x;
            while (x < nx && (v[x] != 0) != invert) ++x;
            runs.start.push_back(a);
            runs.stop.push_back(x);
        }
    }
    runs.row[rows] = static_cast<i64>(runs.start.size());
}

// Labels the components into out (nz * ny * nx int32); returns their number, or
// -1 (out untouched) if there are more than int32 labels can number. With sizes,
// sizes[l] is the voxel count of label l and sizes[0] that of the other voxels.
i64 componentsKernel(const std::uint8_t* mask, i64 nz, i64 ny, i64 nx, int connectivity, bool invert, std::int32_t* out,
                     std::vector<std::int64_t>* sizes) {
    const i64 rows = nz * ny;
    Runs runs;
    findRuns(mask, rows, nx, invert, runs);
    const i64 n = static_cast<i64>(runs.start.size());
    runs.parent.resize(static_cast<std::size_t>(n));
    for (i64 k = 0; k < n; ++k) runs.parent[k] = k;

    const bool wide = connectivity != 6;
    for (i64 z = 0; z < nz; ++z)
        for (i64 y = 0; y < ny; ++y) {
            const i64 at = z * ny + y;
            if (runs.row[at] == runs.row[at + 1]) continue;
            if (y > 0) joinRows(runs, at, at - 1, wide);
            if (z == 0) continue;
            joinRows(runs, at, at - ny, wide);
            if (connectivity == 6) continue;
            // 18: the rows diagonal in (z, y) share an edge only with the runs straight across.
            const bool corners = connectivity == 26;
            if (y > 0) joinRows(runs, at, at - ny - 1, corners);
            if (y + 1 < ny) joinRows(runs, at, at - ny + 1, corners);
        }

    // Every run's parent precedes it (roots are first runs), so one pass in order
    // turns parents into labels: a parent already holds its label when a run reads it.
    i64 count = 0;
    for (i64 k = 0; k < n; ++k) {
        if (runs.parent[k] == k) {
            if (count == std::numeric_limits<std::int32_t>::max()) return -1;
            runs.parent[k] = ++count;
        } else {
            runs.parent[k] = runs.parent[runs.parent[k]];
        }
    }
    if (sizes) sizes->assign(static_cast<std::size_t>(count + 1), 0);
    i64 labelled = 0;
    for (i64 r = 0; r < rows; ++r) {
        std::int32_t* o = out + r * nx;
        std::fill(o, o + nx, 0);
        for (i64 k = runs.row[r]; k < runs.row[r + 1]; ++k) {
            const auto label = static_cast<std::int32_t>(runs.parent[k]);
            std::fill(o + runs.start[k], o + runs.stop[k], label);
            if (sizes) (*sizes)[label] += runs.stop[k] - runs.start[k];
            labelled += runs.stop[k] - runs.start[k];
        }
    }
    if (sizes) (*sizes)[0] = rows * nx - labelled;
    return count;
}

// The mask as uint8 bytes: a bool array is read as its bytes (NumPy stores True as
// 1), a strided one from a C-contiguous copy.
frame::View<const std::uint8_t> maskView(const frame::Arg& a, const py::object& mask) {
    if (!py::isinstance<py::array>(mask))
        frame::valueError(a, "must be a bool or uint8 array, got ", frame::describe(mask));
    auto arr = py::reinterpret_borrow<py::array>(mask);
    if (arr.dtype().equal(py::dtype::of<bool>()))
        arr = arr.view("uint8");
    else if (!arr.dtype().equal(py::dtype::of<std::uint8_t>()))
        frame::valueError(a, "must be a bool or uint8 array, got ", frame::describe(mask));
    return frame::input(In<std::uint8_t>::ensure(arr));
}

py::tuple componentsOf(const char* fn, const py::object& mask, int connectivity, bool invert, bool sized) {
    const frame::Arg aMask{fn, 1, "mask"}, aConnectivity{fn, 2, "connectivity"};
    const auto view = maskView(aMask, mask);
    const auto g = frame::grid(aMask, view);
    if (connectivity != 6 && connectivity != 18 && connectivity != 26)
        frame::valueError(aConnectivity, "must be 6, 18 or 26, got ", connectivity);
    py::array_t<std::int32_t> out(
        {static_cast<py::ssize_t>(g.nz), static_cast<py::ssize_t>(g.ny), static_cast<py::ssize_t>(g.nx)});
    std::int32_t* o = out.mutable_data();
    std::vector<std::int64_t> sizes;
    i64 count = 0;
    {
        py::gil_scoped_release unlocked;
        count = componentsKernel(g.data, g.nz, g.ny, g.nx, connectivity, invert, o, sized ? &sizes : nullptr);
    }
    if (count < 0)
        throw std::overflow_error(frame::cat(fn, ": the ", invert ? "zero" : "nonzero",
                                             " voxels of the mask form more than 2^31 - 1 components; int32 labels "
                                             "cannot number them"));
    if (!sized) return py::make_tuple(out, count);
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(sizes.size()));
    std::copy(sizes.begin(), sizes.end(), counts.mutable_data());
    return py::make_tuple(out, counts);
}

}  // namespace

py::tuple components(py::object mask, int connectivity, bool invert) {
    return componentsOf("components", mask, connectivity, invert, false);
}

py::tuple componentSizes(py::object mask, int connectivity, bool invert) {
    return componentsOf("componentSizes", mask, connectivity, invert, true);
}

}  // namespace chunks
