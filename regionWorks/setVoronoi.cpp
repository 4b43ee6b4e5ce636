// setVoronoi: writes, at each voxel at least k = m - 1 voxels away from every
// face, a seed label found at the voxel's distance: a voxel at distance G with
// 0 < G < m - 1 takes the label of the first non-zero seed voxel among the
// caller's offsets shell[floor(G)] .. shell[floor(G) + 1]; a voxel at distance
// exactly 0 copies its own label. Slices in order, each with one OpenMP team
// over its rows (static schedule).
//
// Cost. Scanning a window costs up to its length per voxel, and windows grow
// with the square of the distance. Where seeds are sparse an index answers
// the same question faster: with the scanned offsets all distinct, each
// offset has one entry number, so the first seed of a window is the seed
// voxel in reach whose offset has the smallest entry number inside the
// window. A row looks at the seed voxels of the nearby rows (a per-row list
// of non-zero voxels) and keeps, per voxel, the smallest such entry. Each row
// takes whichever way its seed count makes cheaper; both give the same label.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <omp.h>

#include "functions.hpp"
#include "team.hpp"

namespace regionworks {

using frame::i64;

namespace {

constexpr std::int32_t kNone = -1;

// What the validated offsets and shell index say, in the form the kernel uses.
struct Windows {
    i64 m = 0;                        // shell index length
    i64 k = 0;                        // margin
    float dmax = 0.0f;                // distances must lie below this
    std::vector<std::int32_t> shell;  // entry d: first entry of window d
    std::vector<std::int32_t> reach;  // window d: largest |dz|, |dy| or |dx| among its offsets (-1: empty)
    std::vector<i64> flat;            // flat voxel offset of each scanned entry
    // Index of the scanned offsets (empty when they are not all distinct or
    // span too wide a box): rank[(dz, dy, dx)] is the entry number of that
    // offset, or kNone.
    std::vector<std::int32_t> rank;
    i64 rz = 0, ry = 0, rx = 0;  // half-extents of the rank box
};

// The seed voxels of every row: xs[start[r] .. start[r+1]) are the x of the
// non-zero labels of row r = z*ny + y, and area(...) counts the seed voxels of
// a block of rows.
struct SeedRows {
    std::vector<i64> start;
    std::vector<std::int32_t> xs;
    std::vector<i64> planeStart;  // ys[planeStart[z] .. planeStart[z+1]): the rows of plane z with seeds
    std::vector<std::int32_t> ys;
    std::vector<i64> prefix;  // (nz+1) x (ny+1) sums of seed counts per row
    i64 ny = 0;
    i64 area(i64 z0, i64 z1, i64 y0, i64 y1) const {  // inclusive ranges
        const i64 w = ny + 1;
        return prefix[(z1 + 1) * w + y1 + 1] - prefix[z0 * w + y1 + 1] - prefix[(z1 + 1) * w + y0] +
               prefix[z0 * w + y0];
    }
};

SeedRows indexSeeds(const std::uint32_t* labels, i64 nz, i64 ny, i64 nx) {
    SeedRows s;
    s.ny = ny;
    const i64 rows = nz * ny;
    s.start.assign(static_cast<std::size_t>(rows + 1), 0);
    for (i64 r = 0; r < rows; ++r) {
        const std::uint32_t* row = labels + r * nx;
        i64 c = 0;
        for (i64 x = 0; x < nx; ++x) c += row[x] != 0;
        s.start[r + 1] = s.start[r] + c;
    }
    s.xs.resize(static_cast<std::size_t>(s.start[rows]));
    for (i64 r = 0; r < rows; ++r) {
        const std::uint32_t* row = labels + r * nx;
        i64 o = s.start[r];
        for (i64 x = 0; x < nx; ++x)
            if (row[x] != 0) s.xs[o++] = static_cast<std::int32_t>(x);
    }
    s.planeStart.assign(static_cast<std::size_t>(nz + 1), 0);
    for (i64 z = 0; z < nz; ++z) {
        for (i64 y = 0; y < ny; ++y)
            if (s.start[z * ny + y + 1] > s.start[z * ny + y]) s.ys.push_back(static_cast<std::int32_t>(y));
        s.planeStart[z + 1] = static_cast<i64>(s.ys.size());
    }
    const i64 w = ny + 1;
    s.prefix.assign(static_cast<std::size_t>((nz + 1) * w), 0);
    for (i64 z = 0; z < nz; ++z)
        for (i64 y = 0; y < ny; ++y) {
            const i64 c = s.start[z * ny + y + 1] - s.start[z * ny + y];
            s.prefix[(z + 1) * w + y + 1] =
                c + s.prefix[z * w + y + 1] + s.prefix[(z + 1) * w + y] - s.prefix[z * w + y];
        }
    return s;
}

// Per-thread scratch for one row: the window of each voxel (s > e: nothing to
// search; s = -2: copy the voxel's own label) and the best entry so far.
struct RowScratch {
    std::vector<std::int32_t> s, e, best;
    std::vector<std::uint32_t> label;
};

void classifyRow(const float* dist, i64 x0, i64 x1, const Windows& w, RowScratch& t, i64& scanLength, i64& reach) {
    scanLength = 0;
    reach = -1;
    for (i64 x = x0; x <= x1; ++x) {
        const float g = dist[x];
        std::int32_t s = 1, e = 0;  // nothing
        if (g > 0.0f && g < w.dmax) {
            const i64 f = static_cast<i64>(std::floor(g));
            s = w.shell[f];
            e = w.shell[f + 1];
            if (s <= e) {
                scanLength += e - s + 1;
                reach = std::max<i64>(reach, w.reach[f]);
            }
        } else if (g == 0.0f) {
            s = -2;
            e = -3;
        }
        t.s[x] = s;
        t.e[x] = e;
    }
}

void scanRow(const std::uint32_t* labels, i64 v0, i64 x0, i64 x1, const Windows& w, const RowScratch& t,
             std::uint32_t* out) {
    const i64* flat = w.flat.data();
    for (i64 x = x0; x <= x1; ++x) {
        const i64 v = v0 + x;
        const std::int32_t s = t.s[x], e = t.e[x];
        if (s == -2) {
            out[v] = labels[v];
            continue;
        }
        for (std::int32_t j = s; j <= e; ++j) {
            const std::uint32_t l = labels[v + flat[j]];
            if (l != 0) {
                out[v] = l;
                break;
            }
        }
    }
}

// Seeds are looked for within `reach` of the row on every axis (and within
// the index box), in the rows that hold any.
void indexRow(const std::uint32_t* labels, i64 z, i64 y, i64 ny, i64 nx, i64 x0, i64 x1, i64 reach, const Windows& w,
              const SeedRows& seeds, RowScratch& t, std::uint32_t* out) {
    const i64 v0 = (z * ny + y) * nx;
    for (i64 x = x0; x <= x1; ++x) t.best[x] = std::numeric_limits<std::int32_t>::max();
    const i64 rz = std::min(reach, w.rz), ry = std::min(reach, w.ry), rx = std::min(reach, w.rx);
    const i64 wx = 2 * w.rx + 1, wyx = (2 * w.ry + 1) * wx;
    for (i64 dz = -rz; dz <= rz; ++dz) {
        const std::int32_t* ys = seeds.ys.data();
        const std::int32_t* yEnd = ys + seeds.planeStart[z + dz + 1];
        for (const std::int32_t* py = std::lower_bound(ys + seeds.planeStart[z + dz], yEnd, y - ry);
             py != yEnd && *py <= y + ry; ++py) {
            const i64 dy = *py - y;
            const i64 r = (z + dz) * ny + *py;
            // rank of (dz, dy, dx) with dx = xu - x
            const std::int32_t* plane = w.rank.data() + (dz + w.rz) * wyx + (dy + w.ry) * wx + w.rx;
            const std::uint32_t* seedRow = labels + r * nx;
            for (i64 q = seeds.start[r]; q < seeds.start[r + 1]; ++q) {
                const i64 xu = seeds.xs[q];
                const i64 lo = std::max(x0, xu - rx), hi = std::min(x1, xu + rx);
                const std::int32_t* rk = plane + xu;
                for (i64 x = lo; x <= hi; ++x) {
                    const std::int32_t j = rk[-x];
                    if (j >= t.s[x] && j <= t.e[x] && j < t.best[x]) {
                        t.best[x] = j;
                        t.label[x] = seedRow[xu];
                    }
                }
            }
        }
    }
    for (i64 x = x0; x <= x1; ++x) {
        if (t.s[x] == -2)
            out[v0 + x] = labels[v0 + x];
        else if (t.best[x] != std::numeric_limits<std::int32_t>::max())
            out[v0 + x] = t.label[x];
    }
}

void setVoronoiKernel(const std::uint32_t* labels, const float* dist, std::uint32_t* out, i64 nz, i64 ny, i64 nx,
                      const Windows& w) {
    const i64 k = w.k;
    if (nz <= 2 * k || ny <= 2 * k || nx <= 2 * k) return;
    const i64 x0 = k, x1 = nx - 1 - k;

    SeedRows seeds;
    const bool indexed = !w.rank.empty();
    if (indexed) seeds = indexSeeds(labels, nz, ny, nx);

    const int threads = team::size(0, ny - 2 * k);
    std::vector<RowScratch> scratch(static_cast<std::size_t>(threads));
    for (auto& t : scratch) {
        t.s.resize(static_cast<std::size_t>(nx));
        t.e.resize(static_cast<std::size_t>(nx));
        if (indexed) {
            t.best.resize(static_cast<std::size_t>(nx));
            t.label.resize(static_cast<std::size_t>(nx));
        }
    }

    for (i64 z = k; z <= nz - 1 - k; ++z) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (i64 y = k; y <= ny - 1 - k; ++y) {
            RowScratch& t = scratch[static_cast<std::size_t>(omp_get_thread_num())];
            const i64 v0 = (z * ny + y) * nx;
            i64 scanLength = 0, reach = -1;
            classifyRow(dist + v0, x0, x1, w, t, scanLength, reach);
            if (indexed && reach >= 0) {
                // The indexed way looks up the rows with seeds in every plane
                // in reach and matches each seed voxel with the voxels it can
                // reach along x; the scan stops at the first seed, on average
                // halfway through a window.
                const i64 rz = std::min(reach, w.rz), ry = std::min(reach, w.ry), rx = std::min(reach, w.rx);
                const i64 inReach = seeds.area(z - rz, z + rz, y - ry, y + ry);
                if (16 * (2 * rz + 1) + inReach * (2 * rx + 1) < scanLength / 2) {
                    indexRow(labels, z, y, ny, nx, x0, x1, reach, w, seeds, t, out);
                    continue;
                }
            }
            scanRow(labels, v0, x0, x1, w, t, out);
        }
    }
}

// Checks the offset list and shell index and builds what the kernel reads,
// so that the kernel never looks at the caller's copies again.
Windows buildWindows(const frame::Arg& aOffsets, const frame::View<const std::int32_t>& offsets,
                     const frame::Arg& aShell, const frame::View<const std::int32_t>& shellView, i64 nz, i64 ny,
                     i64 nx) {
    Windows w;
    const i64 m = frame::rows(aShell, shellView, 1);
    if (m == 0 || m > 65536) frame::valueError(aShell, "must hold between 1 and 65536 entries, got ", m);
    w.m = m;
    w.dmax = static_cast<float>(m) - 1.0f;
    w.k = static_cast<std::uint16_t>(w.dmax);
    const i64 entries = offsets.size / 3;
    w.shell.assign(shellView.data, shellView.data + m);
    for (i64 d = 0; d < m; ++d)
        if (w.shell[d] < 0 || w.shell[d] >= entries)
            frame::valueError(aShell, "entry ", d, " is ", w.shell[d], ", outside the offset list of ", entries,
                              " entries (", frame::name(aOffsets), ")");

    // The scanned entries: the union of the windows shell[f] .. shell[f + 1].
    std::vector<i64> cover(static_cast<std::size_t>(entries + 1), 0);
    for (i64 f = 0; f + 1 < m; ++f)
        if (w.shell[f] <= w.shell[f + 1]) {
            ++cover[w.shell[f]];
            --cover[w.shell[f + 1] + 1];
        }
    std::vector<char> scanned(static_cast<std::size_t>(entries), 0);
    i64 depth = 0;
    for (i64 j = 0; j < entries; ++j) {
        depth += cover[j];
        scanned[j] = depth > 0;
    }

    const std::int32_t* o = offsets.data;
    w.flat.assign(static_cast<std::size_t>(entries), 0);
    i64 rz = 0, ry = 0, rx = 0, count = 0;
    for (i64 j = 0; j < entries; ++j) {
        if (!scanned[j]) continue;
        const i64 dz = o[3 * j], dy = o[3 * j + 1], dx = o[3 * j + 2];
        if (std::max({std::abs(dz), std::abs(dy), std::abs(dx)}) > w.k)
            frame::valueError(aOffsets, "entry ", j, " is (", dz, ", ", dy, ", ", dx,
                              "), which reaches beyond the margin k = ", w.k, " that a shell index of ", m,
                              " entries sets");
        w.flat[j] = (dz * ny + dy) * nx + dx;
        rz = std::max(rz, std::abs(dz));
        ry = std::max(ry, std::abs(dy));
        rx = std::max(rx, std::abs(dx));
        ++count;
    }

    // How far each window reaches; windows that overlap much are given the
    // reach of all scanned offsets rather than measured one by one.
    const i64 all = std::max({rz, ry, rx});
    w.reach.assign(static_cast<std::size_t>(m), -1);
    i64 windowed = 0;
    for (i64 f = 0; f + 1 < m; ++f)
        if (w.shell[f] <= w.shell[f + 1]) windowed += w.shell[f + 1] - w.shell[f] + 1;
    for (i64 f = 0; f + 1 < m; ++f) {
        if (w.shell[f] > w.shell[f + 1]) continue;
        if (windowed > 4 * entries + 2 * m) {
            w.reach[f] = static_cast<std::int32_t>(all);
            continue;
        }
        i64 r = 0;
        for (i64 j = w.shell[f]; j <= w.shell[f + 1]; ++j)
            r = std::max({r, std::abs(i64{o[3 * j]}), std::abs(i64{o[3 * j + 1]}), std::abs(i64{o[3 * j + 2]})});
        w.reach[f] = static_cast<std::int32_t>(r);
    }

    // The index of offsets pays when it is small next to the volume.
    const i64 box = (2 * rz + 1) * (2 * ry + 1) * (2 * rx + 1);
    if (count == 0 || box > (i64{1} << 24) || box > 4 * nz * ny * nx) return w;
    w.rank.assign(static_cast<std::size_t>(box), kNone);
    w.rz = rz;
    w.ry = ry;
    w.rx = rx;
    for (i64 j = 0; j < entries; ++j) {
        if (!scanned[j]) continue;
        const i64 at = ((o[3 * j] + rz) * (2 * ry + 1) + (o[3 * j + 1] + ry)) * (2 * rx + 1) + (o[3 * j + 2] + rx);
        if (w.rank[at] != kNone) {  // a repeated offset: entry numbers are no longer unique
            w.rank.clear();
            return w;
        }
        w.rank[at] = static_cast<std::int32_t>(j);
    }
    return w;
}

}  // namespace

