// checkPointInsideTetrahedron: the sign test of the four barycentric weights,
// each a 4x4 determinant in single precision, expanded along the first two
// columns over the six row pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3),
// summed in that order. The fourth column is all ones, so each minor of the
// last two columns is a plain difference (c * 1 - c' * 1 rounds the same).
//
// Both forms evaluate these operations through one template: what involves
// no point is formed once per tetrahedron, what involves only (z, y) once per
// row, and the rest for one x (the single point) or four x at a time in
// vector lanes (the box), each lane rounding exactly as the full expansion.
#include "checkPointInsideTetrahedron.hpp"

namespace regionworks {

namespace {

struct Row {
    float c0, c1, c2;
};

inline float minor01(const Row& a, const Row& b) { return a.c0 * b.c1 - b.c0 * a.c1; }
inline float minor23(const Row& a, const Row& b) { return a.c2 - b.c2; }

inline float det4(const Row& r0, const Row& r1, const Row& r2, const Row& r3) {
    float d = minor01(r0, r1) * minor23(r2, r3);
    d = d - minor01(r0, r2) * minor23(r1, r3);
    d = d + minor01(r0, r3) * minor23(r1, r2);
    d = d + minor01(r1, r2) * minor23(r0, r3);
    d = d - minor01(r1, r3) * minor23(r0, r2);
    d = d + minor01(r2, r3) * minor23(r0, r1);
    return d;
}

inline int sign(float v) { return (v > 0.0f) - (v < 0.0f); }  // NaN: 0

// Outside when the weight's sign differs from s0 and the weight is not 0.
inline bool outside(float d, int s0) { return sign(d) != s0 && d != 0.0f; }

inline Row nodeRow(const TetMatrix& t, int r) { return Row{t(r, 0), t(r, 1), t(r, 2)}; }

typedef float f4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));

// The four weights at the points (p0, p1, x) of a row, written term by term:
// a term whose first-column minor holds the point is constant along the row
// (t..), one whose last-column minor holds it varies with x (m.. times a
// difference with x).
struct RowTerms {
    float c0;                   // D0: t01 - t02 + t03, then + m12 (x - a3) - m13 (x - a2) + m23 (x - a1)
    float t1_01, t1_12, t1_13;  // D1: t01 - m02 (x - a3) + m03 (x - a2) + t12 - t13 + m23 (a0 - x)
    float t2_02, t2_12, t2_23;  // D2: m01 (x - a3) - t02 + m03 (a1 - x) + t12 - m13 (a0 - x) + t23
    float t3_03, t3_13, t3_23;  // D3: m01 (a2 - x) - m02 (a1 - x) + t03 + m12 (a0 - x) - t13 + t23
};

struct TetTerms {
    Row r0, r1, r2, r3;
    float m01, m02, m03, m12, m13, m23;  // minors of the first two columns between nodes
    int s0;
};

TetTerms tetTerms(const TetMatrix& tet) {
    TetTerms t;
    t.r0 = nodeRow(tet, 0);
    t.r1 = nodeRow(tet, 1);
    t.r2 = nodeRow(tet, 2);
    t.r3 = nodeRow(tet, 3);
    t.m01 = minor01(t.r0, t.r1);
    t.m02 = minor01(t.r0, t.r2);
    t.m03 = minor01(t.r0, t.r3);
    t.m12 = minor01(t.r1, t.r2);
    t.m13 = minor01(t.r1, t.r3);
    t.m23 = minor01(t.r2, t.r3);
    t.s0 = sign(det4(t.r0, t.r1, t.r2, t.r3));
    return t;
}

RowTerms rowTerms(const TetTerms& t, float p0, float p1) {
    const Row p{p0, p1, 0.0f};  // its last coordinate is never read here
    const Row &r0 = t.r0, &r1 = t.r1, &r2 = t.r2, &r3 = t.r3;
    RowTerms r;
    r.c0 = (minor01(p, r1) * minor23(r2, r3) - minor01(p, r2) * minor23(r1, r3)) + minor01(p, r3) * minor23(r1, r2);
    r.t1_01 = minor01(r0, p) * minor23(r2, r3);
    r.t1_12 = minor01(p, r2) * minor23(r0, r3);
    r.t1_13 = minor01(p, r3) * minor23(r0, r2);
    r.t2_02 = minor01(r0, p) * minor23(r1, r3);
    r.t2_12 = minor01(r1, p) * minor23(r0, r3);
    r.t2_23 = minor01(p, r3) * minor23(r0, r1);
    r.t3_03 = minor01(r0, p) * minor23(r1, r2);
    r.t3_13 = minor01(r1, p) * minor23(r0, r2);
    r.t3_23 = minor01(r2, p) * minor23(r0, r1);
    return r;
}

// The four weights at the points (p0, p1, x) of a row, for one x (V = float)
// or four (V = f4): the same operations in the same order either way.
template <class V>
struct Weights {
    V d0, d1, d2, d3;
};

