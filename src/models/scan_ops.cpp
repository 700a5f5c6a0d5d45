/*
 * Chooses at run time which table of scan functions the program uses and keeps the choice in one
 * atomic shared by all threads. The first request probes the CPU from the widest path down and
 * stores the result, which later requests reuse. Forcing a path overwrites that choice, but only
 * after the same CPU check.
 */
#include "models/scan_ops.hpp"

#include <atomic>
#include <initializer_list>

namespace linkgen {

namespace simd_portable {
// A namespace-scope const has internal linkage by default, so extern is what lets this name reach
// the table defined in another translation unit.
extern const ScanOps SCAN_OPS;
}
#if defined(LINKGEN_X86_PATHS)
namespace simd_avx2 {
extern const ScanOps SCAN_OPS;
}
namespace simd_avx512 {
extern const ScanOps SCAN_OPS;
}
#endif

namespace {

// -1 until the first scan picks a path.
std::atomic<int> chosen_path{-1};

// Does not check support itself: the path must already have passed simd_path_supported, or the
// scan could execute instructions this CPU lacks.
const ScanOps& ops_of(SimdPath path) {
#if defined(LINKGEN_X86_PATHS)
    switch (path) {
    case SimdPath::avx512:
        return simd_avx512::SCAN_OPS;
    case SimdPath::avx2:
        return simd_avx2::SCAN_OPS;
    case SimdPath::portable:
        break;
    }
#else
    (void)path;
#endif
    return simd_portable::SCAN_OPS;
}

SimdPath widest_supported_path() {
    // Order matters: the first supported entry wins, so a CPU with both gets avx512.
    for (SimdPath path : {SimdPath::avx512, SimdPath::avx2}) {
        if (simd_path_supported(path)) {
            return path;
        }
    }
    return SimdPath::portable;
}

}  // namespace

bool simd_path_supported(SimdPath path) {
    switch (path) {
    case SimdPath::portable:
        return true;
#if defined(LINKGEN_X86_PATHS)
    case SimdPath::avx2:
        return __builtin_cpu_supports("avx2");
    case SimdPath::avx512:
        // 64-bit lane multiplies need DQ; the compiler may use VL and BW forms.
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#else
    case SimdPath::avx2:
    case SimdPath::avx512:
        return false;
#endif
    }
    return false;
}

const char* simd_path_name(SimdPath path) {
    switch (path) {
    case SimdPath::avx512:
        return "avx512";
    case SimdPath::avx2:
        return "avx2";
    case SimdPath::portable:
        break;
    }
    return "portable";
}

SimdPath active_simd_path() {
    // Relaxed order is enough because the integer publishes no other data; the tables are
    // constants.
    int path = chosen_path.load(std::memory_order_relaxed);
    if (path < 0) {
        // Racing first uses all pick the same path.
        path = static_cast<int>(widest_supported_path());
        chosen_path.store(path, std::memory_order_relaxed);
    }
    return static_cast<SimdPath>(path);
}

const ScanOps& scan_ops() { return ops_of(active_simd_path()); }

bool force_simd_path(SimdPath path) {
    // Checking before the store keeps chosen_path at either -1 or a path this CPU can run.
    if (!simd_path_supported(path)) {
        return false;
    }
    chosen_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

}  // namespace linkgen
