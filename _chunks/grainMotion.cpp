// grainMotion: the rigid motion (rotation and translation) of every grain of a
// label volume between two grey-level scans on the same grid. Per grain: the
// grain's voxels, dilated by a margin, are the reference points; an integer
// search of their grey levels (zero-normalised correlation on every other
// voxel along each axis) around the starting shift; then an inverse-
// compositional Gauss-Newton on the zero-normalised sum of squared differences
// over six parameters, with Catmull-Rom (Keys, a = -1/2) tricubic
// interpolation of the second scan, until the update moves no point of the
// grain by more than the tolerance. The motion acts in physical space (the
// spacing applied), about the grain's centre.
// Cost per grain of P points: (2s + 1)^3 P / 8 reads for a search of s voxels,
// then 64 P reads per iteration. Grains are independent: OpenMP shares them out,
// and the interpreter lock is released throughout.
// The scans may be windows of the volumes (the block path reads a few windows,
// never a whole volume): every rule that involves the volume's faces uses the
// whole volume's shape, so a grain's result does not depend on the window; a
// grain whose match reads beyond its window is reported as such (status 5) for
// the caller to run again in a larger one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "functions.hpp"
#include "team.hpp"

namespace chunks {

namespace {

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

enum Status : int { kConverged = 0, kLeft = 1, kNoConvergence = 2, kTooSmall = 3, kTextureless = 4, kWindow = 5 };

struct Settings {
    i64 margin, search, maxIterations, minVoxels;
    double tolerance, minNcc;
    double spacing[3];
};

// A window of a scan: nz, ny, nx is the whole volume's shape, o the window's
// first voxel in it and w its shape; positions are the volume's. A read the
// window does not hold is refused and noted in *missed.
struct Scan {
    const float* data;
    i64 nz, ny, nx;
    i64 o[3], w[3];
    bool* missed;
    i64 index(i64 z, i64 y, i64 x) const { return ((z - o[0]) * w[1] + (y - o[1])) * w[2] + (x - o[2]); }
    float at(i64 z, i64 y, i64 x) const { return data[index(z, y, x)]; }
    // Whether the window holds the voxels lo .. lo + span - 1 along every axis.
    bool holds(i64 z, i64 y, i64 x, i64 span = 1) const {
        return z >= o[0] && y >= o[1] && x >= o[2] && z + span <= o[0] + w[0] && y + span <= o[1] + w[1] &&
               x + span <= o[2] + w[2];
    }
};

struct Point {
    Vec3 r;       // position about the centre, physical units (z, y, x)
    i64 z, y, x;  // the voxel in the first scan
    double f;     // grey level in the first scan
    Vec6 sd;      // the steepest-descent row: gradient, and r x gradient
};

inline void catmullRom(double t, double w[4]) {
    const double t2 = t * t, t3 = t2 * t;
    w[0] = -0.5 * t3 + t2 - 0.5 * t;
    w[1] = 1.5 * t3 - 2.5 * t2 + 1.0;
    w[2] = -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    w[3] = 0.5 * t3 - 0.5 * t2;
}

// The second scan at a voxel position; false where the 4^3 stencil leaves the volume.
inline bool sample(const Scan& g, double z, double y, double x, double& value) {
    const double fz = std::floor(z), fy = std::floor(y), fx = std::floor(x);
    if (!(fz >= 1.0 && fy >= 1.0 && fx >= 1.0 && fz <= static_cast<double>(g.nz - 3) &&
          fy <= static_cast<double>(g.ny - 3) && fx <= static_cast<double>(g.nx - 3)))
        return false;
    const i64 iz = static_cast<i64>(fz) - 1, iy = static_cast<i64>(fy) - 1, ix = static_cast<i64>(fx) - 1;
    if (!g.holds(iz, iy, ix, 4)) {
        *g.missed = true;
        return false;
    }
    double wz[4], wy[4], wx[4];
    catmullRom(z - fz, wz);
    catmullRom(y - fy, wy);
    catmullRom(x - fx, wx);
    double sum = 0.0;
    for (int a = 0; a < 4; ++a) {
        double plane = 0.0;
        for (int b = 0; b < 4; ++b) {
            const float* row = g.data + g.index(iz + a, iy + b, ix);
            const double line = wx[0] * row[0] + wx[1] * row[1] + wx[2] * row[2] + wx[3] * row[3];
            plane += wy[b] * line;
        }
        sum += wz[a] * plane;
    }
    value = sum;
    return true;
}

Mat3 rotationOf(const Vec3& w) {
    const double angle = w.norm();
    if (angle == 0.0) return Mat3::Identity();
    return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// One grain's result row: displacement of the centre (voxels, z y x), rotation
// matrix (row-major, physical z y x), ncc, iterations, status, share of the
// points inside the second scan.
constexpr i64 kOutColumns = 16;

struct GrainResult {
    Vec3 shift = Vec3::Constant(std::numeric_limits<double>::quiet_NaN());
    Mat3 rotation = Mat3::Constant(std::numeric_limits<double>::quiet_NaN());
    double ncc = std::numeric_limits<double>::quiet_NaN();
    i64 iterations = 0;
    int status = kNoConvergence;
    double inside = std::numeric_limits<double>::quiet_NaN();
};

// The grain's points: its voxels in the box lo..hi, dilated by a cube of
// half-width margin (clipped to the volume), with the first scan's grey levels
// and central-difference gradients (one-sided at the volume's faces).
i64 gatherPoints(const std::uint32_t* labels, const Scan& f, std::uint32_t label, const i64 lo[3], const i64 hi[3],
                 const double centre[3], const Settings& s, std::vector<Point>& points) {
    const i64 n[3] = {f.nz, f.ny, f.nx};
    i64 a[3], b[3], m[3];
    for (int d = 0; d < 3; ++d) {
        a[d] = std::max<i64>(lo[d] - s.margin, 0);
        b[d] = std::min<i64>(hi[d] + s.margin, n[d] - 1);
        m[d] = b[d] - a[d] + 1;
    }
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(m[0] * m[1] * m[2]), 0);
    i64 count = 0;
    for (i64 z = lo[0]; z <= hi[0]; ++z)
        for (i64 y = lo[1]; y <= hi[1]; ++y)
            for (i64 x = lo[2]; x <= hi[2]; ++x)
                if (labels[f.index(z, y, x)] == label) {
                    mask[static_cast<std::size_t>(((z - a[0]) * m[1] + (y - a[1])) * m[2] + (x - a[2]))] = 1;
                    ++count;
                }
    // Dilation by a cube: three passes of a running maximum along each axis.
    if (s.margin > 0) {
        const i64 stride[3] = {m[1] * m[2], m[2], 1};
        std::vector<std::uint8_t> line;
        for (int d = 0; d < 3; ++d) {
            line.resize(static_cast<std::size_t>(m[d]));
            const int e = d == 0 ? 1 : 0, g = d == 2 ? 1 : 2;
            for (i64 u = 0; u < m[e]; ++u)
                for (i64 v = 0; v < m[g]; ++v) {
                    const i64 base = u * stride[e] + v * stride[g];
                    i64 last = -(s.margin + 1);  // the last set voxel seen going up
                    for (i64 k = 0; k < m[d]; ++k) {
                        if (mask[static_cast<std::size_t>(base + k * stride[d])]) last = k;
                        line[static_cast<std::size_t>(k)] = k - last <= s.margin;
                    }
                    last = m[d] + s.margin + 1;
                    for (i64 k = m[d] - 1; k >= 0; --k) {
                        if (mask[static_cast<std::size_t>(base + k * stride[d])]) last = k;
                        if (last - k <= s.margin) line[static_cast<std::size_t>(k)] = 1;
                    }
                    for (i64 k = 0; k < m[d]; ++k)
                        mask[static_cast<std::size_t>(base + k * stride[d])] = line[static_cast<std::size_t>(k)];
                }
        }
    }
    points.clear();
    for (i64 z = a[0]; z <= b[0]; ++z)
        for (i64 y = a[1]; y <= b[1]; ++y)
            for (i64 x = a[2]; x <= b[2]; ++x) {
                if (!mask[static_cast<std::size_t>(((z - a[0]) * m[1] + (y - a[1])) * m[2] + (x - a[2]))]) continue;
                Point p;
                p.z = z;
                p.y = y;
                p.x = x;
                p.f = f.at(z, y, x);
                const i64 c[3] = {z, y, x};
                Vec3 grad;
                for (int d = 0; d < 3; ++d) {
                    i64 up[3] = {c[0], c[1], c[2]}, down[3] = {c[0], c[1], c[2]};
                    up[d] = std::min(c[d] + 1, n[d] - 1);
                    down[d] = std::max(c[d] - 1, i64{0});
                    const double span = static_cast<double>(up[d] - down[d]) * s.spacing[d];
                    grad[d] = span > 0.0 ? (static_cast<double>(f.at(up[0], up[1], up[2])) -
                                            static_cast<double>(f.at(down[0], down[1], down[2]))) /
                                               span
                                         : 0.0;
                }
                for (int d = 0; d < 3; ++d) p.r[d] = (static_cast<double>(c[d]) - centre[d]) * s.spacing[d];
                p.sd.head<3>() = grad;
                p.sd.tail<3>() = p.r.cross(grad);
                points.push_back(p);
            }
    return count;
}

// The integer shift (voxels) within the search cube around start that best
// correlates the grain's grey levels on every other voxel; false if no shift
// keeps half of them inside the second scan.
bool integerSearch(const std::vector<Point>& points, const Scan& g, const i64 start[3], i64 search, i64 best[3]) {
    std::vector<const Point*> few;
    for (const Point& p : points)
        if ((p.z % 2 == 0 && p.y % 2 == 0 && p.x % 2 == 0) || points.size() < 512) few.push_back(&p);
    double bestScore = -std::numeric_limits<double>::infinity();
    bool found = false;
    for (i64 dz = -search; dz <= search; ++dz)
        for (i64 dy = -search; dy <= search; ++dy)
            for (i64 dx = -search; dx <= search; ++dx) {
                const i64 sz = start[0] + dz, sy = start[1] + dy, sx = start[2] + dx;
                double sf = 0, sg = 0, sff = 0, sgg = 0, sfg = 0;
                i64 used = 0;
                for (const Point* p : few) {
                    const i64 z = p->z + sz, y = p->y + sy, x = p->x + sx;
                    if (z < 0 || y < 0 || x < 0 || z >= g.nz || y >= g.ny || x >= g.nx) continue;
                    if (!g.holds(z, y, x)) {
                        *g.missed = true;
                        continue;
                    }
                    const double a = p->f, b = g.at(z, y, x);
                    sf += a;
                    sg += b;
                    sff += a * a;
                    sgg += b * b;
                    sfg += a * b;
                    ++used;
                }
                if (2 * used < static_cast<i64>(few.size()) || used < 2) continue;
                const double k = static_cast<double>(used);
                const double vf = sff - sf * sf / k, vg = sgg - sg * sg / k;
                const double score = vf > 0 && vg > 0 ? (sfg - sf * sg / k) / std::sqrt(vf * vg) : -1.0;
                // Ties go to the smallest move, so that a flat score does not drift to a corner.
                const i64 moved = std::abs(dz) + std::abs(dy) + std::abs(dx);
                const i64 bestMoved =
                    std::abs(best[0] - start[0]) + std::abs(best[1] - start[1]) + std::abs(best[2] - start[2]);
                if (!found || score > bestScore || (score == bestScore && moved < bestMoved)) {
                    bestScore = score;
                    best[0] = sz;
                    best[1] = sy;
                    best[2] = sx;
                    found = true;
                }
            }
    return found;
}

struct Match {
    double ncc = 0.0, inside = 0.0;
    Vec6 b = Vec6::Zero();
    Mat6 h = Mat6::Zero();
    bool enough = false;  // half of the points inside the second scan, with contrast in both
};

// The warped second scan at every point: the correlation, and the Gauss-Newton
// right-hand side (and normal matrix over the points inside).
Match evaluate(const std::vector<Point>& points, const Scan& g, const double centre[3], const Settings& s,
               const Mat3& rot, const Vec3& t, std::vector<double>& gv, std::vector<std::uint8_t>& ok) {
    Match m;
    const std::size_t n = points.size();
    gv.assign(n, 0.0);
    ok.assign(n, 0);
    double sf = 0, sg = 0;
    i64 used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 q = rot * points[i].r + t;
        double v;
        if (!sample(g, centre[0] + q[0] / s.spacing[0], centre[1] + q[1] / s.spacing[1],
                    centre[2] + q[2] / s.spacing[2], v))
            continue;
        gv[i] = v;
        ok[i] = 1;
        sf += points[i].f;
        sg += v;
        ++used;
    }
    m.inside = n ? static_cast<double>(used) / static_cast<double>(n) : 0.0;
    if (used < 2 || 2 * used < static_cast<i64>(n)) return m;
    const double k = static_cast<double>(used), fm = sf / k, gm = sg / k;
    double vf = 0, vg = 0, cfg = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        const double a = points[i].f - fm, b = gv[i] - gm;
        vf += a * a;
        vg += b * b;
        cfg += a * b;
    }
    if (!(vf > 0 && vg > 0)) return m;
    m.ncc = cfg / std::sqrt(vf * vg);
    const double scale = std::sqrt(vf / vg);
    for (std::size_t i = 0; i < n; ++i) {
        if (!ok[i]) continue;
        const double e = (points[i].f - fm) - scale * (gv[i] - gm);
        m.b += points[i].sd * e;
        m.h.selfadjointView<Eigen::Lower>().rankUpdate(points[i].sd);
    }
    m.h = m.h.selfadjointView<Eigen::Lower>();
    m.enough = true;
    return m;
}

