// The scan's hot loops for the avx512 path; the build gives this file its
// instruction-set flags.
#include "models/simd/avx512.hpp"
#include "models/simd/scan_kernels.hpp"
#if defined(LINKGEN_AVX512_COARSE_CUTS)
#include "models/simd/coarse_cut_loop.hpp"
#endif
#include "models/simd/scan_table.hpp"
