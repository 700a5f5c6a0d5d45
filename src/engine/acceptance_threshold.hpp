#pragma once

// Acceptance thresholds: a pair's probability turned into the integer its
// draw is compared with, so that both samplers decide on integers.

#include <cstdint>

namespace linkgen {

// K(q): the number of draws k in 0 .. 2^24 - 1 with q > k 2^-24, so that a
// pair of probability q connects exactly when its draw k < K(q).
std::uint32_t acceptance_threshold(double q);

// The value of draw k, as the plain scan compares it.
inline double draw_value(std::uint32_t draw) { return static_cast<double>(draw) * 0x1p-24; }

}  // namespace linkgen