GrainResult trackGrain(const std::uint32_t* labels, const Scan& f, const Scan& g, const std::int64_t* box,
                       const double* start, const Settings& s, std::vector<Point>& points) {
    GrainResult out;
    const auto label = static_cast<std::uint32_t>(box[0]);
    const i64 lo[3] = {box[1], box[2], box[3]}, hi[3] = {box[4], box[5], box[6]};
    const double centre[3] = {start[0], start[1], start[2]};
    const i64 count = gatherPoints(labels, f, label, lo, hi, centre, s, points);
    if (count < s.minVoxels || points.size() < 7) {
        out.status = kTooSmall;
        return out;
    }
    double sf = 0, sff = 0;
    for (const Point& p : points) sf += p.f;
    const double fm = sf / static_cast<double>(points.size());
    for (const Point& p : points) sff += (p.f - fm) * (p.f - fm);
    if (!(sff > 0)) {
        out.status = kTextureless;
        return out;
    }
    const i64 guess[3] = {static_cast<i64>(std::llround(start[3])), static_cast<i64>(std::llround(start[4])),
                          static_cast<i64>(std::llround(start[5]))};
    // Whether the grain, moved by the guess and anywhere within the search,
    // could lie partly outside the second scan: a match that fails there is put
    // down to the grain leaving the field of view rather than to the method.
    bool leaving = false;
    {
        i64 low[3] = {g.nz, g.ny, g.nx}, high[3] = {-1, -1, -1};
        for (const Point& p : points) {
            const i64 c[3] = {p.z, p.y, p.x};
            for (int d = 0; d < 3; ++d) {
                low[d] = std::min(low[d], c[d]);
                high[d] = std::max(high[d], c[d]);
            }
        }
        const i64 n[3] = {g.nz, g.ny, g.nx};
        for (int d = 0; d < 3; ++d)
            leaving = leaving || low[d] + guess[d] - s.search < 1 || high[d] + guess[d] + s.search > n[d] - 3;
    }
    i64 best[3] = {guess[0], guess[1], guess[2]};
    if (!integerSearch(points, g, guess, s.search, best)) {
        out.status = kLeft;
        out.inside = 0.0;
        return out;
    }
    // How far the update moves the farthest point, in voxels, per unit of rotation.
    double reach = 0.0;
    for (const Point& p : points) {
        double r2 = 0;
        for (int d = 0; d < 3; ++d) r2 += (p.r[d] / s.spacing[d]) * (p.r[d] / s.spacing[d]);
        reach = std::max(reach, std::sqrt(r2));
    }
    const double minSpacing = std::min({s.spacing[0], s.spacing[1], s.spacing[2]});
    reach *= std::max({s.spacing[0], s.spacing[1], s.spacing[2]}) / minSpacing;

    Mat3 rot = Mat3::Identity();
    Vec3 t(static_cast<double>(best[0]) * s.spacing[0], static_cast<double>(best[1]) * s.spacing[1],
           static_cast<double>(best[2]) * s.spacing[2]);
    const Vec3 t0 = t;
    const double wander = static_cast<double>(s.search + 3);
    std::vector<double> gv;
    std::vector<std::uint8_t> ok;
    bool converged = false, textureless = false, left = false, lost = false;
    i64 it = 0;
    while (it < s.maxIterations) {
        ++it;
        const Match m = evaluate(points, g, centre, s, rot, t, gv, ok);
        if (!m.enough) {
            (m.inside * 2 < 1.0 ? left : textureless) = true;
            break;
        }
        const Eigen::LDLT<Mat6> solve(m.h);
        if (solve.info() != Eigen::Success || !solve.isPositive() ||
            solve.vectorD().minCoeff() <= 1e-12 * solve.vectorD().maxCoeff()) {
            textureless = true;
            break;
        }
        const Vec6 dp = -solve.solve(m.b);
        if (!dp.allFinite()) {
            textureless = true;
            break;
        }
        const Mat3 back = rotationOf(dp.tail<3>()).transpose();
        rot = rot * back;
        t = t - rot * dp.head<3>();
        double step = 0;
        for (int d = 0; d < 3; ++d) step = std::max(step, std::abs(dp[d]) / s.spacing[d]);
        step += dp.tail<3>().norm() * reach;
        double far = 0;
        for (int d = 0; d < 3; ++d) far = std::max(far, std::abs(t[d] - t0[d]) / s.spacing[d]);
        if (far > wander || Eigen::AngleAxisd(rot).angle() > 0.8) {
            lost = true;
            break;
        }
        if (step < s.tolerance) {
            converged = true;
            break;
        }
    }
    out.iterations = it;
    const Match last = evaluate(points, g, centre, s, rot, t, gv, ok);
    out.inside = last.inside;
    for (int d = 0; d < 3; ++d) out.shift[d] = t[d] / s.spacing[d];
    out.rotation = rot;
    out.ncc = last.enough ? last.ncc : std::numeric_limits<double>::quiet_NaN();
    const bool trusted = converged && !lost && last.enough && last.ncc >= s.minNcc;
    if (trusted)
        out.status = kConverged;
    else if (left || leaving || (!last.enough && last.inside * 2 < 1.0))
        out.status = kLeft;
    else if (textureless)
        out.status = kTextureless;
    else
        out.status = kNoConvergence;
    return out;
}

}  // namespace

