#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace linkgen {

// The value types the models' inputs are made of, shared by every engine.
using Point3 = std::array<double, 3>;
using BlockParams = std::pair<double, double>;

}  // namespace linkgen