template <class V>
inline Weights<V> weights(const TetTerms& t, const RowTerms& r, V px) {
    const float a0 = t.r0.c2, a1 = t.r1.c2, a2 = t.r2.c2, a3 = t.r3.c2;
    Weights<V> w;
    w.d0 = r.c0 + t.m12 * (px - a3);
    w.d0 = w.d0 - t.m13 * (px - a2);
    w.d0 = w.d0 + t.m23 * (px - a1);
    w.d1 = r.t1_01 - t.m02 * (px - a3);
    w.d1 = w.d1 + t.m03 * (px - a2);
    w.d1 = w.d1 + r.t1_12;
    w.d1 = w.d1 - r.t1_13;
    w.d1 = w.d1 + t.m23 * (a0 - px);
    w.d2 = t.m01 * (px - a3) - r.t2_02;
    w.d2 = w.d2 + t.m03 * (a1 - px);
    w.d2 = w.d2 + r.t2_12;
    w.d2 = w.d2 - t.m13 * (a0 - px);
    w.d2 = w.d2 + r.t2_23;
    w.d3 = t.m01 * (a2 - px) - t.m02 * (a1 - px);
    w.d3 = w.d3 + r.t3_03;
    w.d3 = w.d3 + t.m12 * (a0 - px);
    w.d3 = w.d3 - r.t3_13;
    w.d3 = w.d3 + r.t3_23;
    return w;
}

// Lanes that are outside (all bits set) for four points of a row; S0 is the
// sign of D0. Lane for lane the decision of outside() below.
template <int S0>
inline i4 outsideLanes(const TetTerms& t, const RowTerms& r, f4 px) {
    const Weights<f4> w = weights(t, r, px);
    if constexpr (S0 > 0)  // a weight below zero (or not a number) is outside
        return ~(w.d0 >= 0.0f) | ~(w.d1 >= 0.0f) | ~(w.d2 >= 0.0f) | ~(w.d3 >= 0.0f);
    else if constexpr (S0 < 0)
        return ~(w.d0 <= 0.0f) | ~(w.d1 <= 0.0f) | ~(w.d2 <= 0.0f) | ~(w.d3 <= 0.0f);
    else  // flat: only weights that are all exactly 0 (or not a number)
        return (w.d0 > 0.0f) | (w.d0 < 0.0f) | (w.d1 > 0.0f) | (w.d1 < 0.0f) | (w.d2 > 0.0f) | (w.d2 < 0.0f) |
               (w.d3 > 0.0f) | (w.d3 < 0.0f);
}

template <int S0>
void box(const TetTerms& t, std::int32_t z0, std::int32_t z1, std::int32_t y0, std::int32_t y1, std::int32_t x0,
         std::int32_t x1, std::uint8_t* inside) {
    const std::int64_t n = std::int64_t{x1} - x0 + 1;
    const i4 lane = {0, 1, 2, 3};
    const i4 none = {0, 0, 0, 0};
    for (std::int32_t z = z0; z <= z1; ++z)
        for (std::int32_t y = y0; y <= y1; ++y, inside += n) {
            const RowTerms r = rowTerms(t, static_cast<float>(z), static_cast<float>(y));
            std::int64_t i = 0;
            for (; i + 4 <= n; i += 4) {
                const f4 px = __builtin_convertvector(static_cast<std::int32_t>(x0 + i) + lane, f4);
                const i4 out = outsideLanes<S0>(t, r, px);
                for (int l = 0; l < 4; ++l) inside[i + l] = out[l] == 0;
            }
            if (i < n) {
                // The last group runs past x1: those lanes test x1 again and are
                // dropped. Counting back from x1 keeps every x within 32 bits.
                const i4 back = static_cast<std::int32_t>(n - 1 - i) - lane;
                const f4 px = __builtin_convertvector(x1 - (back > none ? back : none), f4);
                const i4 out = outsideLanes<S0>(t, r, px);
                for (std::int64_t l = 0; i + l < n; ++l) inside[i + l] = out[l] == 0;
            }
        }
}

}  // namespace

// One point through the very code the box form runs for each lane, so the two
// cannot disagree.
bool checkPointInsideTetrahedron(float p0, float p1, float p2, TetMatrix tet) {
    const TetTerms t = tetTerms(tet);
    const Weights<float> w = weights(t, rowTerms(t, p0, p1), p2);
    return !(outside(w.d0, t.s0) || outside(w.d1, t.s0) || outside(w.d2, t.s0) || outside(w.d3, t.s0));
}

void checkBoxInsideTetrahedron(const TetMatrix& tet, std::int32_t z0, std::int32_t z1, std::int32_t y0, std::int32_t y1,
                               std::int32_t x0, std::int32_t x1, std::uint8_t* inside) {
    const TetTerms t = tetTerms(tet);
    if (t.s0 > 0)
        box<1>(t, z0, z1, y0, y1, x0, x1, inside);
    else if (t.s0 < 0)
        box<-1>(t, z0, z1, y0, y1, x0, x1, inside);
    else
        box<0>(t, z0, z1, y0, y1, x0, x1, inside);
}

}  // namespace regionworks
