// The scan's hot loops for the portable path; the build gives this file its
// instruction-set flags.
#include "scan/simd/portable.hpp"
#include "scan/simd/scan_kernels.hpp"
#include "scan/simd/scan_table.hpp"
