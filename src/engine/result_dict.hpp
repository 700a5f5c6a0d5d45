#pragma once

#include <pybind11/pybind11.h>

#include "engine/share_runner.hpp"

namespace linkgen {

// Samples all shares and returns {"row": [...], "col": [...]}.
pybind11::dict sample_parallel(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                               std::uint64_t seed2, const ShareTask& task);

}  // namespace linkgen
