// The size of an OpenMP team, for the modules that run parallel loops.
//
// Results never depend on the team size, so the team is cut to what can help:
// no more threads than pieces of work, than processors (or the runtime's
// default, if that is set higher) and than the runtime's thread limit. A
// caller asking for 100000 threads gets a working call instead of a runtime
// that fails to create them and ends the process.
//
// After fork() the child holds a copy of the runtime's thread pool but none of
// its threads, and a team started there waits for them forever. A handler run
// in every forked child makes the calls there use one thread, which starts no
// team at all.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <omp.h>
#include <pthread.h>

namespace team {

inline std::atomic<bool> forkedChild{false};

inline void markForkedChild() { forkedChild.store(true, std::memory_order_relaxed); }

// Registered once per module, when the module is loaded.
inline const bool forkHandlerRegistered = pthread_atfork(nullptr, nullptr, markForkedChild) == 0;

// requested: the caller's thread count, 0 for the runtime's default;
// work: the number of independent pieces the loop shares out.
inline int size(std::int64_t requested, std::int64_t work) {
    (void)forkHandlerRegistered;  // keeps the handler's registration in every module that sizes a team
    if (forkedChild.load(std::memory_order_relaxed)) return 1;
    const std::int64_t fallback = omp_get_max_threads();
    const std::int64_t cap =
        std::min<std::int64_t>(std::max<std::int64_t>(omp_get_num_procs(), fallback), omp_get_thread_limit());
    const std::int64_t n = std::min({requested > 0 ? requested : fallback, cap, work});
    return static_cast<int>(std::max<std::int64_t>(n, 1));
}

}  // namespace team
