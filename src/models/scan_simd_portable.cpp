// The scan's hot loops for the portable path; the build gives this file its
// instruction-set flags.
#define LINKGEN_SIMD_NAMESPACE simd_portable
#include "models/scan_simd_impl.hpp"
