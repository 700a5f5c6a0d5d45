// The variant scan's first pass for any CPU.
#include "variants/p1_open_pairs_kernel.hpp"

namespace linkgen::p1 {

OpenPairs open_pairs_portable() { return &::open_pairs; }

}  // namespace linkgen::p1
