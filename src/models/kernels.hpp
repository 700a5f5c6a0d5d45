#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/scan_control.hpp"

namespace linkgen {

// The value types the models' inputs are made of, shared by the kernels.
using Point3 = std::array<double, 3>;
using BlockParams = std::pair<double, double>;

using NodeIndices = std::vector<std::uint32_t>;

}  // namespace linkgen
