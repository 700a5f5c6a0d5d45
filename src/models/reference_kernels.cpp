/*
 * Each kernel hands scan_pairs a rule that maps a row and a column to a connection probability,
 * and passes the range, seeds, edge lists and control through unchanged, so the kernels differ
 * only in their rule. The distance rules are functions of their own, which lets a caller evaluate
 * a single pair with the same formula the scan uses. The rules index positions, depths, types and
 * parameter tables with operator[], which checks no bounds, so the inputs must already cover each
 * node and type the scan reaches. Nothing is kept between calls.
 */
#include "models/reference_kernels.hpp"

#include <cmath>

#include "models/distance_rule.hpp"
#include "models/pair_scan.hpp"

namespace linkgen::reference {

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control) {
    // The rule ignores both indices, since each pair has the same probability p.
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [p](std::int32_t, std::int32_t) { return p; });
}

void sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                NodeIndices& cols, const std::vector<std::vector<double>>& pathways,
                const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   // The row's type picks the outer list and the column's type the entry in it: a
                   // row of type 2 and a column of type 0 read pathways[2][0], not pathways[0][2].
                   // The table therefore need not be symmetric.
                   return pathways[mtypes[static_cast<std::size_t>(row)]]
                                  [mtypes[static_cast<std::size_t>(col)]];
               });
}

// Looks up both positions, measures their distance and lets distance_decay apply a and b to it.
// Both indices must be non-negative, as the cast to size_t would turn -1 into an index far past
// the end.
double dd2_probability(std::int32_t r, std::int32_t c, double a, double b,
                       const std::vector<Point3>& xyz) {
    const double d =
        pair_distance(xyz[static_cast<std::size_t>(r)], xyz[static_cast<std::size_t>(c)]);
    return distance_decay(a, b, d);
}

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return dd2_probability(row, col, a, b, xyz);
               });
}

double dd3_probability(std::int32_t r, std::int32_t c, double a1, double b1, double a2, double b2,
                       const std::vector<Point3>& xyz, const std::vector<double>& depths) {
    const auto row = static_cast<std::size_t>(r);
    const auto col = static_cast<std::size_t>(c);
    const double d = pair_distance(xyz[row], xyz[col]);
    // The sign chooses the rule: depths of 100 for the row and 300 for the column give -200, which
    // selects a1 and b1, while the swapped pair gives 200 and selects a2 and b2.
    const double depth_difference = depths[row] - depths[col];
    if (depth_difference < 0) {
        return distance_decay(a1, b1, d);
    }
    // This second test must stay explicit rather than become a plain else, because a NaN
    // difference fails both comparisons and has to reach the case below.
    if (depth_difference > 0) {
        return distance_decay(a2, b2, d);
    }
    // Equal depths, zeros of either sign and NaN differences alike: half the
    // product of the two one-sided rules.
    const double exponent = d * (-(b1 + b2));
    // With a1 = 0.8, a2 = 0.5 and d = 0 this gives 1 * 0.4 * 0.5 = 0.2. Regrouping the factors can
    // change the last bits of the result, and with them whether a draw close to the probability
    // connects.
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

double dd2_block_pre_probability(std::int32_t r, std::int32_t c,
                                 const std::vector<BlockParams>& pathways,
                                 const std::vector<std::uint8_t>& mtypes,
                                 const std::vector<Point3>& xyz) {
    // Only the row's type selects the parameters, so (r, c) and (c, r) can have different
    // probabilities at the same distance. first takes the place of a, and second that of b.
    const BlockParams& params = pathways[mtypes[static_cast<std::size_t>(r)]];
    const double d =
        pair_distance(xyz[static_cast<std::size_t>(r)], xyz[static_cast<std::size_t>(c)]);
    return distance_decay(params.first, params.second, d);
}

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return dd2_block_pre_probability(row, col, pathways, mtypes, xyz);
               });
}

double dd2_block_probability(std::int32_t r, std::int32_t c,
                             const std::vector<std::vector<BlockParams>>& pathways,
                             const std::vector<std::uint8_t>& mtypes,
                             const std::vector<Point3>& xyz) {
    const auto row = static_cast<std::size_t>(r);
    const auto col = static_cast<std::size_t>(c);
    // Both types select the parameters, row first. With mtypes {1, 0}, the pair (0, 1) uses
    // pathways[1][0] and the pair (1, 0) uses pathways[0][1].
    const BlockParams& params = pathways[mtypes[row]][mtypes[col]];
    const double d = pair_distance(xyz[row], xyz[col]);
    return distance_decay(params.first, params.second, d);
}

void dd2_block_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                      const std::vector<std::vector<BlockParams>>& pathways, NodeIndices& rows,
                      NodeIndices& cols, const std::vector<Point3>& xyz,
                      const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control) {
    // The rule holds the tables by reference, so they must stay unchanged while the scan runs.
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return dd2_block_probability(row, col, pathways, mtypes, xyz);
               });
}

}  // namespace linkgen::reference
