// blockTable: one pass over the core of a block of a label volume gives, for
// every label in the core, its row of the table of sums (as labelSums), with a
// grey volume its grey sums, sum of squares, minimum and maximum, and the pairs
// of labels that touch through a voxel corner with the voxels of each pair, as
// regionWorks.labelContacts counts them on the whole volume: a voxel of the
// volume's interior goes to the pair it makes with the last of its corner
// neighbours (in labelContacts' order) whose label is neither 0 nor its own.
// The block holds the core and, where the core's voxels have corner neighbours
// in the volume, one voxel more; blocks whose cores tile the volume give
// tables that add up to the whole volume's.
// Cost: one read of the core (and of its corner neighbours for the pairs), one
// hash look-up per run of equal labels and per voxel that meets another label
// through a corner; K log K to sort the K labels and P log P for the P pairs.
// The voxels whose contacts are read (`visit`) are the caller's choice, so that
// a chunk's interior and its outer layer can be read by different tasks: the
// interior from the chunk alone, the layer from thin slabs of its neighbours.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "functions.hpp"
#include "labelAcc.hpp"
#include "openTable.hpp"
#include "regionWorks/cornerNeighbours.hpp"

namespace chunks {

namespace {

// Pair codes (smaller label << 32 | larger label, never 0) to voxel counts.
using PairCounts = OpenTable<std::uint64_t, std::int64_t>;

// (codes ascending, counts)
void sortedPairs(const PairCounts& pairs, std::vector<std::int64_t>& codes, std::vector<std::int64_t>& counts) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> entries;
    entries.reserve(pairs.size());
    pairs.forEach([&](std::uint64_t code, std::int64_t count) { entries.emplace_back(code, count); });
    std::sort(entries.begin(), entries.end());
    for (const auto& [code, count] : entries) {
        codes.push_back(static_cast<std::int64_t>(code));
        counts.push_back(count);
    }
}

struct Core {
    i64 lo[3], hi[3];  // block coordinates, hi exclusive
    i64 n(int d) const { return hi[d] - lo[d]; }
};

// Grey accumulators: M the minimum and maximum (the values as int64, uint64
// for uint64 values, or double for floating-point values; NaN sticks). For 8-
// and 16-bit values S and Q are the exact integer sum and sum of squares.
// Otherwise sums about zero would lose a small spread about a large mean to
// cancellation (values of 1e8 with a spread of 1; 64-bit integers beyond the
// 53 bits of a double), so S and Q sum the differences from a shift, the
// label's first value in the block (held exactly in M), and their squares;
// the block's sum of squared deviations follows with little cancellation
// (see greyTable).
template <class S, class Q, class M>
struct Grey {
    S sum = 0;
    Q squares = 0;
    M low, high, shift;
};

template <class G, class S, class Q, class M>
void greyRun(Grey<S, Q, M>& g, const G* v, i64 count) {
    for (i64 i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point_v<S>) {
            // Integer differences exact (in 128 bits for 64-bit values), then one rounding.
            double d;
            if constexpr (std::is_floating_point_v<M>)
                d = static_cast<double>(v[i]) - g.shift;
            else if constexpr (sizeof(G) <= 4)
                d = static_cast<double>(static_cast<std::int64_t>(v[i]) - static_cast<std::int64_t>(g.shift));
            else
                d = static_cast<double>(static_cast<__int128>(v[i]) - static_cast<__int128>(g.shift));
            g.sum += d;
            g.squares += d * d;
        } else {
            const std::int64_t w = static_cast<std::int64_t>(v[i]);
            g.sum += w;
            g.squares += static_cast<std::uint64_t>(w * w);
        }
        const M m = static_cast<M>(v[i]);
        if constexpr (std::is_floating_point_v<M>) {
            if (std::isnan(m) || std::isnan(g.low)) {
                g.low = g.high = std::numeric_limits<M>::quiet_NaN();
                continue;
            }
        }
        if (m < g.low) g.low = m;
        if (m > g.high) g.high = m;
    }
}

