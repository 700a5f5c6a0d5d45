#pragma once

#include <pybind11/pybind11.h>

namespace linkgen {

// Adds ER_skip, SBM_skip, DD2_skip, DD3_skip, DD2_block_pre_skip and
// DD2_block_skip to the module.
void register_skip_samplers(pybind11::module_& m);

}  // namespace linkgen
