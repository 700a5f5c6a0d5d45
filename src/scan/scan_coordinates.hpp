#pragma once

// A call's copies of the positions and depths laid out for the vector
// loads: separate x, y and z arrays, exact and rounded to float, and the
// depths rounded to float. Made once per call; every share reads them.

#include <cstdint>
#include <vector>

#include "engine/value_types.hpp"
#include "scan/scan_rows.hpp"

namespace linkgen {

// Up to this n a call keeps the positions as three arrays of x, y and z as
// well, which the vector loads read without reshuffling.
constexpr std::int32_t LARGEST_SEPARATED_N = 1 << 21;

// A call's copies of the positions, as separate x, y and z arrays (each
// empty where there are none), and the margin of the rounded ones.
struct SeparateCoordinates {
    std::vector<double> exact;
    std::vector<float> rounded;
    double coarse_margin = 0;
};

// The x, y and z arrays of the first n positions, exact and (where every
// coordinate is finite and not huge) less a centre and rounded to float,
// when n is small enough; none for a lone node, whose position may be
// missing.
SeparateCoordinates separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n);

// Points the row at the arrays of `coordinates`, made for the same n.
void point_row_at(const SeparateCoordinates& coordinates, std::int32_t n, DistanceRowBase& row);

// Both: fills `coordinates` and points the row at them.
void separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n,
                          SeparateCoordinates& coordinates, DistanceRowBase& row);

// The first n depths rounded to float (values beyond float's range to
// infinities), so that depths in order stay in order; empty when n is too
// large for the call to keep a copy.
std::vector<float> rounded_depths(const std::vector<double>& depths, std::int32_t n);

}  // namespace linkgen