// Sums (and grey sums, when grey is given) of every label of the core.
template <class G, class S, class Q, class M>
void sumsKernel(const std::uint32_t* labels, i64 ny, i64 nx, const Core& c, const G* grey,
                std::vector<std::uint32_t>& found, std::vector<Acc>& acc, std::vector<Grey<S, Q, M>>& greys) {
    Slots slots;
    std::uint32_t last = 0;
    std::size_t s = 0;
    bool any = false;
    for (i64 z = c.lo[0]; z < c.hi[0]; ++z)
        for (i64 y = c.lo[1]; y < c.hi[1]; ++y) {
            const std::uint32_t* row = labels + (z * ny + y) * nx;
            const G* greyRow = grey ? grey + ((z - c.lo[0]) * c.n(1) + (y - c.lo[1])) * c.n(2) - c.lo[2] : nullptr;
            const i64 zc = z - c.lo[0], yc = y - c.lo[1];
            for (i64 x = c.lo[2]; x < c.hi[2]; ++x) {
                const std::uint32_t l = row[x];
                const i64 xa = x;
                while (x + 1 < c.hi[2] && row[x + 1] == l) ++x;
                if (l == 0) continue;
                if (l != last || !any) {
                    s = static_cast<std::size_t>(slots.find(l, found));
                    if (s == acc.size()) {
                        acc.push_back(firstRun(zc, yc, xa - c.lo[2], x - c.lo[2]));
                        if (grey) {
                            Grey<S, Q, M> g;
                            g.low = static_cast<M>(greyRow[xa]);
                            g.high = g.shift = g.low;
                            greys.push_back(g);
                        }
                    }
                    last = l;
                    any = true;
                }
                addRun(acc[s], zc, yc, xa - c.lo[2], x - c.lo[2]);
                if (grey) greyRun(greys[s], greyRow + xa, x - xa + 1);
            }
        }
}

// Pairs met by the voxels of `visit` (block coordinates, hi exclusive), whose
// corner neighbours all lie in the block.
void pairsKernel(const std::uint32_t* labels, i64 ny, i64 nx, const Core& visit, PairCounts& pairs) {
    const i64 plane = ny * nx;
    // Neighbouring voxels mostly record the same pair: their voxels are added
    // up here and entered once per change of pair.
    std::uint32_t runL = 0, runN = 0;
    std::int64_t runVoxels = 0;
    // The last junction pair entered (label 0 never meets).
    std::uint32_t seenL = 0, seenN = 0;
    const auto code = [](std::uint32_t a, std::uint32_t b) {
        return a < b ? (std::uint64_t{a} << 32 | b) : (std::uint64_t{b} << 32 | a);
    };
    std::vector<std::uint8_t> meets(static_cast<std::size_t>(nx));
    std::vector<std::int64_t> at(static_cast<std::size_t>(nx));
    for (i64 z = visit.lo[0]; z < visit.hi[0]; ++z)
        for (i64 y = visit.lo[1]; y < visit.hi[1]; ++y) {
            const std::uint32_t* c = labels + (z * ny + y) * nx;
            const corner::Rows rows = corner::rowsOf(c, plane, nx);
            corner::markMeeting(c, rows, visit.lo[2], visit.hi[2], meets.data());
            // The meeting voxels' places, gathered without a branch per voxel.
            std::size_t count = 0;
            for (i64 x = visit.lo[2]; x < visit.hi[2]; ++x) {
                at[count] = x;
                count += meets[static_cast<std::size_t>(x)];
            }
            for (std::size_t k = 0; k < count; ++k) {
                const i64 x = at[k];
                const std::uint32_t l = c[x];
                bool others = false;
                const std::uint32_t n = corner::lastMeeting(rows, x, l, others);
                if (l != runL || n != runN) {
                    if (runVoxels) pairs.at(code(runL, runN)) += runVoxels;
                    runL = l;
                    runN = n;
                    runVoxels = 0;
                }
                ++runVoxels;
                if (others)  // a junction: every pair that touches is listed, with or without voxels
                    corner::forEachNeighbour(rows, x, [&](const std::uint32_t m) {
                        if (m == 0 || m == l || m == n || (l == seenL && m == seenN)) return;
                        pairs.at(code(l, m));
                        seenL = l;
                        seenN = m;
                    });
            }
        }
    if (runVoxels) pairs.at(code(runL, runN)) += runVoxels;
}

