#include "models/dd3.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "scan/fast_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

double Dd3::probability(const Inputs& inputs, std::int32_t row, std::int32_t col) {
    const double a1 = inputs.a1;
    const double b1 = inputs.b1;
    const double a2 = inputs.a2;
    const double b2 = inputs.b2;
    const auto r = static_cast<std::size_t>(row);
    const auto c = static_cast<std::size_t>(col);
    const double d = pair_distance(inputs.xyz[r], inputs.xyz[c]);
    const double depth_difference = inputs.depths[r] - inputs.depths[c];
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

PairProbabilities Dd3::pair_probabilities(const Inputs& inputs, std::int32_t lo, std::int32_t hi) {
    // The distance and the depth difference are the same both ways but for
    // the difference's sign, to the bit; equal depths give one rule.
    const double d = pair_distance(inputs.xyz[static_cast<std::size_t>(lo)],
                                   inputs.xyz[static_cast<std::size_t>(hi)]);
    const double depth_difference =
        inputs.depths[static_cast<std::size_t>(lo)] - inputs.depths[static_cast<std::size_t>(hi)];
    if (depth_difference < 0) {
        return {distance_decay(inputs.a1, inputs.b1, d), distance_decay(inputs.a2, inputs.b2, d)};
    }
    if (depth_difference > 0) {
        return {distance_decay(inputs.a2, inputs.b2, d), distance_decay(inputs.a1, inputs.b1, d)};
    }
    const double q = probability(inputs, lo, hi);
    return {q, q};
}

Dd3::PairBounds Dd3::pair_bounds(const Inputs& inputs, std::int32_t) {
    // The equal-depth rule as the skip layout bounds it: the amplitudes'
    // product and the rates' sum rounded once each, the product halved.
    const std::vector<BlockParams> rules{{inputs.a1, inputs.b1},
                                         {inputs.a2, inputs.b2},
                                         {(inputs.a1 * inputs.a2) * 0.5, inputs.b1 + inputs.b2}};
    return PairBounds{DecayThresholdBounds(rules), inputs.xyz.data(), inputs.depths.data()};
}

namespace skip {

namespace {

// Depths are not passed in, so the layout has to hold for whichever of the three rules a pair
// turns out to need.
DecayLayout dd3_layout(double a1, double b1, double a2, double b2, const std::vector<Point3>& xyz,
                       std::int32_t n) {
    // The equal-depth rule rounds the sum of the rates and the product of
    // the amplitudes once each, as here, and halves its q.
    const std::vector<DecayRule> rules{DecayRule{a1, b1, false}, DecayRule{a2, b2, false},
                                       DecayRule{a1 * a2, b1 + b2, true}};
    DecayCutSet cuts(3);
    // How the pairs divide among the depth orders is unknown here, so each rule is given the full
    // count of ordered pairs.
    cuts.add(DEPTH_SMALLER, rules[0], ordered_pairs(n));
    cuts.add(DEPTH_LARGER, rules[1], ordered_pairs(n));
    cuts.add(DEPTH_EQUAL, rules[2], ordered_pairs(n));
    // All three rules go into the bounds as one group, because the rule for a pair is only picked
    // later, in dd3_share.
    return DecayLayout{SpatialBounds(xyz, n, {rules}, {}), std::move(cuts)};
}

void dd3_share(const Share& share, const std::vector<Point3>& xyz,
               const std::vector<double>& depths, const DecayLayout& layout) {
    distance_share(share, xyz, layout.bounds,
                   [&](Walk& walk, std::int32_t row, std::int32_t col, const Point3& col_point,
                       std::uint32_t bound) {
                       const auto r = static_cast<std::size_t>(row);
                       // The rule by depth order, as the plain rule picks it:
                       // equal depths, zeros and NaN differences alike, last.
                       const double depth_difference =
                           depths[r] - depths[static_cast<std::size_t>(col)];
                       const int order = depth_difference < 0   ? DEPTH_SMALLER
                                         : depth_difference > 0 ? DEPTH_LARGER
                                                                : DEPTH_EQUAL;
                       return keep_by_rule(walk, layout.cuts.of(static_cast<std::size_t>(order)),
                                           pair_squared_distance(xyz[r], col_point), bound);
                   });
}

}  // namespace

}  // namespace skip

Dd3::SkipLayout Dd3::skip_layout(const Inputs& inputs, std::int32_t n) {
    return skip::dd3_layout(inputs.a1, inputs.b1, inputs.a2, inputs.b2, inputs.xyz, n);
}

void Dd3::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    skip::dd3_share(share, inputs.xyz, inputs.depths, layout);
}

