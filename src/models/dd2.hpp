#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "models/model_declaration.hpp"
#include "scan/scan_coordinates.hpp"
#include "scan/scan_rows.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// What every share of a DD2 call reads, made once per call before the
// shares run: the bound's parameters, the cut tables and the coordinate
// copies.
struct Dd2Tables {
    DecayParams params;
    int bucket_bits;
    std::vector<DistanceCuts> cuts;
    CoarseCuts coarse;
    bool has_coarse;
    SeparateCoordinates coordinates;
};

// DD2: a pair at distance d connects with the probability a exp(-b d).
struct Dd2 {
    struct Inputs {
        double a;
        double b;
        std::vector<Point3> xyz;
    };
    static constexpr const char* name = "DD2";
    static constexpr auto parameters =
        std::make_tuple(parameter("a", &Inputs::a), parameter("b", &Inputs::b),
                        parameter("xyz", &Inputs::xyz, one_per_node));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    // The distance's squares are the same either way round.
    static bool symmetric(const Inputs&) { return true; }
    static constexpr ScanNeeds scan_needs = DISTANCE_SCAN_NEEDS;
    using Prepared = Dd2Tables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::DecayLayout;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

}  // namespace linkgen
