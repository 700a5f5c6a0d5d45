#pragma once

#include <cmath>

#include "engine/squared_distance.hpp"
#include "engine/value_types.hpp"

namespace linkgen {

// The squared distance that pair_distance takes the root of.
inline double pair_squared_distance(const Point3& from, const Point3& to) {
    return squared_distance(from[0] - to[0], from[1] - to[1], from[2] - to[2]);
}

// Euclidean distance with the x and y squares added first and the z square last.
inline double pair_distance(const Point3& from, const Point3& to) {
    return std::sqrt(squared_distance(from[0] - to[0], from[1] - to[1], from[2] - to[2]));
}

// a * exp(-b * d): the exponent is d times the negated rate, and the
// amplitude multiplies the exponential afterwards.
inline double distance_decay(double a, double b, double d) {
    const double exponent = d * (-b);
    return std::exp(exponent) * a;
}

}  // namespace linkgen