void setVoronoi(In<std::uint32_t> labelsArg, In<float> distArg, Out<std::uint32_t> outArg, In<std::int32_t> offsetsArg,
                In<std::int32_t> shellArg) {
    const char* fn = "setVoronoi";
    const frame::Arg aLabels{fn, 1, "seed label volume"}, aDist{fn, 2, "distance field"},
        aOut{fn, 3, "output label volume"}, aOffsets{fn, 4, "offset list"}, aShell{fn, 5, "shell index"};
    auto out = frame::output(aOut, outArg);
    const auto labelView = frame::input(labelsArg);
    const auto labels = frame::grid(aLabels, labelView);
    const auto dist = frame::input(distArg);
    frame::sameGrid(aDist, dist, aLabels, labels);
    frame::sameGrid(aOut, out, aLabels, labels);
    const auto offsets = frame::input(offsetsArg);
    const auto shell = frame::input(shellArg);
    frame::disjoint(aOut, out, aLabels, labelView);
    frame::disjoint(aOut, out, aDist, dist);
    frame::disjoint(aOut, out, aOffsets, offsets);
    frame::disjoint(aOut, out, aShell, shell);
    const auto w = buildWindows(aOffsets, offsets, aShell, shell, labels.nz, labels.ny, labels.nx);
    setVoronoiKernel(labels.data, dist.data, out.data, labels.nz, labels.ny, labels.nx, w);
}

}  // namespace regionworks
