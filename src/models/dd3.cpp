#include "models/distance_rule.hpp"
#include "models/kernels.hpp"
#include "models/pair_scan.hpp"

namespace linkgen {

double dd3_probability(std::int32_t r, std::int32_t c, double a1, double b1, double a2, double b2,
                       const std::vector<Point3>& xyz, const std::vector<double>& depths) {
    const auto row = static_cast<std::size_t>(r);
    const auto col = static_cast<std::size_t>(c);
    const double d = pair_distance(xyz[row], xyz[col]);
    const double depth_difference = depths[row] - depths[col];
    if (depth_difference < 0) {
        return distance_decay(a1, b1, d);
    }
    if (depth_difference > 0) {
        return distance_decay(a2, b2, d);
    }
    // Equal depths, zeros of either sign and NaN differences alike: half the
    // product of the two one-sided rules.
    const double exponent = d * (-(b1 + b2));
    return (std::exp(exponent) * (a1 * a2)) * 0.5;
}

void dd3_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a1, double b1,
                double a2, double b2, NodeIndices& rows, NodeIndices& cols,
                const std::vector<Point3>& xyz, const std::vector<double>& depths,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return dd3_probability(row, col, a1, b1, a2, b2, xyz, depths);
               });
}

}  // namespace linkgen