Dd3Tables Dd3::prepare(const Inputs& inputs, std::int32_t n) {
    const double a1 = inputs.a1;
    const double b1 = inputs.b1;
    const double a2 = inputs.a2;
    const double b2 = inputs.b2;
    Dd3Tables tables;
    // Equal depths: p = round(round(exp(t) * (a1 * a2)) * 0.5) with t = d *
    // (-(b1 + b2)), which the bound treats as amplitude (a1 * a2) * 0.5.
    const double level_amplitude = (a1 * a2) * 0.5;
    const double level_rate = b1 + b2;
    tables.by_order[DEPTH_SMALLER] = decay_params(a1, b1);
    tables.by_order[DEPTH_LARGER] = decay_params(a2, b2);
    tables.by_order[DEPTH_EQUAL] = decay_params(level_amplitude, level_rate);
    // The cut tables in the order of the depth orders, one after another.
    tables.bucket_bits = cut_bucket_bits(n, 3);
    const std::size_t buckets = std::size_t{1} << tables.bucket_bits;
    tables.cuts.resize(3 * buckets);
    build_distance_cuts(a1, b1, tables.bucket_bits, tables.cuts.data() + DEPTH_SMALLER * buckets);
    build_distance_cuts(a2, b2, tables.bucket_bits, tables.cuts.data() + DEPTH_LARGER * buckets);
    build_distance_cuts(level_amplitude, level_rate, tables.bucket_bits,
                        tables.cuts.data() + DEPTH_EQUAL * buckets);
    // Coarse cuts for the two one-sided rules; equal depths take the fine ones.
    const DecaySet one_sided[2] = {{a1, b1}, {a2, b2}};
    tables.has_coarse =
        build_coarse_cuts(one_sided, 2, squared_distance_sample(inputs.xyz, n), tables.coarse);
    // Depths equal as floats may still differ: such pairs are candidates
    // under any of the three rules.
    CoarseCuts& coarse = tables.coarse;
    coarse.candidates[DEPTH_EQUAL] =
        std::max({coarse.candidates[DEPTH_SMALLER], coarse.candidates[DEPTH_LARGER],
                  candidate_threshold(level_amplitude, level_rate)});
    tables.depths_as_floats = rounded_depths(inputs.depths, n);
    tables.coordinates = separate_coordinates(inputs.xyz, n);
    return tables;
}

void Dd3::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    const std::vector<double>& depths = inputs.depths;
    const std::vector<float>& depths_as_floats = prepared.depths_as_floats;
    scan_distance_rows<DepthOrderRow>(
        share, scan_needs, inputs.xyz, prepared.coordinates,
        [&](std::int32_t row, DepthOrderRow& description) {
            std::copy(prepared.by_order, prepared.by_order + 3, description.by_order);
            description.depths = depths.data();
            description.depth = depths[static_cast<std::size_t>(row)];
            description.rounded_depths =
                depths_as_floats.empty() ? nullptr : depths_as_floats.data();
            description.rounded_depth =
                depths_as_floats.empty() ? 0.0f : depths_as_floats[static_cast<std::size_t>(row)];
            description.cuts = prepared.cuts.data();
            description.bucket_bits = prepared.bucket_bits;
            description.coarse = prepared.has_coarse ? &prepared.coarse : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) { return probability(inputs, row, col); });
}

}  // namespace linkgen
