#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace linkgen {

// The value types the models' inputs are made of, shared by every engine.
using Point3 = std::array<double, 3>;
using BlockParams = std::pair<double, double>;

using NodeIndices = std::vector<std::uint32_t>;

}  // namespace linkgen
