#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "engine/share_runner.hpp"

namespace linkgen {

// Samples all shares and returns {"row": [...], "col": [...]}.
pybind11::dict sample_parallel(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                               std::uint64_t seed2, const ShareTask& task);

// The same dict of the shares' edges, share after share, built on up to
// `threads` threads. The shares' buffers are released as they are used.
pybind11::dict result_from_shares(std::int32_t n, std::int32_t threads,
                                  std::vector<EdgeBuffer>& shares);

}  // namespace linkgen
