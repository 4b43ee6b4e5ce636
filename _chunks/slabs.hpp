// Splitting a pass over z planes between two threads, for the kernels whose
// passes are independent plane by plane.
#pragma once

#include <algorithm>
#include <exception>
#include <thread>

#include "frame.hpp"

namespace chunks {

// Runs part(z0, z1, first) over slabs of planes that together cover 0 .. nz, on
// up to two threads where the volume is large enough to pay for one more; the
// calling thread takes the first slab (first = true) and alone reports progress.
template <class Part>
void inParallel(frame::i64 nz, frame::i64 plane, Part&& part) {
    using frame::i64;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const i64 slabs = std::min<i64>({2, cores, nz, std::max<i64>(1, nz * plane / (i64{1} << 18))});
    if (slabs <= 1) {
        part(0, nz, true);
        return;
    }
    const i64 cut = nz / 2;
    std::exception_ptr failed;
    std::thread other([&] {
        try {
            part(cut, nz, false);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    try {
        part(0, cut, true);
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace chunks