// Words per label: the shift (0 for 8- and 16-bit values), the sum of the
// differences from it, the spread (the exact sum of squares for 8- and 16-bit
// values, else the block's sum of squared deviations from its mean, as a
// double), the minimum and the maximum.
template <class G, class S, class Q, class M>
py::object greyTable(const std::vector<Grey<S, Q, M>>& greys, const std::vector<Acc>& acc,
                     const std::vector<std::size_t>& order) {
    py::array_t<std::int64_t> out({static_cast<py::ssize_t>(order.size()), py::ssize_t{5}});
    std::int64_t* p = out.mutable_data();
    for (const std::size_t s : order) {
        const Grey<S, Q, M>& g = greys[s];
        if constexpr (std::is_floating_point_v<S>) {
            const double n = static_cast<double>(acc[s].count);
            // Rounding may take an exact 0 below 0; NaN stays (std::max keeps its first argument).
            const double deviations = std::max(g.squares - g.sum * (g.sum / n), 0.0);
            std::memcpy(p + 0, &g.shift, 8);
            std::memcpy(p + 2, &deviations, 8);
        } else {
            p[0] = 0;
            std::memcpy(p + 2, &g.squares, 8);
        }
        std::memcpy(p + 1, &g.sum, 8);
        std::memcpy(p + 3, &g.low, 8);
        std::memcpy(p + 4, &g.high, 8);
        p += 5;
    }
    return std::move(out);
}

template <class G, class S, class Q, class M>
py::tuple run(const frame::Grid<const std::uint32_t>& block, const Core& core, const Core& visit, const i64 origin[3],
              const G* grey, bool contacts) {
    std::vector<std::uint32_t> found;
    std::vector<Acc> acc;
    std::vector<Grey<S, Q, M>> greys;
    PairCounts pairs(256);
    std::vector<std::int64_t> rows, codes, voxels;
    std::vector<std::size_t> order;
    bool fits = true;
    {
        py::gil_scoped_release unlocked;
        sumsKernel<G, S, Q, M>(block.data, block.ny, block.nx, core, grey, found, acc, greys);
        if (contacts) {
            pairsKernel(block.data, block.ny, block.nx, visit, pairs);
            sortedPairs(pairs, codes, voxels);
        }
        order = byLabel(found);
        rows.assign(found.size() * kSumColumns, 0);
        const i64 shifted[3] = {origin[0] + core.lo[0], origin[1] + core.lo[1], origin[2] + core.lo[2]};
        fits = writeSumRows(found, acc, order, shifted, rows.data());
    }
    if (!fits) frame::valueError("blockTable", "coordinate sums of a label exceed 64 bits");
    py::array_t<std::int64_t> sums({static_cast<py::ssize_t>(found.size()), static_cast<py::ssize_t>(kSumColumns)});
    std::copy(rows.begin(), rows.end(), sums.mutable_data());
    py::array_t<std::int64_t> codesOut(static_cast<py::ssize_t>(codes.size()));
    py::array_t<std::int64_t> voxelsOut(static_cast<py::ssize_t>(voxels.size()));
    std::copy(codes.begin(), codes.end(), codesOut.mutable_data());
    std::copy(voxels.begin(), voxels.end(), voxelsOut.mutable_data());
    py::object greyOut = grey ? greyTable<G, S, Q, M>(greys, acc, order) : py::object(py::none());
    return py::make_tuple(sums, greyOut, codesOut, voxelsOut);
}

template <class G>
py::tuple dispatch(const frame::Grid<const std::uint32_t>& block, const Core& core, const Core& visit,
                   const i64 origin[3], const G* grey, bool contacts) {
    if constexpr (std::is_floating_point_v<G>)
        return run<G, double, double, double>(block, core, visit, origin, grey, contacts);
    else if constexpr (sizeof(G) <= 2)
        return run<G, std::int64_t, std::uint64_t, std::int64_t>(block, core, visit, origin, grey, contacts);
    else if constexpr (std::is_same_v<G, std::uint64_t>)
        return run<G, double, double, std::uint64_t>(block, core, visit, origin, grey, contacts);
    else
        return run<G, double, double, std::int64_t>(block, core, visit, origin, grey, contacts);
}

template <class G>
bool tryGrey(const py::object& greyArg, const frame::Arg& aGrey, const Core& core,
             const frame::Grid<const std::uint32_t>& block, const i64 origin[3], const Core& visit, bool contacts,
             py::tuple& result) {
    if (!py::array_t<G>::check_(greyArg)) return false;
    const auto view = frame::input(py::cast<In<G>>(greyArg));
    if (view.ndim() != 3 || view.shape[0] != core.n(0) || view.shape[1] != core.n(1) || view.shape[2] != core.n(2))
        frame::valueError(aGrey, "must have the shape (", core.n(0), ", ", core.n(1), ", ", core.n(2),
                          ") of the core, got ", frame::describe(view.keep));
    result = dispatch<G>(block, core, visit, origin, view.data, contacts);
    return true;
}

}  // namespace

