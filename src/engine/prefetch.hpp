#pragma once

namespace linkgen {

// Asks for the cache line at `address` ahead of its use. Written as an
// instruction the compiler must keep: it counts __builtin_prefetch among
// the calls without effect, and drops a function made of prefetches alone
// (such as one that fetches what a later step reads) together with them.
inline void prefetch_line(const void* address) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__GNUC__) && defined(__aarch64__)
    asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(address)));
#elif defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace linkgen
