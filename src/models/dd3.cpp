#include <algorithm>
#include <vector>

#include "models/fast_scan.hpp"
#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

double dd3_probability(std::int32_t r, std::int32_t c, double a1, double b1, double a2, double b2,
                       const std::vector<Point3>& xyz, const std::vector<double>& depths) {
    return reference::dd3_probability(r, c, a1, b1, a2, b2, xyz, depths);
}

void dd3_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a1, double b1,
                double a2, double b2, NodeIndices& rows, NodeIndices& cols,
                const std::vector<Point3>& xyz, const std::vector<double>& depths,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    // Equal depths: p = round(round(exp(t) * (a1 * a2)) * 0.5) with t = d *
    // (-(b1 + b2)), which the bound treats as amplitude (a1 * a2) * 0.5.
    const double level_amplitude = (a1 * a2) * 0.5;
    const double level_rate = b1 + b2;
    DecayParams by_order[3];
    by_order[DEPTH_SMALLER] = decay_params(a1, b1);
    by_order[DEPTH_LARGER] = decay_params(a2, b2);
    by_order[DEPTH_EQUAL] = decay_params(level_amplitude, level_rate);
    // The cut tables in the order of the depth orders, one after another.
    const int bucket_bits = cut_bucket_bits(n, 3);
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    std::vector<DistanceCuts> cuts(3 * buckets);
    build_distance_cuts(a1, b1, bucket_bits, cuts.data() + DEPTH_SMALLER * buckets);
    build_distance_cuts(a2, b2, bucket_bits, cuts.data() + DEPTH_LARGER * buckets);
    build_distance_cuts(level_amplitude, level_rate, bucket_bits,
                        cuts.data() + DEPTH_EQUAL * buckets);
    // Coarse cuts for the two one-sided rules; equal depths take the fine ones.
    const DecaySet one_sided[2] = {{a1, b1}, {a2, b2}};
    CoarseCuts coarse;
    const bool has_coarse =
        build_coarse_cuts(one_sided, 2, squared_distance_sample(xyz, n), coarse);
    // Depths equal as floats may still differ: such pairs are candidates
    // under any of the three rules.
    coarse.candidates[DEPTH_EQUAL] =
        std::max({coarse.candidates[DEPTH_SMALLER], coarse.candidates[DEPTH_LARGER],
                  candidate_threshold(level_amplitude, level_rate)});
    const std::vector<float> depths_as_floats = rounded_depths(depths, n);
    scan_distance_rows<DepthOrderRow>(
        start, n, step, rows, cols, xyz, state_seed, stream_seed, control,
        [&](std::int32_t row, DepthOrderRow& description) {
            std::copy(by_order, by_order + 3, description.by_order);
            description.depths = depths.data();
            description.depth = depths[static_cast<std::size_t>(row)];
            description.rounded_depths =
                depths_as_floats.empty() ? nullptr : depths_as_floats.data();
            description.rounded_depth = depths_as_floats.empty()
                                            ? 0.0f
                                            : depths_as_floats[static_cast<std::size_t>(row)];
            description.cuts = cuts.data();
            description.bucket_bits = bucket_bits;
            description.coarse = has_coarse ? &coarse : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) {
            return dd3_probability(row, col, a1, b1, a2, b2, xyz, depths);
        });
}

}  // namespace linkgen
