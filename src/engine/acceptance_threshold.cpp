#include "engine/acceptance_threshold.hpp"

#include <cmath>

#include "engine/draws.hpp"

namespace linkgen {

// A draw is u = k 2^-24 with k an integer in 0 .. 2^24 - 1, exact in double.
// Multiplying by 2^24 is exact and preserves order (for subnormal q too, and
// no finite q overflows below 1), so q > u  <=>  q 2^24 > k  <=>  k < q 2^24
// <=>  k < ceil(q 2^24), the last step because k is an integer. For
// 0 < q < 1, ceil(q 2^24) lies in 1 .. 2^24. For q >= 1 (infinity included)
// every k qualifies, K = 2^24; for q <= 0 none does, and a NaN q compares
// false with every draw: K = 0.
std::uint32_t acceptance_threshold(double q) {
    if (!(q > 0)) {
        return 0;
    }
    if (q >= 1) {
        return DRAW_RANGE;
    }
    return static_cast<std::uint32_t>(std::ceil(q * 0x1p24));
}

}  // namespace linkgen
