// The scan's hot loops for the avx512 path; the build gives this file its
// instruction-set flags.
#define LINKGEN_SIMD_NAMESPACE simd_avx512
#include "models/scan_simd_impl.hpp"
