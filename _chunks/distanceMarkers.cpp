// distanceMarkers: the grain markers of voxelworks.segment, taken from a float32
// distance map. The grey reconstruction by dilation (full 3x3x3 neighbourhood) of
// the seed distance - h (one float32 subtraction per voxel) under the distance; its
// regional maxima, 26-connected plateaus, those on the volume's faces included
// unless they lie at the reconstruction's lowest value (the volume is read as if
// framed by that value, which an equal plateau cannot rise above); the maxima kept
// where distance > 0, then numbered 1..M as 26-connected components in the raster
// order of their first voxels. Every value compared is a value of the seed or of the
// distance, and max/min/== are exact, so the result does not depend on the order in
// which the reconstruction propagates.
// Cost: two raster scans and a FIFO queue (the hybrid reconstruction by dilation), one
// scan for the 3x3x3 maximum of each voxel, a flood fill of each plateau that may
// be a maximum and holds a voxel of positive distance, a flood fill of the markers.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "functions.hpp"
#include "slabs.hpp"

namespace chunks {

namespace {

// Reports progress in units of voxels: each of the four passes over the volume
// counts a quarter of it. At most about kCalls reports in all.
class Ticker {
  public:
    Ticker(const std::function<void(i64, i64)>& report, i64 voxels) : report_(report), voxels_(voxels) {
        every_ = std::max<i64>(1, 4 * voxels / kCalls);
    }
    // `done` of the 4 * voxels units of work.
    void at(i64 done) {
        if (report_ && done >= next_) {
            last_ = done / 4;
            report_(last_, voxels_);
            next_ = done + every_;
        }
    }
    // The last report says that all is done.
    void finish() {
        if (report_ && last_ != voxels_) report_(voxels_, voxels_);
    }

