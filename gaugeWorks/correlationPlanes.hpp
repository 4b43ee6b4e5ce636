// One instruction set's build of the correlation kernel. correlationFunction.cpp
// includes this file once per instruction set, each time in a namespace of its
// own and under that instruction set's target options; hence no include guard.
//
// Lanes: W centres at a time. A product vector of W floats widens into two
// vectors of W/2 doubles, each lane its own running sum; G offsets share each
// load of the centres.

#if defined(GAUGE_LANES_AVX512)
struct Lanes {
    static constexpr int W = 16, G = 8;
    using V = __m512;
    using A = __m512d;
    static inline A zero() { return _mm512_setzero_pd(); }
    static constexpr bool kMasked = true;
    using Mask = __mmask16;
    static inline Mask first(i64 n) { return static_cast<Mask>((1u << n) - 1u); }
    static inline V load(const float* p) { return _mm512_loadu_ps(p); }
    static inline V load(const float* p, Mask k) { return _mm512_maskz_loadu_ps(k, p); }
    static inline void madd(V c, V q, A& lo, A& hi) {
        const V p = _mm512_mul_ps(c, q);
        lo = _mm512_add_pd(lo, _mm512_cvtps_pd(_mm512_castps512_ps256(p)));
        hi = _mm512_add_pd(hi, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1))));
    }
    static inline double sum(A lo, A hi) {
        alignas(64) double x[16];
        _mm512_store_pd(x, lo);
        _mm512_store_pd(x + 8, hi);
        double s = 0.0;
        for (double e : x) s += e;
        return s;
    }
};
#elif defined(GAUGE_LANES_AVX2)
struct Lanes {
    static constexpr int W = 8, G = 4;
    using V = __m256;
    using A = __m256d;
    static inline A zero() { return _mm256_setzero_pd(); }
    static constexpr bool kMasked = true;
    using Mask = __m256i;
    static inline Mask first(i64 n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static inline V load(const float* p) { return _mm256_loadu_ps(p); }
    static inline V load(const float* p, Mask k) { return _mm256_maskload_ps(p, k); }
    static inline void madd(V c, V q, A& lo, A& hi) {
        const V p = _mm256_mul_ps(c, q);
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
    }
    static inline double sum(A lo, A hi) {
        alignas(32) double x[8];
        _mm256_store_pd(x, lo);
        _mm256_store_pd(x + 4, hi);
        double s = 0.0;
        for (double e : x) s += e;
        return s;
    }
};
#elif defined(__SSE2__)
struct Lanes {
    static constexpr int W = 4, G = 4;
    using V = __m128;
    using A = __m128d;
    static inline A zero() { return _mm_setzero_pd(); }
    static constexpr bool kMasked = false;
    using Mask = int;
    static inline Mask first(i64) { return 0; }
    static inline V load(const float* p) { return _mm_loadu_ps(p); }
    static inline V load(const float* p, Mask) { return _mm_loadu_ps(p); }
    static inline void madd(V c, V q, A& lo, A& hi) {
        const V p = _mm_mul_ps(c, q);
        lo = _mm_add_pd(lo, _mm_cvtps_pd(p));
        hi = _mm_add_pd(hi, _mm_cvtps_pd(_mm_movehl_ps(p, p)));
    }
    static inline double sum(A lo, A hi) {
        alignas(16) double x[4];
        _mm_store_pd(x, lo);
        _mm_store_pd(x + 2, hi);
        return ((x[0] + x[1]) + x[2]) + x[3];
    }
};
#else
struct Lanes {
    static constexpr int W = 1, G = 4;
    using V = float;
    using A = double;
    static inline A zero() { return 0.0; }
    static constexpr bool kMasked = false;
    using Mask = int;
    static inline Mask first(i64) { return 0; }
    static inline V load(const float* p) { return *p; }
    static inline V load(const float* p, Mask) { return *p; }
    static inline void madd(V c, V q, A& lo, A&) { lo += static_cast<double>(c * q); }
    static inline double sum(A lo, A hi) { return lo + hi; }
};
#endif

// sums[j] = sum over the tile's rows r and centres i < m of
// double(c[r][i] * q[r][j][i]), for g offsets j at once. The last W - 1 or
// fewer centres of a row go through masked loads where the instruction set
// has them (masked-off lanes add +0.0), else one at a time.
template <int g>
inline void dotGroup(const float* const* c, const float* const (*q)[8], int rows, i64 m, double* sums) {
    typename Lanes::A lo[g], hi[g];
    double tail[g];
    for (int j = 0; j < g; ++j) {
        lo[j] = Lanes::zero();
        hi[j] = Lanes::zero();
        tail[j] = 0.0;
    }
    const i64 full = m - m % Lanes::W;
    const typename Lanes::Mask rest = Lanes::first(m - full);
    for (int r = 0; r < rows; ++r) {
        const float* cr = c[r];
        for (i64 i = 0; i < full; i += Lanes::W) {
            const typename Lanes::V cv = Lanes::load(cr + i);
            for (int j = 0; j < g; ++j) Lanes::madd(cv, Lanes::load(q[r][j] + i), lo[j], hi[j]);
        }
        if (full == m) continue;
        if (Lanes::kMasked) {
            const typename Lanes::V cv = Lanes::load(cr + full, rest);
            for (int j = 0; j < g; ++j) Lanes::madd(cv, Lanes::load(q[r][j] + full, rest), lo[j], hi[j]);
        } else {
            for (i64 i = full; i < m; ++i)
                for (int j = 0; j < g; ++j) tail[j] += static_cast<double>(cr[i] * q[r][j][i]);
        }
    }
    for (int j = 0; j < g; ++j) sums[j] = Lanes::sum(lo[j], hi[j]) + tail[j];
}

// Adds the products of centre planes [qa, qb) to `acc` (one double per entry of D).
void planes(const Volume& v, const Plan& p, const Centres& ct, i64 qa, i64 qb, double* acc) {
    constexpr int G = Lanes::G;
    const i64 s = ct.step, m = ct.nxc, nx = v.nx;
    const int tileRows = static_cast<int>(std::clamp<i64>(4096 / std::max<i64>(nx, 1), 1, kTileRows));
    // For steps above 1 the centres of a tile are packed, and the rows that the
    // tile reaches in a neighbour plane are copied once per plane with each row
    // split into its phases (row[h], row[h + s], ... for h = 0 .. s-1, one after
    // another): the neighbours of the centres at any dx are then contiguous.
    const i64 span = (tileRows - 1) * s + 2 * p.ry + 1;  // rows a tile reaches in one plane
    std::vector<float> centres, split;
    std::vector<i64> phaseStart;
    if (s > 1) {
        centres.resize(tileRows * m);
        split.resize(span * nx);
        for (i64 h = 0, at = 0; h < s; ++h) {
            phaseStart.push_back(at);
            at += h < nx ? (nx - h + s - 1) / s : 0;
        }
    }
    const float* c[kTileRows];
    const float* q[kTileRows][8];
    double sums[8];

    for (i64 qz = qa; qz < qb; ++qz) {
        const i64 z = p.rz + qz * s;
        for (i64 ty = 0; ty < ct.nyc; ty += tileRows) {
            const int rows = static_cast<int>(std::min<i64>(tileRows, ct.nyc - ty));
            const i64 yFirst = ty * s;  // the first row the tile reaches
            for (int r = 0; r < rows; ++r) {
                const float* row = v.f + (z * v.ny + yFirst + p.ry + r * s) * nx + p.rx;
                if (s == 1) {
                    c[r] = row;
                } else {
                    float* packed = centres.data() + r * m;
                    for (i64 i = 0; i < m; ++i) packed[i] = row[i * s];
                    c[r] = packed;
                }
            }
            i64 splitPlane = p.rz + 1;  // none yet
            for (const OffsetRun& run : p.runs) {  // in ascending dz
                if (s > 1 && run.dz != splitPlane) {
                    splitPlane = run.dz;
                    const i64 reach = (rows - 1) * s + 2 * p.ry + 1;
                    for (i64 y = 0; y < reach; ++y) {
                        const float* row = v.f + ((z + run.dz) * v.ny + yFirst + y) * nx;
                        float* out = split.data() + y * nx;
                        for (i64 h = 0; h < s; ++h)
                            for (i64 x = h; x < nx; x += s) *out++ = row[x];
                    }
                }
                i64 j0 = 0;
                auto group = [&](auto width) {
                    constexpr int g = decltype(width)::value;
                    for (int r = 0; r < rows; ++r) {
                        const i64 y = p.ry + r * s + run.dy;  // counted from yFirst
                        for (int j = 0; j < g; ++j) {
                            const i64 base = p.rx + run.dx0 + j0 + j;  // neighbour of centre i: row[base + i * s]
                            q[r][j] = s == 1 ? v.f + ((z + run.dz) * v.ny + yFirst + y) * nx + base
                                             : split.data() + y * nx + phaseStart[base % s] + base / s;
                        }
                    }
                    dotGroup<g>(c, q, rows, m, sums);
                    for (int j = 0; j < g; ++j) acc[p.lengthIndex[run.first + j0 + j]] += sums[j];
                    j0 += g;
                };
                while (run.ndx - j0 >= G) group(std::integral_constant<int, G>{});
                if (G > 4 && run.ndx - j0 >= 4) group(std::integral_constant<int, (G > 4 ? 4 : 1)>{});
                if (run.ndx - j0 >= 2) group(std::integral_constant<int, 2>{});
                if (run.ndx - j0 >= 1) group(std::integral_constant<int, 1>{});
            }
        }
    }
}
