#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/index_buffer.hpp"

namespace linkgen {

// Asks the kernel to back [start, start + bytes) with huge pages where whole
// 2 MiB pages fit, when they are first touched: long edge and result buffers
// are fresh memory, and faulting them in 4 KiB at a time costs more than
// filling them (and serialises threads that grow buffers at once). Advice
// only; does nothing for short ranges or where the system has no such advice.
void advise_huge_pages(void* start, std::size_t bytes);

// Faults in the pages of [start, start + bytes) for writing with one call.
// Taking a fault per page as the memory is first written costs more than
// filling it (microseconds a page on some virtual machines); this costs a
// small part of that. Only for memory about to be written: it is committed
// at once. Does nothing where the system cannot do it.
void prefault_pages(void* start, std::size_t bytes);

// Gives the whole pages inside [start, start + bytes) back to the system:
// they read as zeros afterwards and cost no memory until written again. For
// memory whose content is no longer needed but which is not freed yet (a
// buffer being copied out, or the unused tail of a buffer), so that it stops
// counting in the process's memory at once. The partial pages at either end
// are left as they are, so the allocator's own records beside a block are
// never touched. Does nothing where the system cannot do it.
void release_pages(const void* start, std::size_t bytes);

// indices.reserve(capacity), with the grown block advised to take huge pages.
void reserve_on_huge_pages(IndexBuffer& indices, std::size_t capacity);

}  // namespace linkgen
