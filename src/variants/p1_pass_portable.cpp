// The likelihood's row pass for any CPU; the build gives this file its flags.
#include "variants/p1_pass_kernel.hpp"

namespace linkgen::p1 {

RowPass row_pass_portable() { return &pass_row; }

}  // namespace linkgen::p1
