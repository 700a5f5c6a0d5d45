/*
 * Hands out the row pass of one instruction set, chosen by the scan's active path or by name.
 */
#include "variants/p1_pass.hpp"

#include <cstring>

#include "scan/scan_ops.hpp"

namespace linkgen::p1 {

RowPass row_pass_portable();
#ifdef LINKGEN_X86_PATHS
RowPass row_pass_avx2();
#endif

RowPass row_pass_named(const char* path) {
    if (std::strcmp(path, "portable") == 0) {
        return row_pass_portable();
    }
#ifdef LINKGEN_X86_PATHS
    // The support check comes first because AVX2 code faults on a CPU without it.
    if (std::strcmp(path, "avx2") == 0 && simd_path_supported(SimdPath::avx2)) {
        return row_pass_avx2();
    }
#endif
    return nullptr;
}

RowPass row_pass() {
#ifdef LINKGEN_X86_PATHS
    if (active_simd_path() != SimdPath::portable) {
        return row_pass_avx2();
    }
#endif
    return row_pass_portable();
}

}  // namespace linkgen::p1
