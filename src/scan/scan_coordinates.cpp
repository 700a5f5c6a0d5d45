#include "scan/scan_coordinates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace linkgen {

// The float copies: each coordinate less the centre c of its axis (the
// midpoint of its range), rounded to float. With M the largest |x - c| over
// all nodes and axes (all finite, M <= 2^60), each rounded coordinate is
// within 2^-23.9 M of x - c, so the float difference of two of them is
// within 2^-21.9 M of the exact difference dx (|dx| <= 2M), its square
// within 2^-19.9 M^2 of dx^2, and the float sum of the three squares (three
// roundings of 2^-24, on a sum below 12.1 M^2) within 2^-17.5 M^2 of the
// exact sum of squares, which the rule's own sum matches to 2^-49 M^2;
// subnormal squares add below 2^-147. So |s_float - s_rule| < 2^-16 M^2 +
// 2^-120, the margin the coarse bounds are widened by.
SeparateCoordinates separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n) {
    SeparateCoordinates coordinates;
    if (n <= 1 || n > LARGEST_SEPARATED_N) {
        return coordinates;
    }
    const auto size = static_cast<std::size_t>(n);
    coordinates.exact.resize(3 * size);
    double lowest[3] = {INFINITY, INFINITY, INFINITY};
    double highest[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool finite = true;
    for (std::size_t node = 0; node < size; ++node) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const double value = xyz[node][axis];
            coordinates.exact[axis * size + node] = value;
            finite = finite && std::isfinite(value);
            lowest[axis] = std::min(lowest[axis], value);
            highest[axis] = std::max(highest[axis], value);
        }
    }
    if (!finite) {
        return coordinates;
    }
    double centre[3];
    double largest = 0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        centre[axis] = lowest[axis] * 0.5 + highest[axis] * 0.5;
        largest = std::max({largest, std::abs(lowest[axis] - centre[axis]),
                            std::abs(highest[axis] - centre[axis])});
    }
    if (!(largest <= 0x1p60)) {
        return coordinates;
    }
    coordinates.rounded.resize(3 * size);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        for (std::size_t node = 0; node < size; ++node) {
            coordinates.rounded[axis * size + node] =
                static_cast<float>(coordinates.exact[axis * size + node] - centre[axis]);
        }
    }
    coordinates.coarse_margin = 0x1p-16 * largest * largest + 0x1p-120;
    return coordinates;
}

void point_row_at(const SeparateCoordinates& coordinates, std::int32_t n, DistanceRowBase& row) {
    const auto size = static_cast<std::size_t>(n);
    if (!coordinates.exact.empty()) {
        row.xs = coordinates.exact.data();
        row.ys = row.xs + size;
        row.zs = row.ys + size;
    }
    if (!coordinates.rounded.empty()) {
        row.fxs = coordinates.rounded.data();
        row.fys = row.fxs + size;
        row.fzs = row.fys + size;
        row.coarse_margin = coordinates.coarse_margin;
    }
}

void separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n,
                          SeparateCoordinates& coordinates, DistanceRowBase& row) {
    coordinates = separate_coordinates(xyz, n);
    point_row_at(coordinates, n, row);
}

std::vector<float> rounded_depths(const std::vector<double>& depths, std::int32_t n) {
    std::vector<float> rounded;
    if (n <= 1 || n > LARGEST_SEPARATED_N) {
        return rounded;
    }
    rounded.resize(static_cast<std::size_t>(n));
    for (std::size_t node = 0; node < rounded.size(); ++node) {
        const double depth = depths[node];
        constexpr double LARGEST = std::numeric_limits<float>::max();
        rounded[node] = depth > LARGEST    ? std::numeric_limits<float>::infinity()
                        : depth < -LARGEST ? -std::numeric_limits<float>::infinity()
                                           : static_cast<float>(depth);
    }
    return rounded;
}

}  // namespace linkgen