py::array_t<double> grainMotion(In<std::uint32_t> labelsArg, In<float> firstArg, In<float> secondArg,
                                In<std::int64_t> boxesArg, In<double> startsArg, In<double> spacingArg, i64 margin,
                                i64 search, double tolerance, i64 maxIterations, i64 minVoxels, double minNcc,
                                In<std::int64_t> windowsArg) {
    const char* fn = "grainMotion";
    const frame::Arg aLabels{fn, 1, "label volume"}, aFirst{fn, 2, "first scan"}, aSecond{fn, 3, "second scan"},
        aBoxes{fn, 4, "boxes"}, aStarts{fn, 5, "starts"}, aSpacing{fn, 6, "spacing"};
    const auto labelsView = frame::input(labelsArg);
    const auto lab = frame::grid(aLabels, labelsView);
    const auto firstView = frame::input(firstArg), secondView = frame::input(secondArg);
    frame::sameGrid(aFirst, firstView, aLabels, lab);
    const auto boxes = frame::input(boxesArg);
    const auto starts = frame::input(startsArg);
    const auto spacingView = frame::input(spacingArg);
    if (boxes.ndim() != 2 || boxes.shape[1] != 7)
        frame::valueError(aBoxes, "must be an (n, 7) table (label, lowest z y x, highest z y x), got ",
                          frame::describe(boxes.keep));
    const i64 n = boxes.shape[0];
    if (starts.ndim() != 2 || starts.shape[0] != n || starts.shape[1] != 6)
        frame::valueError(aStarts, "must be an (", n, ", 6) table (centre z y x, shift z y x), got ",
                          frame::describe(starts.keep));
    if (spacingView.size != 3) frame::valueError(aSpacing, "must hold 3 sizes, got ", spacingView.size);
    Settings s{margin, search, maxIterations, minVoxels, tolerance, minNcc, {0, 0, 0}};
    for (int d = 0; d < 3; ++d) {
        s.spacing[d] = spacingView.data[d];
        if (!(s.spacing[d] > 0) || !std::isfinite(s.spacing[d]))
            frame::valueError(aSpacing, "must hold positive finite sizes, got ", s.spacing[d]);
    }
    if (margin < 0 || margin > 64) frame::valueError(fn, "margin must lie in 0 .. 64, got ", margin);
    if (search < 0 || search > 64) frame::valueError(fn, "search must lie in 0 .. 64, got ", search);
    if (maxIterations < 1) frame::valueError(fn, "maxIterations must be at least 1, got ", maxIterations);
    if (!(tolerance > 0)) frame::valueError(fn, "tolerance must be positive, got ", tolerance);
    // windows: the volume's shape, then the first voxel of the labels' (and the
    // first scan's) window, then that of the second scan's window.
    const auto windows = frame::input(windowsArg);
    if (windows.size != 9)
        frame::valueError(fn,
                          "windows must hold 9 numbers (volume shape, first window's origin, second window's "
                          "origin), got ",
                          windows.size);
    const i64 shape[3] = {windows.data[0], windows.data[1], windows.data[2]};
    const i64 o0[3] = {windows.data[3], windows.data[4], windows.data[5]};
    const i64 o1[3] = {windows.data[6], windows.data[7], windows.data[8]};
    const i64 w0[3] = {lab.nz, lab.ny, lab.nx};
    if (secondView.ndim() != 3) frame::valueError(aSecond, "must be 3-D, got ", frame::describe(secondView.keep));
    const i64 w1[3] = {secondView.shape[0], secondView.shape[1], secondView.shape[2]};
    for (int d = 0; d < 3; ++d)
        if (shape[d] < 1 || o0[d] < 0 || o1[d] < 0 || o0[d] > shape[d] - w0[d] || o1[d] > shape[d] - w1[d])
            frame::valueError(fn, "windows along axis ", d, ": the windows of ", w0[d], " and ", w1[d], " voxels from ",
                              o0[d], " and ", o1[d], " do not fit in a volume of ", shape[d]);
    for (i64 i = 0; i < n; ++i) {
        const std::int64_t* b = boxes.data + 7 * i;
        if (b[0] <= 0 || b[0] > 0xFFFFFFFFLL) frame::valueError(aBoxes, "row ", i, " holds label ", b[0]);
        for (int d = 0; d < 3; ++d) {
            if (b[1 + d] < 0 || b[1 + d] > b[4 + d] || b[4 + d] >= shape[d])
                frame::valueError(aBoxes, "row ", i, " holds a box outside the volume along axis ", d, ": ", b[1 + d],
                                  " .. ", b[4 + d], " (size ", shape[d], ")");
            // The grain's points and their gradients are read from the first window.
            const i64 low = std::max<i64>(b[1 + d] - margin - 1, 0),
                      high = std::min(b[4 + d] + margin + 1, shape[d] - 1);
            if (low < o0[d] || high >= o0[d] + w0[d])
                frame::valueError(aBoxes, "row ", i, " needs voxels ", low, " .. ", high, " along axis ", d,
                                  ", outside the first window ", o0[d], " .. ", o0[d] + w0[d] - 1);
        }
        for (int k = 0; k < 6; ++k)
            if (!std::isfinite(starts.data[6 * i + k]) || std::abs(starts.data[6 * i + k]) > 1e9)
                frame::valueError(aStarts, "row ", i, " holds ", starts.data[6 * i + k]);
    }
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(kOutColumns)});
    double* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        const Scan f{firstView.data,        shape[0], shape[1], shape[2], {o0[0], o0[1], o0[2]},
                     {w0[0], w0[1], w0[2]}, nullptr};
        const Scan whole{secondView.data,       shape[0], shape[1], shape[2], {o1[0], o1[1], o1[2]},
                         {w1[0], w1[1], w1[2]}, nullptr};
        const int threads = team::size(0, n);
#pragma omp parallel num_threads(threads)
        {
            std::vector<Point> points;
#pragma omp for schedule(dynamic, 1)
            for (i64 i = 0; i < n; ++i) {
                bool missed = false;
                Scan g = whole;
                g.missed = &missed;
                GrainResult r = trackGrain(lab.data, f, g, boxes.data + 7 * i, starts.data + 6 * i, s, points);
                if (missed) r.status = kWindow;
                double* row = o + kOutColumns * i;
                for (int d = 0; d < 3; ++d) row[d] = r.shift[d];
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b) row[3 + 3 * a + b] = r.rotation(a, b);
                row[12] = r.ncc;
                row[13] = static_cast<double>(r.iterations);
                row[14] = r.status;
                row[15] = r.inside;
            }
        }
    }
    return out;
}

}  // namespace chunks