py::tuple blockTable(In<std::uint32_t> blockArg, In<std::int64_t> coreArg, In<std::int64_t> originArg,
                     In<std::int64_t> shapeArg, py::object greyArg, py::object visitArg) {
    const char* fn = "blockTable";
    const frame::Arg aBlock{fn, 1, "label block"}, aCore{fn, 2, "core"}, aOrigin{fn, 3, "origin"},
        aShape{fn, 4, "volume shape"}, aGrey{fn, 5, "grey block"}, aVisit{fn, 6, "visit"};
    const auto block = frame::grid(aBlock, frame::input(blockArg));
    const auto coreView = frame::input(coreArg);
    const auto originView = frame::input(originArg);
    const auto shapeView = frame::input(shapeArg);
    if (coreView.size != 6)
        frame::valueError(aCore, "must hold 6 coordinates (low z, y, x, high z, y, x), got ", coreView.size);
    if (originView.size != 3) frame::valueError(aOrigin, "must hold 3 coordinates (z, y, x), got ", originView.size);
    if (shapeView.size != 3) frame::valueError(aShape, "must hold 3 extents (z, y, x), got ", shapeView.size);
    const i64 dims[3] = {block.nz, block.ny, block.nx};
    Core core{}, visit{{0, 0, 0}, {0, 0, 0}};
    i64 origin[3];
    for (int d = 0; d < 3; ++d) {
        core.lo[d] = coreView.data[d];
        core.hi[d] = coreView.data[3 + d];
        origin[d] = originView.data[d];
        if (core.lo[d] < 0 || core.hi[d] < core.lo[d] || core.hi[d] > dims[d])
            frame::valueError(aCore, "must lie in the block of shape (", dims[0], ", ", dims[1], ", ", dims[2],
                              "), got ", core.lo[d], " .. ", core.hi[d], " on axis ", d);
        if (origin[d] < 0 || origin[d] >= (i64{1} << 31))
            frame::valueError(aOrigin, "must hold coordinates in 0 .. 2^31 - 1, got ", origin[d]);
        if (shapeView.data[d] < origin[d] + dims[d])
            frame::valueError(aShape, "must hold the block at its origin, got extent ", shapeView.data[d], " on axis ",
                              d);
    }
    bool visits = false;
    if (!visitArg.is_none()) {
        const auto visitView = frame::input(py::cast<In<std::int64_t>>(visitArg));
        if (visitView.size != 6)
            frame::valueError(aVisit, "must hold 6 coordinates (low z, y, x, high z, y, x), got ", visitView.size);
        visits = true;
        for (int d = 0; d < 3; ++d) {
            visit.lo[d] = visitView.data[d];
            visit.hi[d] = visitView.data[3 + d];
            visits = visits && visit.hi[d] > visit.lo[d];
        }
        // A voxel's corner neighbours must lie in the block (which lies in the
        // volume): contacts are read in the volume's interior only.
        if (visits)
            for (int d = 0; d < 3; ++d)
                if (visit.lo[d] < 1 || visit.hi[d] > dims[d] - 1)
                    frame::valueError(aVisit,
                                      "must leave one voxel of the label block around it (the corner neighbours "
                                      "of its voxels), got ",
                                      visit.lo[d], " .. ", visit.hi[d], " on axis ", d, " of a block of extent ",
                                      dims[d]);
        if (!visits) visit = Core{{0, 0, 0}, {0, 0, 0}};
    }
    checkSumRange(aBlock, core.n(0), core.n(1), core.n(2));

    py::tuple result;
    if (greyArg.is_none()) return dispatch<std::uint8_t>(block, core, visit, origin, nullptr, visits);
    if (tryGrey<std::uint8_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::int8_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::uint16_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::int16_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::uint32_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::int32_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::uint64_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<std::int64_t>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<float>(greyArg, aGrey, core, block, origin, visit, visits, result) ||
        tryGrey<double>(greyArg, aGrey, core, block, origin, visit, visits, result))
        return result;
    throw py::type_error(frame::cat(fn, ": ", frame::name(aGrey),
                                    " must be an array of 8- to 64-bit integers, "
                                    "float32 or float64, got ",
                                    frame::describe(greyArg)));
}

}  // namespace chunks
