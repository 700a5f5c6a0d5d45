// The scan's hot loops for the portable path; the build gives this file its
// instruction-set flags.
#include "models/simd/portable.hpp"
#include "models/simd/scan_kernels.hpp"
#include "models/simd/scan_table.hpp"
