// Which instruction set a kernel runs with. The library is built without
// machine-specific flags, so kernels that pay off with wide vectors are
// compiled once per instruction set and one is picked at run time: the widest
// the processor supports, unless the environment variable VOXELWORKS_SIMD
// ("sse2", "avx2" or "avx512") caps it. Every path gives the same bits, so the
// cap exists to test and time the narrower paths on a wide machine.
//
// Plain C++ (no Python types): a module that runs kernels without the
// interpreter lock reads the level once, while it holds the lock, and passes
// it down.
#pragma once

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace simd {

enum class Level { sse2 = 0, avx2 = 1, avx512 = 2 };

inline const char* name(Level l) {
    switch (l) {
        case Level::avx512:
            return "avx512";
        case Level::avx2:
            return "avx2";
        default:
            return "sse2";
    }
}

// The widest level this processor (and its operating system) supports.
// "avx512" means the F, VL and DQ extensions together.
inline Level supported() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return Level::avx512;
    if (__builtin_cpu_supports("avx2")) return Level::avx2;
#endif
    return Level::sse2;
}

// The level kernels use: the supported one, capped by VOXELWORKS_SIMD when it
// is set. A value that names no level is refused (std::invalid_argument, which
// reaches Python as ValueError) rather than silently ignored.
inline Level level() {
    const Level best = supported();
    const char* cap = std::getenv("VOXELWORKS_SIMD");
    if (cap == nullptr || *cap == '\0') return best;
    for (Level l : {Level::sse2, Level::avx2, Level::avx512})
        if (std::strcmp(cap, name(l)) == 0) return l < best ? l : best;
    throw std::invalid_argument(std::string("VOXELWORKS_SIMD must be sse2, avx2 or avx512 (or unset), got '") + cap +
                                "'");
}

}  // namespace simd
