/*
 * Chooses which instruction set's table of scan operations a scan runs with. A path set by
 * force_simd_path comes first, then one named in LINKGEN_SIMD_PATH, then the CPU's own support
 * weighed against what the scan needs. The shared state is an atomic holding the forced path and
 * an environment choice that is read once and then kept. Both scan_ops and active_simd_path go
 * through dispatched_simd_path, so they follow the same order and can throw the same error.
 */
#include "scan/scan_ops.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace linkgen {

namespace simd_portable {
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

// The order matters: dispatch takes the first entry that qualifies.
constexpr SimdPath WIDEST_FIRST[] = {SimdPath::avx512, SimdPath::avx2, SimdPath::portable};

// -1 unless force_simd_path chose a path.
std::atomic<int> forced_path{-1};

// A scan that does not ask for coarse cuts is served by any path.
bool has_needs(const ScanOps& ops, ScanNeeds needs) {
    return !needs.coarse_cuts || ops.capabilities.coarse_cuts;
}

// What LINKGEN_SIMD_PATH asks for: no path (choose by the CPU), a path this
// CPU runs, or an error to report at every scan.
struct EnvironmentChoice {
    // At most one of the two is set; -1 with an empty error leaves the choice to the CPU.
    int path = -1;
    std::string error;
};

EnvironmentChoice read_environment() {
    EnvironmentChoice choice;
    const char* value = std::getenv("LINKGEN_SIMD_PATH");
    if (value == nullptr || *value == '\0') {
        return choice;
    }
    std::string supported;
    for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
        if (simd_path_supported(path)) {
            supported += supported.empty() ? "" : ", ";
            supported += simd_path_name(path);
        }
        // Matched even when unsupported, so that a known path this CPU lacks gets a different
        // error from a misspelt name.
        if (std::strcmp(value, simd_path_name(path)) == 0) {
            choice.path = static_cast<int>(path);
        }
    }
    if (choice.path < 0) {
        choice.error = std::string("LINKGEN_SIMD_PATH=") + value +
                       " names no SIMD path; use portable, avx2 or avx512";
    } else if (!simd_path_supported(static_cast<SimdPath>(choice.path))) {
        choice.error = std::string("LINKGEN_SIMD_PATH=") + value + ": this " +
                       (std::strcmp(value, "portable") == 0 ? "build" : "CPU") +
                       " cannot run the " + value + " path (it can run: " + supported + ")";
        choice.path = -1;
    }
    return choice;
}

const EnvironmentChoice& environment_choice() {
    // Read once, at the first scan.
    static const EnvironmentChoice choice = read_environment();
    return choice;
}

const ScanOps& ops_of_path(SimdPath path) {
#if defined(LINKGEN_X86_PATHS)
    switch (path) {
    case SimdPath::avx512: return simd_avx512::SCAN_OPS;
    case SimdPath::avx2: return simd_avx2::SCAN_OPS;
    case SimdPath::portable: break;
    }
#else
    (void)path;
#endif
    return simd_portable::SCAN_OPS;
}

}  // namespace

bool simd_path_supported(SimdPath path) {
    switch (path) {
    case SimdPath::portable: return true;
#if defined(LINKGEN_X86_PATHS)
    case SimdPath::avx2: return __builtin_cpu_supports("avx2");
    case SimdPath::avx512:
        // 64-bit lane multiplies need DQ; the compiler may use VL and BW forms.
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#else
    case SimdPath::avx2:
    case SimdPath::avx512: return false;
#endif
    }
    return false;
}

const char* simd_path_name(SimdPath path) {
    switch (path) {
    case SimdPath::avx512: return "avx512";
    case SimdPath::avx2: return "avx2";
    case SimdPath::portable: break;
    }
    return "portable";
}

SimdPath dispatched_simd_path(ScanNeeds needs) {
    // Checked before the environment, so a forced path works even when the variable is bad.
    // Relaxed order is enough because no other data is published through this value.
    const int forced = forced_path.load(std::memory_order_relaxed);
    if (forced >= 0) {
        return static_cast<SimdPath>(forced);
    }
    const EnvironmentChoice& environment = environment_choice();
    if (!environment.error.empty()) {
        throw std::runtime_error(environment.error);
    }
    // Like a forced path, this one is returned without looking at needs.
    if (environment.path >= 0) {
        return static_cast<SimdPath>(environment.path);
    }
    // The widest path is not the fastest for a scan that needs what it
    // lacks: such a scan takes the widest path that has it.
    for (SimdPath path : WIDEST_FIRST) {
        if (simd_path_supported(path) && has_needs(ops_of_path(path), needs)) {
            return path;
        }
    }
    // No supported path meets the needs, so the table returned lacks coarse cuts.
    for (SimdPath path : WIDEST_FIRST) {
        if (simd_path_supported(path)) {
            return path;
        }
    }
    return SimdPath::portable;
}

SimdPath active_simd_path() { return dispatched_simd_path(THRESHOLD_SCAN_NEEDS); }

const ScanOps& scan_ops(ScanNeeds needs) { return ops_of_path(dispatched_simd_path(needs)); }

bool force_simd_path(SimdPath path) {
    // A refused path leaves any earlier forced choice in place.
    if (!simd_path_supported(path)) {
        return false;
    }
    forced_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

void clear_forced_simd_path() { forced_path.store(-1, std::memory_order_relaxed); }

}  // namespace linkgen
