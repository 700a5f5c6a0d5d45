// The scan's hot loops for the avx512 path; the build gives this file its
// instruction-set flags.
#include "scan/simd/avx512.hpp"
#include "scan/simd/scan_kernels.hpp"
#include "scan/simd/coarse_cut_loop.hpp"
#include "scan/simd/scan_table.hpp"
