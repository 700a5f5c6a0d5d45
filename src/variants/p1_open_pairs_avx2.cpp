// The variant scan's first pass for CPUs with AVX2; the build gives this file -mavx2.
#include "variants/p1_open_pairs_kernel.hpp"

namespace linkgen::p1 {

OpenPairs open_pairs_avx2() { return &::open_pairs; }

}  // namespace linkgen::p1
