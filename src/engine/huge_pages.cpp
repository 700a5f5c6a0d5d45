#include "engine/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace linkgen {

void advise_huge_pages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    if (bytes < 2 * HUGE_PAGE) {
        return;
    }
    // The advice covers the whole 4 KiB pages of the block, not only its
    // 2 MiB-aligned middle: the kernel uses huge pages where they fit either
    // way, and a mapping left whole can still grow in place with realloc.
    constexpr std::uintptr_t PAGE = std::uintptr_t{1} << 12;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = begin & ~(PAGE - 1);
    const std::uintptr_t last = (begin + bytes + PAGE - 1) & ~(PAGE - 1);
    // Failure only means the advice was not taken.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

void prefault_pages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (bytes == 0) {
        return;
    }
    constexpr std::uintptr_t PAGE = std::uintptr_t{1} << 12;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = begin & ~(PAGE - 1);
    // Failure (an older kernel) only means the pages fault in one by one.
    (void)madvise(reinterpret_cast<void*>(first), begin + bytes - first, MADV_POPULATE_WRITE);
#else
    (void)start;
    (void)bytes;
#endif
}

void release_pages(const void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    constexpr std::uintptr_t PAGE = std::uintptr_t{1} << 12;
    const auto begin = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = (begin + PAGE - 1) & ~(PAGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(PAGE - 1);
    if (last > first) {
        // Failure only means the memory stays until it is freed.
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
#else
    (void)start;
    (void)bytes;
#endif
}

void reserve_on_huge_pages(IndexBuffer& indices, std::size_t capacity) {
    if (indices.capacity() >= capacity) {
        return;
    }
    // realloc moves a large block's pages rather than copying them: what the
    // buffer holds stays faulted in.
    indices.reserve(capacity);
    advise_huge_pages(indices.data(), indices.capacity() * sizeof(std::uint32_t));
}

}  // namespace linkgen
