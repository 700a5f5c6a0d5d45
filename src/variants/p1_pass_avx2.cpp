// The likelihood's row pass for CPUs with AVX2; the build gives this file -mavx2.
#include "variants/p1_pass_kernel.hpp"

namespace linkgen::p1 {

RowPass row_pass_avx2() { return &pass_row; }

}  // namespace linkgen::p1
