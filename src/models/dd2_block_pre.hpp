#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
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

// What every share of a DD2_block_pre call reads, made once per call before
// the shares run: by row type, the bound's parameters, the cut tables (one
// set after another, 2^bucket_bits entries each) and the coarse cuts; and
// the coordinate copies.
struct Dd2BlockPreTables {
    std::array<DecayParams, 256> params_by_type{};
    int bucket_bits;
    std::vector<DistanceCuts> cuts;
    std::vector<CoarseCuts> coarse;
    std::vector<char> has_coarse;
    SeparateCoordinates coordinates;
};

// DD2_block_pre: distance decay with the (a, b) of the row node's type.
struct Dd2BlockPre {
    struct Inputs {
        std::vector<BlockParams> pathways;
        std::vector<std::uint8_t> mtypes;
        std::vector<Point3> xyz;
    };
    static constexpr const char* name = "DD2_block_pre";
    static constexpr auto parameters = std::make_tuple(
        parameter("pathways", &Inputs::pathways, indexed_by_types(&Inputs::mtypes)),
        parameter("mtypes", &Inputs::mtypes), parameter("xyz", &Inputs::xyz, one_per_node));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    // The row's type alone picks the decay: symmetric when every type has the same.
    static bool symmetric(const Inputs& inputs) {
        return std::all_of(inputs.pathways.begin(), inputs.pathways.end(),
                           [&](const BlockParams& params) { return params == inputs.pathways[0]; });
    }
    static constexpr ScanNeeds scan_needs = DISTANCE_SCAN_NEEDS;
    using Prepared = Dd2BlockPreTables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // Bounds on every pair's thresholds by its squared distance, each
    // direction with the rule of its row node's type.
    struct PairBounds {
        DecayThresholdBounds decay;  // by type
        const Point3* xyz = nullptr;
        const std::uint8_t* types = nullptr;
        PairThresholds upper(std::int32_t lo, std::int32_t hi) const {
            const auto l = static_cast<std::size_t>(lo);
            const auto h = static_cast<std::size_t>(hi);
            const std::size_t bucket = decay.bucket(pair_squared_distance(xyz[l], xyz[h]));
            return {decay.upper(types[l], bucket), decay.upper(types[h], bucket)};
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
