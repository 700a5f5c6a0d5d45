// The scan's hot loops for the avx2 path; the build gives this file its
// instruction-set flags.
#include "models/simd/avx2.hpp"
#include "models/simd/scan_kernels.hpp"
#include "models/simd/coarse_cut_loop.hpp"
#include "models/simd/scan_table.hpp"
