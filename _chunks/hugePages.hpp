// An allocator for the large work arrays of the flood kernels, which they reach
// all over at random: blocks of 2 MiB and more are mapped on their own, aligned
// to 2 MiB and offered to the system for huge pages, so that one translation
// entry covers 512 times the memory and the lookups stop missing (a flood over
// 512^3 voxels with its heap to the end ran in two thirds of the time). Where the
// system grants huge pages to all or to none, the advice changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace chunks {

template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHuge = std::size_t{1} << 21;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) {}

    // Large blocks are mappings of their own, not parts of the C heap: advice
    // given to a part of the heap would stay with it and give huge pages to
    // whatever small blocks the process later takes there.
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T) - kHuge) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHuge) {
            void* p = std::malloc(bytes ? bytes : 1);
            if (!p) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
        const std::size_t size = rounded(bytes);
        void* mapped = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        // Mapped one huge page longer than needed, it holds an aligned block: the
        // pages before and after that block go back.
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
        if (aligned > start) munmap(mapped, aligned - start);
        munmap(reinterpret_cast<void*>(aligned + size), start + kHuge - aligned);
#ifdef MADV_HUGEPAGE
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // advice only: a refusal leaves small pages
#endif
        return reinterpret_cast<T*>(aligned);
    }
    void deallocate(T* p, std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHuge)
            std::free(p);
        else
            munmap(p, rounded(bytes));
    }
    // An element made without a value is left as it is: the kernels write every
    // element before they read it, often on two threads, which a zeroing pass
    // on one thread would only delay.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }

    static std::size_t rounded(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>&) const {
        return false;
    }
};

template <class T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace chunks