  private:
    static constexpr i64 kCalls = 200;
    const std::function<void(i64, i64)>& report_;
    i64 voxels_, every_, next_ = 0, last_ = -1;
};

struct Shape {
    i64 nz, ny, nx;
    i64 voxels() const { return nz * ny * nx; }
    i64 row(i64 z, i64 y) const { return (z * ny + y) * nx; }
};

// Calls f(q) for every 26-neighbour q of voxel p inside the volume.
template <class F>
inline void eachNeighbour(const Shape& s, i64 p, F&& f) {
    const i64 x = p % s.nx, zy = p / s.nx, y = zy % s.ny, z = zy / s.ny;
    const i64 z0 = z > 0 ? -1 : 0, z1 = z + 1 < s.nz ? 1 : 0;
    const i64 y0 = y > 0 ? -1 : 0, y1 = y + 1 < s.ny ? 1 : 0;
    const i64 x0 = x > 0 ? -1 : 0, x1 = x + 1 < s.nx ? 1 : 0;
    for (i64 dz = z0; dz <= z1; ++dz)
        for (i64 dy = y0; dy <= y1; ++dy) {
            const i64 base = p + (dz * s.ny + dy) * s.nx;
            for (i64 dx = x0; dx <= x1; ++dx)
                if (dz != 0 || dy != 0 || dx != 0) f(base + dx);
        }
}

// into[x] = pick(into[x], row[x - 1], row[x], row[x + 1]) for pick a max or a
// min of two values, the row's ends clipped.
template <class Pick>
inline void ofThree(float* into, const float* row, i64 nx, Pick pick) {
    if (nx == 1) {
        into[0] = pick(into[0], row[0]);
        return;
    }
    into[0] = pick(into[0], pick(row[0], row[1]));
    for (i64 x = 1; x + 1 < nx; ++x) into[x] = pick(into[x], pick(row[x - 1], pick(row[x], row[x + 1])));
    into[nx - 1] = pick(into[nx - 1], pick(row[nx - 2], row[nx - 1]));
}

inline void maxOfThree(float* into, const float* row, i64 nx) {
    ofThree(into, row, nx, [](float a, float b) { return std::max(a, b); });
}

inline void minOfThree(float* into, const float* row, i64 nx) {
    ofThree(into, row, nx, [](float a, float b) { return std::min(a, b); });
}

// into[k] = max(into[k], v[k]).
inline void maxInto(float* into, const float* v, i64 count) {
    for (i64 k = 0; k < count; ++k) into[k] = std::max(into[k], v[k]);
}

// into = the 3x3 maximum of each voxel of a (ny, nx) plane, its edges clipped;
// rows is scratch of the plane's size.
void planeMaximum(const float* plane, float* rows, float* into, i64 ny, i64 nx) {
    const float inf = std::numeric_limits<float>::infinity();
    std::fill(rows, rows + ny * nx, -inf);
    for (i64 y = 0; y < ny; ++y) maxOfThree(rows + y * nx, plane + y * nx, nx);
    for (i64 y = 0; y < ny; ++y) {
        float* o = into + y * nx;
        std::copy(rows + y * nx, rows + (y + 1) * nx, o);
        if (y > 0) maxInto(o, rows + (y - 1) * nx, nx);
        if (y + 1 < ny) maxInto(o, rows + (y + 1) * nx, nx);
    }
}

// The reconstruction by dilation of rec (holding the seed, seed <= mask) under
// mask, in place. Forward scan: each voxel takes the largest value of itself and
// its 13 neighbours before it in raster order, capped by the mask; backward scan
// likewise with the 13 after it, queueing each voxel that could still raise one of
// those; the queue then spreads values until nothing can rise.
void reconstruct(const float* mask, float* rec, const Shape& s, Ticker& tick) {
    const i64 nz = s.nz, ny = s.ny, nx = s.nx, n = s.voxels();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> reach(static_cast<std::size_t>(nx)), raisable(static_cast<std::size_t>(nx));
    float* r = reach.data();
    float* low = raisable.data();

    for (i64 z = 0; z < nz; ++z)
        for (i64 y = 0; y < ny; ++y) {
            float* row = rec + s.row(z, y);
            const float* m = mask + s.row(z, y);
            std::copy(row, row + nx, r);
            if (z > 0)
                for (i64 dy = -1; dy <= 1; ++dy)
                    if (y + dy >= 0 && y + dy < ny) maxOfThree(r, rec + s.row(z - 1, y + dy), nx);
            if (y > 0) maxOfThree(r, rec + s.row(z, y - 1), nx);
            float left = -inf;
            for (i64 x = 0; x < nx; ++x) {
                left = std::min(std::max(r[x], left), m[x]);
                row[x] = left;
            }
            tick.at(s.row(z, y) + nx);
        }

    std::vector<i64> queue;
    for (i64 z = nz - 1; z >= 0; --z)
        for (i64 y = ny - 1; y >= 0; --y) {
            float* row = rec + s.row(z, y);
            const float* m = mask + s.row(z, y);
            std::copy(row, row + nx, r);
            if (z + 1 < nz)
                for (i64 dy = -1; dy <= 1; ++dy)
                    if (y + dy >= 0 && y + dy < ny) maxOfThree(r, rec + s.row(z + 1, y + dy), nx);
            if (y + 1 < ny) maxOfThree(r, rec + s.row(z, y + 1), nx);
            float right = -inf;
            for (i64 x = nx - 1; x >= 0; --x) {
                right = std::min(std::max(r[x], right), m[x]);
                row[x] = right;
            }
            // low[x]: the lowest value among the 13 later neighbours of x that are
            // still below their mask (a neighbour at its mask cannot rise).
            std::fill(low, low + nx, inf);
            auto lowerOfRow = [&](i64 at) {
                const float* v = rec + at;
                const float* vm = mask + at;
                for (i64 x = 0; x < nx; ++x) r[x] = v[x] < vm[x] ? v[x] : inf;
                minOfThree(low, r, nx);
            };
            if (z + 1 < nz)
                for (i64 dy = -1; dy <= 1; ++dy)
                    if (y + dy >= 0 && y + dy < ny) lowerOfRow(s.row(z + 1, y + dy));
            if (y + 1 < ny) lowerOfRow(s.row(z, y + 1));
            for (i64 x = 0; x + 1 < nx; ++x) low[x] = std::min(low[x], row[x + 1] < m[x + 1] ? row[x + 1] : inf);
            const i64 at = s.row(z, y);
            for (i64 x = 0; x < nx; ++x)
                if (low[x] < row[x]) queue.push_back(at + x);
            tick.at(n + (n - at));
        }

    std::size_t head = 0;
    while (head < queue.size()) {
        const i64 p = queue[head++];
        const float v = rec[p];
        eachNeighbour(s, p, [&](i64 q) {
            if (rec[q] < v && rec[q] < mask[q]) {
                rec[q] = std::min(v, mask[q]);
                queue.push_back(q);
            }
        });
        // Drops the part already served once it is the larger part.
        if (head >= (std::size_t{1} << 20) && 2 * head >= queue.size()) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
}

// Flags of the maxima search, one byte per voxel.
constexpr std::uint8_t kBelow = 1;    // has a higher neighbour, or lies on a face at the lowest value
constexpr std::uint8_t kSeen = 2;     // filled, and settled
constexpr std::uint8_t kMaximum = 4;  // lies on a regional maximum
constexpr std::uint8_t kFilling = 8;  // in the plateau being filled

// Marks every voxel that lies on a regional maximum of rec (see the top of the
// file). A plateau is a maximum when none of its voxels is kBelow; one is filled
// from each voxel of positive distance that is not kBelow (a plateau without one
// holds no marker), and the fill stops at the first voxel that proves the plateau
// is not a maximum: a kBelow voxel, or a voxel settled by an earlier fill, which
// can only be an earlier stopped fill of the same plateau (a maximum is filled
// whole, so no equal voxel outside it touches it). So every voxel is filled at
// most once, and the large plateaus of the slopes are left after a few steps.
void regionalMaxima(const float* rec, const float* distance, std::uint8_t* flags, const Shape& s, Ticker& tick) {
    const i64 nz = s.nz, ny = s.ny, nx = s.nx, n = s.voxels();
    const float lowest = *std::min_element(rec, rec + n);
    // The planes z0 .. z1: each voxel's 3x3x3 maximum from the 3x3 maxima of the
    // planes around it, three at a time.
    auto below = [&](i64 z0, i64 z1, bool report) {
        const auto plane = static_cast<std::size_t>(ny * nx);
        std::vector<float> ring(3 * plane), rows(plane), around(plane);
        auto maxOf = [&](i64 z) { return ring.data() + static_cast<std::size_t>(z % 3) * plane; };
        auto fill = [&](i64 z) {
            if (z >= 0 && z < nz) planeMaximum(rec + s.row(z, 0), rows.data(), maxOf(z), ny, nx);
        };
        fill(z0 - 1);
        fill(z0);
        for (i64 z = z0; z < z1; ++z) {
            fill(z + 1);
            float* m = around.data();
            std::copy(maxOf(z), maxOf(z) + plane, m);
            if (z > 0) maxInto(m, maxOf(z - 1), ny * nx);
            if (z + 1 < nz) maxInto(m, maxOf(z + 1), ny * nx);
            const float* v = rec + s.row(z, 0);
            std::uint8_t* f = flags + s.row(z, 0);
            for (i64 k = 0; k < ny * nx; ++k) f[k] = m[k] > v[k] ? kBelow : 0;
            for (i64 y = 0; y < ny; ++y)
                for (i64 x = 0; x < nx; ++x)
                    if ((z == 0 || z == nz - 1 || y == 0 || y == ny - 1 || x == 0 || x == nx - 1) &&
                        v[y * nx + x] == lowest)
                        f[y * nx + x] = kBelow;
            if (report) tick.at(2 * n + (s.row(z + 1, 0) - s.row(z0, 0)) * nz / std::max<i64>(1, z1 - z0));
        }
    };
    inParallel(nz, ny * nx, below);

    std::vector<i64> plateau;
    for (i64 p = 0; p < n; ++p) {
        if ((p & 0xffff) == 0) tick.at(3 * n + p / 2);
        if ((flags[p] & (kBelow | kSeen)) || !(distance[p] > 0)) continue;
        const float height = rec[p];
        bool maximum = true;
        plateau.assign(1, p);
        flags[p] |= kFilling;
        for (std::size_t k = 0; k < plateau.size() && maximum; ++k)
            eachNeighbour(s, plateau[k], [&](i64 t) {
                if (rec[t] != height || (flags[t] & kFilling)) return;
                if (flags[t] & (kBelow | kSeen)) {
                    maximum = false;
                } else {
                    flags[t] |= kFilling;
                    plateau.push_back(t);
                }
            });
        const std::uint8_t settled = maximum ? kSeen | kMaximum : kSeen;
        for (const i64 q : plateau) flags[q] = static_cast<std::uint8_t>((flags[q] & ~kFilling) | settled);
    }
}

// Numbers the 26-connected components of the maxima of positive distance 1..M in
// the raster order of their first voxels; returns M.
i64 numberMarkers(const std::uint8_t* flags, const float* distance, std::int32_t* out, const Shape& s, Ticker& tick) {
    const i64 n = s.voxels();
    std::fill(out, out + n, 0);
    auto marker = [&](i64 p) { return (flags[p] & kMaximum) && distance[p] > 0 && out[p] == 0; };
    std::vector<i64> todo;
    std::int32_t count = 0;
    for (i64 p = 0; p < n; ++p) {
        if ((p & 0xffff) == 0) tick.at(3 * n + (n + p) / 2);
        if (!marker(p)) continue;
        if (count == std::numeric_limits<std::int32_t>::max())
            throw std::overflow_error("distanceMarkers: more than 2^31 - 1 markers; int32 labels cannot number them");
        ++count;
        out[p] = count;
        todo.assign(1, p);
        while (!todo.empty()) {
            const i64 q = todo.back();
            todo.pop_back();
            eachNeighbour(s, q, [&](i64 t) {
                if (marker(t)) {
                    out[t] = count;
                    todo.push_back(t);
                }
            });
        }
    }
    return count;
}

// The whole computation; false, with nothing numbered, if the distance map holds NaN.
bool markersKernel(const float* distance, float h, const Shape& s, std::int32_t* out, i64& count, Ticker& tick) {
    const i64 n = s.voxels();
    count = 0;
    if (n == 0) return true;
    std::unique_ptr<float[]> rec(new float[static_cast<std::size_t>(n)]);
    bool nan = false;
    for (i64 p = 0; p < n; ++p) {
        rec[p] = distance[p] - h;
        nan |= std::isnan(distance[p]);
    }
    if (nan) return false;
    reconstruct(distance, rec.get(), s, tick);
    std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[static_cast<std::size_t>(n)]);
    regionalMaxima(rec.get(), distance, flags.get(), s, tick);
    rec.reset();
    count = numberMarkers(flags.get(), distance, out, s, tick);
    return true;
}

}  // namespace

py::tuple distanceMarkers(py::object distanceArg, double h, py::object progress) {
    const char* fn = "distanceMarkers";
    const frame::Arg aDistance{fn, 1, "distance map"}, aH{fn, 2, "h"}, aProgress{fn, 3, "progress"};
    if (!py::isinstance<py::array>(distanceArg) ||
        !py::reinterpret_borrow<py::array>(distanceArg).dtype().equal(py::dtype::of<float>()))
        frame::valueError(aDistance, "must be an array of float32 values (another type would be rounded), got ",
                          frame::describe(distanceArg));
    // A strided or misaligned view is read from a C-contiguous copy.
    const auto view = frame::input(In<float>::ensure(distanceArg));
    const auto g = frame::grid(aDistance, view);
    if (!(std::isfinite(h) && h > 0 && h <= std::numeric_limits<float>::max() && static_cast<float>(h) > 0))
        frame::valueError(aH, "must be finite and > 0 as a float32 (1.4e-45 to 3.4e38), got ", h);
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        frame::valueError(aProgress, "must be None or a callable progress(done, total), got ",
                          frame::describe(progress));
    const Shape s{g.nz, g.ny, g.nx};

    py::array_t<std::int32_t> out(
        {static_cast<py::ssize_t>(s.nz), static_cast<py::ssize_t>(s.ny), static_cast<py::ssize_t>(s.nx)});
    std::int32_t* o = out.mutable_data();
    std::function<void(i64, i64)> report;
    if (!progress.is_none())
        report = [&progress](i64 done, i64 total) {
            py::gil_scoped_acquire locked;
            progress(done, total);
        };
    i64 count = 0;
    bool numeric = true;
    {
        py::gil_scoped_release unlocked;
        Ticker tick(report, s.voxels());
        numeric = markersKernel(g.data, static_cast<float>(h), s, o, count, tick);
        if (numeric) tick.finish();
    }
    if (!numeric) {
        const i64 p = std::find_if(g.data, g.data + s.voxels(), [](float v) { return std::isnan(v); }) - g.data;
        frame::valueError(aDistance, "holds NaN at voxel (", p / s.nx / s.ny, ", ", p / s.nx % s.ny, ", ", p % s.nx,
                          ")");
    }
    return py::make_tuple(out, count);
}

}  // namespace chunks
