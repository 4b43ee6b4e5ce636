// One instruction set's build of the correlation kernel. correlationFunction.cpp
// includes this file once per instruction set, each time in a namespace of its
// own and under that instruction set's target options; hence no include guard.
//
// Lanes: 16 centres at a time on every instruction set, held in one, two or
// four registers (or sixteen scalars) as the vector width allows. Each product
// is formed in single precision and widened to double into lane i mod 16 of
// the offset's accumulator; the 16 lanes are then added in lane order. The
// order of every double sum is therefore the same on every path, and so are
// the bits. G offsets share each load of the centres (as many as the
// registers hold; G changes no sum).

constexpr int kLanes = 16;

#if defined(GAUGE_LANES_AVX512)
struct Lanes {
    static constexpr int G = 8;
    struct V {
        __m512 r;
    };
    struct A {
        __m512d lo, hi;
    };
    static inline void zero(A& a) { a.lo = a.hi = _mm512_setzero_pd(); }
    static inline V load(const float* p) { return V{_mm512_loadu_ps(p)}; }
    static inline V load(const float* p, i64 n) {  // n < 16 floats, the rest 0
        return V{_mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << n) - 1u), p)};
    }
    static inline void madd(const V& c, const V& q, A& a) {
        const __m512 p = _mm512_mul_ps(c.r, q.r);
        a.lo = _mm512_add_pd(a.lo, _mm512_cvtps_pd(_mm512_castps512_ps256(p)));
        a.hi = _mm512_add_pd(a.hi, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1))));
    }
    static inline void store(const A& a, double* x) {
        _mm512_storeu_pd(x, a.lo);
        _mm512_storeu_pd(x + 8, a.hi);
    }
};
#elif defined(GAUGE_LANES_AVX2)
struct Lanes {
    static constexpr int G = 2;
    struct V {
        __m256 r[2];
    };
    struct A {
        __m256d d[4];
    };
    static inline void zero(A& a) {
        for (__m256d& d : a.d) d = _mm256_setzero_pd();
    }
    static inline V load(const float* p) { return V{{_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}}; }
    static inline V load(const float* p, i64 n) {  // n < 16 floats, the rest 0
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i m0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lane);
        const __m256i m1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n) - 8), lane);
        return V{{_mm256_maskload_ps(p, m0), _mm256_maskload_ps(p + 8, m1)}};
    }
    static inline void madd(const V& c, const V& q, A& a) {
        for (int k = 0; k < 2; ++k) {
            const __m256 p = _mm256_mul_ps(c.r[k], q.r[k]);
            a.d[2 * k] = _mm256_add_pd(a.d[2 * k], _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
            a.d[2 * k + 1] = _mm256_add_pd(a.d[2 * k + 1], _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
        }
    }
    static inline void store(const A& a, double* x) {
        for (int k = 0; k < 4; ++k) _mm256_storeu_pd(x + 4 * k, a.d[k]);
    }
};
#elif defined(__SSE2__)
struct Lanes {
    static constexpr int G = 1;
    struct V {
        __m128 r[4];
    };
    struct A {
        __m128d d[8];
    };
    static inline void zero(A& a) {
        for (__m128d& d : a.d) d = _mm_setzero_pd();
    }
    static inline V load(const float* p) {
        return V{{_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12)}};
    }
    static inline V load(const float* p, i64 n) {  // n < 16 floats, the rest 0
        alignas(16) float x[kLanes] = {};
        std::memcpy(x, p, sizeof(float) * static_cast<std::size_t>(n));
        return load(x);
    }
    static inline void madd(const V& c, const V& q, A& a) {
        for (int k = 0; k < 4; ++k) {
            const __m128 p = _mm_mul_ps(c.r[k], q.r[k]);
            a.d[2 * k] = _mm_add_pd(a.d[2 * k], _mm_cvtps_pd(p));
            a.d[2 * k + 1] = _mm_add_pd(a.d[2 * k + 1], _mm_cvtps_pd(_mm_movehl_ps(p, p)));
        }
    }
    static inline void store(const A& a, double* x) {
        for (int k = 0; k < 8; ++k) _mm_storeu_pd(x + 2 * k, a.d[k]);
    }
};
#else
struct Lanes {
    static constexpr int G = 1;
    struct V {
        float r[kLanes];
    };
    struct A {
        double d[kLanes];
    };
    static inline void zero(A& a) {
        for (double& d : a.d) d = 0.0;
    }
    static inline V load(const float* p) {
        V v;
        std::memcpy(v.r, p, sizeof v.r);
        return v;
    }
    static inline V load(const float* p, i64 n) {
        V v{};
        std::memcpy(v.r, p, sizeof(float) * static_cast<std::size_t>(n));
        return v;
    }
    static inline void madd(const V& c, const V& q, A& a) {
        for (int l = 0; l < kLanes; ++l) a.d[l] += static_cast<double>(c.r[l] * q.r[l]);
    }
    static inline void store(const A& a, double* x) { std::memcpy(x, a.d, sizeof a.d); }
};
#endif

// sums[j] = sum over the tile's rows r and centres i < m of
// double(c[r][i] * q[r][j][i]), for g offsets j at once: centre i goes to lane
// i mod 16, the last m mod 16 centres of a row through a load that fills the
// missing lanes with 0 (they add +0.0, the same on every path), and the lanes
// are summed in order.
template <int g>
inline void dotGroup(const float* const* c, const float* const (*q)[8], int rows, i64 m, double* sums) {
    typename Lanes::A acc[g];
    for (int j = 0; j < g; ++j) Lanes::zero(acc[j]);
    const i64 full = m - m % kLanes;
    for (int r = 0; r < rows; ++r) {
        const float* cr = c[r];
        for (i64 i = 0; i < full; i += kLanes) {
            const typename Lanes::V cv = Lanes::load(cr + i);
            for (int j = 0; j < g; ++j) Lanes::madd(cv, Lanes::load(q[r][j] + i), acc[j]);
        }
        if (full == m) continue;
        const typename Lanes::V cv = Lanes::load(cr + full, m - full);
        for (int j = 0; j < g; ++j) Lanes::madd(cv, Lanes::load(q[r][j] + full, m - full), acc[j]);
    }
    for (int j = 0; j < g; ++j) {
        double x[kLanes];
        Lanes::store(acc[j], x);
        double s = 0.0;
        for (double e : x) s += e;
        sums[j] = s;
    }
}

// Adds the products of centre planes [qa, qb) to `acc` (one double per entry of D).
void planes(const Volume& v, const Plan& p, const Centres& ct, i64 qa, i64 qb, PlaneScratch& scratch, double* acc) {
    constexpr int G = Lanes::G;
    const i64 s = ct.step, m = ct.nxc, nx = v.nx;
    const int tileRows = tileRowsFor(nx);
    std::vector<float>& centres = scratch.centres;
    std::vector<float>& split = scratch.split;
    const std::vector<i64>& phaseStart = scratch.phaseStart;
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
            i64 splitPlane = p.rz + 1;             // none yet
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
