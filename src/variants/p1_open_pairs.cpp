/*
 * Picks the open-pairs pass at run time: AVX2 where x86 paths are built and the active path isn't
 * portable, else portable.
 */
#include "variants/p1_open_pairs.hpp"

#include "scan/scan_ops.hpp"

namespace linkgen::p1 {

OpenPairs open_pairs_portable();
#ifdef LINKGEN_X86_PATHS
OpenPairs open_pairs_avx2();
#endif

OpenPairs open_pairs() {
#ifdef LINKGEN_X86_PATHS
    if (active_simd_path() != SimdPath::portable) {
        return open_pairs_avx2();
    }
#endif
    return open_pairs_portable();
}

}  // namespace linkgen::p1
