#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/draws.hpp"
#include "engine/threshold_bounds.hpp"
#include "models/model_declaration.hpp"
#include "scan/scan_coordinates.hpp"
#include "scan/scan_rows.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// The tables of the rows of one type: the bound's parameters and the cut
// tables (2^bucket_bits entries each) by column type, and the coarse cuts
// that hold for every column type.
struct Dd2BlockRowTables {
    std::array<DecayParams, 256> params{};
    std::vector<DistanceCuts> cuts;
    CoarseCuts coarse;
    bool has_coarse = false;
};

// What every share of a DD2_block call reads, made once per call before the
// shares run: the tables of each row type some node has (index_by_type[type]
// into by_index, -1 for the others), and the coordinate copies.
struct Dd2BlockTables {
    int bucket_bits;
    std::array<int, 256> index_by_type;
    std::vector<Dd2BlockRowTables> by_index;
    SeparateCoordinates coordinates;
};

// DD2_block: distance decay with the (a, b) of the pair's row and column types.
struct Dd2Block {
    struct Inputs {
        std::vector<std::vector<BlockParams>> pathways;
        std::vector<std::uint8_t> mtypes;
        std::vector<Point3> xyz;
    };
    static constexpr const char* name = "DD2_block";
    static constexpr auto parameters = std::make_tuple(
        parameter("pathways", &Inputs::pathways, indexed_by_types(&Inputs::mtypes)),
        parameter("mtypes", &Inputs::mtypes), parameter("xyz", &Inputs::xyz, one_per_node));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    static bool symmetric(const Inputs& inputs) { return table_is_symmetric(inputs.pathways); }
    static constexpr ScanNeeds scan_needs = DISTANCE_SCAN_NEEDS;
    using Prepared = Dd2BlockTables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // Bounds on every pair's thresholds by its squared distance, each
    // direction with the rule of its type pair; with more than
    // MOST_BOUNDED_TYPES types, the tables would not pay, and the bounds
    // are 2^24.
    static constexpr std::size_t MOST_BOUNDED_TYPES = 32;
    struct PairBounds {
        DecayThresholdBounds decay;  // by row type * type_count + column type
        std::size_t type_count = 0;
        const Point3* xyz = nullptr;
        const std::uint8_t* types = nullptr;
        PairThresholds upper(std::int32_t lo, std::int32_t hi) const {
            if (type_count == 0) {
                return {DRAW_RANGE, DRAW_RANGE};
            }
            const auto l = static_cast<std::size_t>(lo);
            const auto h = static_cast<std::size_t>(hi);
            const std::size_t bucket = decay.bucket(pair_squared_distance(xyz[l], xyz[h]));
            const std::size_t t = types[l];
            const std::size_t s = types[h];
            return {decay.upper(t * type_count + s, bucket),
                    decay.upper(s * type_count + t, bucket)};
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
