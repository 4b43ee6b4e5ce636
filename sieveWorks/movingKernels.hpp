// The moving-window kernel behind average and variance, over pointers and
// sizes only, so that every module that filters (the public one and the
// chunked path) runs the very same code and gets the very same bits.
//
// At every interior voxel: the float32 sum of w * x over the window in window
// order (dz, then dy, then dx fastest), divided by the float32 sum of the
// weights in C order (average), or the one-pass second moment about it
// (variance). Cost: interior voxels x kernel size multiplications and
// additions (twice as many for the variance).
//
// Speed comes from computing many x positions at once, one SIMD lane per
// output voxel: each lane still adds its own terms one by one in window order,
// so the results are those of the plain scalar loop, bit for bit, whatever the
// vector width.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "simd.hpp"

namespace sieveworks {
namespace moving {

using i64 = std::int64_t;

typedef float f4 __attribute__((vector_size(16)));
typedef float f8 __attribute__((vector_size(32)));
typedef float f16 __attribute__((vector_size(64)));

// The next narrower lane type, for rows too short for a full vector.
template <class V>
struct Narrower;
template <>
struct Narrower<f16> {
    using type = f8;
};
template <>
struct Narrower<f8> {
    using type = f4;
};
template <>
struct Narrower<f4> {
    using type = float;
};

template <class V>
constexpr i64 lanes = static_cast<i64>(sizeof(V) / sizeof(float));

struct Window {
    const float* in;  // input volume (nz, ny, nx), never the output's memory
    i64 nz, ny, nx;
    const float* w;  // kernel (kz, ky, kx), odd extents
    i64 kz, ky, kx;
    float sum;  // float32 sum of the weights in C order
    float* out;
};

// NV vectors of output voxels on row (z, y): vector v < NV-1 holds voxels
// x0 + v*L .. x0 + v*L + L-1, the last one xl .. xl + L-1 (xl may overlap
// its neighbour, to end a row exactly). Lane by lane, every weight is applied
// before the next one, in window order.
template <class V, int NV, bool Var>
[[gnu::always_inline]] inline void block(const Window& k, i64 z, i64 y, i64 x0, i64 xl) {
    constexpr i64 L = lanes<V>;
    V s1[NV], s2[NV];
    for (int v = 0; v < NV; ++v) s1[v] = s2[v] = V{};
    const float* w = k.w;
    const i64 hz = k.kz / 2, hy = k.ky / 2, hx = k.kx / 2;
    for (i64 a = 0; a < k.kz; ++a)
        for (i64 b = 0; b < k.ky; ++b) {
            const float* row = k.in + ((z - hz + a) * k.ny + (y - hy + b)) * k.nx - hx;
            const float* first = row + x0;
            const float* last = row + xl;
            for (i64 c = 0; c < k.kx; ++c) {
                const float wc = *w++;
                for (int v = 0; v < NV; ++v) {
                    V x;
                    std::memcpy(&x, v + 1 < NV ? first + c + v * L : last + c, sizeof x);
                    const V p = x * wc;
                    s1[v] += p;
                    if constexpr (Var) s2[v] += p * p;
                }
            }
        }
    float* o = k.out + (z * k.ny + y) * k.nx;
    for (int v = 0; v < NV; ++v) {
        V r;
        if constexpr (Var)
            r = (s2[v] - (s1[v] * s1[v]) / k.sum) / k.sum;
        else
            r = s1[v] / k.sum;
        std::memcpy(v + 1 < NV ? o + x0 + v * L : o + xl, &r, sizeof r);
    }
}

// block<V, nv, Var> for a count nv known only at run time (1 <= nv <= NV).
template <class V, bool Var, int... N>
[[gnu::always_inline]] inline void blockOf(int nv, const Window& k, i64 z, i64 y, i64 x0, i64 xl,
                                           std::integer_sequence<int, N...>) {
    ((nv == N + 1 ? block<V, N + 1, Var>(k, z, y, x0, xl) : void()), ...);
}

// The interior of row (z, y), cut into blocks of at most NV vectors of nearly
// equal size, so that every block keeps several independent sums in flight.
// The row's last vector ends exactly at the row's end; where it overlaps the
// vector before, those voxels are written twice with the same values.
template <class V, int NV, bool Var>
[[gnu::always_inline]] inline void row(const Window& k, i64 z, i64 y) {
    constexpr i64 L = lanes<V>;
    const i64 x0 = k.kx / 2, x1 = k.nx - k.kx / 2;
    if (x1 - x0 < L) {
        if constexpr (L > 1) row<typename Narrower<V>::type, NV, Var>(k, z, y);
        return;
    }
    const i64 vectors = (x1 - x0 + L - 1) / L, blocks = (vectors + NV - 1) / NV;
    i64 x = x0;
    for (i64 b = 0; b < blocks; ++b) {
        const i64 nv = vectors / blocks + (b < vectors % blocks ? 1 : 0);
        const i64 xl = b + 1 < blocks ? x + (nv - 1) * L : x1 - L;
        blockOf<V, Var>(static_cast<int>(nv), k, z, y, x, xl, std::make_integer_sequence<int, NV>{});
        x += nv * L;
    }
}

template <class V, int NV, bool Var>
[[gnu::always_inline]] inline void interiorOf(const Window& k) {
    for (i64 z = k.kz / 2; z < k.nz - k.kz / 2; ++z)
        for (i64 y = k.ky / 2; y < k.ny - k.ky / 2; ++y) row<V, NV, Var>(k, z, y);
}

// One build per instruction set, picked at run time: the library must run on
// any x86-64, and wider vectors only change how many voxels go at once.
// The block widths keep all accumulators in registers.
template <bool Var>
inline void interior128(const Window& k) {
    interiorOf<f4, Var ? 4 : 8, Var>(k);
}
#if defined(__x86_64__)
template <bool Var>
__attribute__((target("avx512f"))) inline void interior512(const Window& k) {
    interiorOf<f16, 8, Var>(k);
}
template <bool Var>
__attribute__((target("avx2"))) inline void interior256(const Window& k) {
    interiorOf<f8, Var ? 4 : 8, Var>(k);
}
#endif

// Whether no voxel of an (n[0], n[1], n[2]) volume has its whole window,
// of odd extents e, inside the volume: then there is nothing to write.
inline bool interiorEmpty(const i64 n[3], const i64 e[3]) {
    return n[0] <= 2 * (e[0] / 2) || n[1] <= 2 * (e[1] / 2) || n[2] <= 2 * (e[2] / 2);
}

// Writes the interior of `out` (nz, ny, nx): the voxels whose window lies
// inside the volume, if any. The caller guarantees odd kernel extents and
// `out` sharing no memory with `in` or `w`. Voxels outside the interior are
// not touched.
template <bool Var>
void filter(const float* in, i64 nz, i64 ny, i64 nx, const float* w, i64 kz, i64 ky, i64 kx, float* out,
            simd::Level level) {
    const i64 n[3] = {nz, ny, nx}, e[3] = {kz, ky, kx};
    if (interiorEmpty(n, e)) return;
    float sum = 0.0f;
    for (i64 c = 0, n = kz * ky * kx; c < n; ++c) sum += w[c];
    const Window k{in, nz, ny, nx, w, kz, ky, kx, sum, out};
#if defined(__x86_64__)
    if (level == simd::Level::avx512) return interior512<Var>(k);
    if (level == simd::Level::avx2) return interior256<Var>(k);
#endif
    (void)level;
    interior128<Var>(k);
}

}  // namespace moving
}  // namespace sieveworks
