#pragma once

#include <cmath>

#include "models/kernels.hpp"

namespace linkgen {

// Euclidean distance with the x and y squares added first and the z square last.
inline double pair_distance(const Point3& from, const Point3& to) {
    const double dx = from[0] - to[0];
    const double dy = from[1] - to[1];
    const double dz = from[2] - to[2];
    const double squares = (dx * dx + dy * dy) + dz * dz;
    return std::sqrt(squares);
}

// a * exp(-b * d): the exponent is d times the negated rate, and the
// amplitude multiplies the exponential afterwards.
inline double distance_decay(double a, double b, double d) {
    const double exponent = d * (-b);
    return std::exp(exponent) * a;
}

}  // namespace linkgen
