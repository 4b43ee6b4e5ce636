// computeCurvatures: signed mean curvature, Gaussian curvature and mixed
// (Voronoi) area at every vertex of a triangulated surface, by the cotangent
// formula and the angle deficit; a normal built from the face normals, each
// weighted by the reciprocal distance to the face's incentre, signs the mean
// curvature. Every vertex's accumulators are fed by its faces in ascending
// face order, which a single pass over the faces gives directly: O(F + V)
// time, O(V) scratch.
#include <cmath>
#include <vector>

#include "functions.hpp"

namespace gaugeworks {

using frame::i64;

namespace {

struct Vec {
    double x, y, z;
};

inline Vec sub(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec div(const Vec& a, double s) { return {a.x / s, a.y / s, a.z / s}; }
inline Vec neg(const Vec& a) { return {-a.x, -a.y, -a.z}; }
inline double dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(const Vec& a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
inline Vec cross(const Vec& a, const Vec& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// What a vertex gathers from its faces; the mixed area goes straight into
// the vertex's result row.
struct Gather {
    double theta = 0, hx = 0, hy = 0, hz = 0, mx = 0, my = 0, mz = 0;
};

// `faces` holds 3 vertex indices per face, all below `nv`; `vertices` 3
// coordinates per vertex; `out` receives (H, K, A) per vertex.
void curvaturesKernel(const std::uint32_t* faces, i64 nf, const double* vertices, i64 nv, double* out) {
    // The third angle and the angle deficit use pi to double precision. A
    // shortened constant leaves an error of about 5e-8 in an angle and 2e-4 in
    // a deficit, which, divided by vertex areas that shrink as a mesh is
    // refined, grows without bound.
    constexpr double pi = 3.14159265358979323846;
    const double obtuse = 1.57075;
    std::vector<Gather> g(nv);
    for (i64 v = 0; v < nv; ++v) out[3 * v] = out[3 * v + 1] = out[3 * v + 2] = 0.0;
    auto point = [&](std::uint32_t i) {
        const double* p = vertices + 3 * static_cast<i64>(i);
        return Vec{p[0], p[1], p[2]};
    };

    for (i64 f = 0; f < nf; ++f) {
        const std::uint32_t c[3] = {faces[3 * f], faces[3 * f + 1], faces[3 * f + 2]};
        const Vec P[3] = {point(c[0]), point(c[1]), point(c[2])};

        const Vec d01 = sub(P[0], P[1]), d02 = sub(P[0], P[2]);
        const Vec n = cross(d01, d02);
        const Vec unitNormal = div(n, norm(n));
        const Vec e0 = sub(P[1], P[0]), e1 = sub(P[2], P[1]), e2 = sub(P[0], P[2]);
        const double L0 = norm(e0), L1 = norm(e1), L2 = norm(e2);
        const double a0 = std::acos(dot(div(e0, L0), div(neg(e2), L2)));
        const double a1 = std::acos(dot(div(neg(e0), L0), div(e1, L1)));
        const double a2 = pi - a0 - a1;
        const double perimeter = L0 + L1 + L2;
        const Vec incentre{(L0 * P[2].x + L1 * P[0].x + L2 * P[1].x) / perimeter,
                           (L0 * P[2].y + L1 * P[0].y + L2 * P[1].y) / perimeter,
                           (L0 * P[2].z + L1 * P[0].z + L2 * P[1].z) / perimeter};
        const double area = 0.5 * norm(cross(e0, e1));
        const double alpha[3] = {a0, a1, a2};
        const double tan0 = std::tan(a0), tan1 = std::tan(a1), tan2 = std::tan(a2);
        const bool anyObtuse = a0 >= obtuse || a1 >= obtuse || a2 >= obtuse;

        for (int k = 0; k < 3; ++k) {
            if ((k >= 1 && c[k] == c[0]) || (k == 2 && c[2] == c[1])) continue;  // counted at its first corner
            const i64 v = c[k];
            Gather& s = g[v];
            double& A = out[3 * v + 2];

            s.theta += alpha[k];
            // Each edge at v over the tangent of the angle opposite it.
            const Vec& first = k == 0 ? e0 : k == 1 ? e1 : e2;
            const double firstTan = k == 0 ? tan2 : k == 1 ? tan0 : tan1;
            const Vec& second = k == 0 ? e2 : k == 1 ? e0 : e1;
            const double secondTan = k == 0 ? tan1 : k == 1 ? tan2 : tan0;
            s.hx = (first.x / firstTan - second.x / secondTan) + s.hx;
            s.hy = (first.y / firstTan - second.y / secondTan) + s.hy;
            s.hz = (first.z / firstTan - second.z / secondTan) + s.hz;

            if (alpha[k] >= obtuse) {
                A += 0.5 * area;
            } else if (anyObtuse) {
                A += 0.25 * area;
            } else {
                double voronoi;
                if (k == 0)
                    voronoi = L2 * L2 / tan1 + L0 * L0 / tan2;
                else if (k == 1)
                    voronoi = L1 * L1 / tan0 + L0 * L0 / tan2;
                else
                    voronoi = L1 * L1 / tan0 + L2 * L2 / tan1;
                A += 0.125 * voronoi;
            }

            const double w = 1.0 / norm(sub(incentre, P[k]));
            s.mx += unitNormal.x * w;
            s.my += unitNormal.y * w;
            s.mz += unitNormal.z * w;
        }
    }

    for (i64 v = 0; v < nv; ++v) {
        const Gather& s = g[v];
        const double A = out[3 * v + 2];
        out[3 * v + 1] = (2.0 * pi - s.theta) / A;
        const Vec Hv{s.hx * 0.25 / A, s.hy * 0.25 / A, s.hz * 0.25 / A};
        const Vec m{s.mx, s.my, s.mz};
        const Vec N = div(m, norm(m));
        const double H = norm(Hv);
        out[3 * v] = dot(Hv, N) < 0.0 ? -H : H;
    }
}

}  // namespace

MeshRows<double> computeCurvatures(MeshRows<std::uint32_t> faces, MeshRows<double> vertices) {
    const char* fn = "computeCurvatures";
    const frame::Arg aFaces{fn, 1, "face list"}, aVertices{fn, 2, "vertex list"};
    if (faces.firstShort >= 0)
        frame::valueError(aFaces, "must give three vertex indices per face, but row ", faces.firstShort, " holds ",
                          faces.shortLength);
    if (vertices.firstShort >= 0)
        frame::valueError(aVertices, "must give three coordinates per vertex, but row ", vertices.firstShort, " holds ",
                          vertices.shortLength);
    const i64 nf = faces.rows, nv = vertices.rows;
    for (i64 i = 0; i < 3 * nf; ++i)
        if (faces.flat[i] >= static_cast<std::uint64_t>(nv))
            frame::valueError(aFaces, "names vertex ", faces.flat[i], " in face ", i / 3, ", but the vertex list has ",
                              nv, " rows");

    MeshRows<double> result;
    result.rows = nv;
    result.flat.resize(3 * nv);
    curvaturesKernel(faces.flat.data(), nf, vertices.flat.data(), nv, result.flat.data());
    return result;
}

}  // namespace gaugeworks
