#pragma once

// A share's copies of the positions and depths laid out for the vector
// loads: separate x, y and z arrays, exact and rounded to float, and the
// depths rounded to float.

#include <cstdint>
#include <vector>

#include "models/kernels.hpp"
#include "models/scan_rows.hpp"

namespace linkgen {

// Up to this n each share keeps the positions as three arrays of x, y and z
// as well, which the vector loads read without reshuffling.
constexpr std::int32_t LARGEST_SEPARATED_N = 1 << 21;

// A share's copies of the positions, as separate x, y and z arrays.
struct SeparateCoordinates {
    std::vector<double> exact;
    std::vector<float> rounded;
};

// Fills `coordinates` with the x, y and z arrays of the first n positions,
// exact and (where every coordinate is finite and not huge) less a centre
// and rounded to float, and points the row at them, when n is small enough.
void separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n,
                          SeparateCoordinates& coordinates, DistanceRowBase& row);

// The first n depths rounded to float (values beyond float's range to
// infinities), so that depths in order stay in order; empty when n is too
// large for the share to keep a copy.
std::vector<float> rounded_depths(const std::vector<double>& depths, std::int32_t n);

}  // namespace linkgen
