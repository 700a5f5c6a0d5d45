#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/threshold_bounds.hpp"
#include "models/model_declaration.hpp"
#include "scan/scan_coordinates.hpp"
#include "scan/scan_rows.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// What every share of a DD3 call reads, made once per call before the
// shares run: the bound's parameters and cut tables by depth order, the
// coarse cuts, and the coordinate and depth copies.
struct Dd3Tables {
    DecayParams by_order[3];
    int bucket_bits;
    std::vector<DistanceCuts> cuts;
    CoarseCuts coarse;
    bool has_coarse;
    std::vector<float> depths_as_floats;
    SeparateCoordinates coordinates;
};

// DD3: distance decay with (a1, b1) when the row node's depth is below the
// column node's, (a2, b2) when it is above, and half the product of the two
// rules when neither holds (equal depths, or a NaN).
struct Dd3 {
    struct Inputs {
        double a1;
        double b1;
        double a2;
        double b2;
        std::vector<Point3> xyz;
        std::vector<double> depths;
    };
    static constexpr const char* name = "DD3";
    static constexpr auto parameters = std::make_tuple(
        parameter("a1", &Inputs::a1), parameter("b1", &Inputs::b1), parameter("a2", &Inputs::a2),
        parameter("b2", &Inputs::b2), parameter("xyz", &Inputs::xyz, one_per_node),
        parameter("depths", &Inputs::depths, one_per_node));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    static constexpr ScanNeeds scan_needs = DISTANCE_SCAN_NEEDS;
    using Prepared = Dd3Tables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // Bounds on every pair's thresholds by its squared distance, each
    // direction with the rule its depth order picks.
    struct PairBounds {
        DecayThresholdBounds decay;  // the rules of DEPTH_SMALLER, DEPTH_LARGER, DEPTH_EQUAL
        const Point3* xyz = nullptr;
        const double* depths = nullptr;
        PairThresholds upper(std::int32_t lo, std::int32_t hi) const {
            const auto l = static_cast<std::size_t>(lo);
            const auto h = static_cast<std::size_t>(hi);
            const std::size_t bucket = decay.bucket(pair_squared_distance(xyz[l], xyz[h]));
            const double depth_difference = depths[l] - depths[h];
            const int forward = depth_difference < 0   ? DEPTH_SMALLER
                                : depth_difference > 0 ? DEPTH_LARGER
                                                       : DEPTH_EQUAL;
            const int backward = forward == DEPTH_EQUAL ? DEPTH_EQUAL : 1 - forward;
            return {decay.upper(static_cast<std::size_t>(forward), bucket),
                    decay.upper(static_cast<std::size_t>(backward), bucket)};
        }
    };
    static PairBounds pair_bounds(const Inputs& inputs, std::int32_t n);
    static PairProbabilities pair_probabilities(const Inputs& inputs, std::int32_t lo,
                                                std::int32_t hi);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::DecayLayout;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

}  // namespace linkgen
