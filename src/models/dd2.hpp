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

Dd2Tables prepare_dd2(double a, double b, const std::vector<Point3>& xyz, std::int32_t n);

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
    using Prepared = Dd2Tables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::DecayLayout;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

// One share over tables prepared for the same a, b, xyz and n.
void dd2_share_kernel(const Dd2Tables& tables, std::int32_t start, std::int32_t n,
                      std::int32_t step, double a, double b, NodeIndices& rows, NodeIndices& cols,
                      const std::vector<Point3>& xyz, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control = nullptr);

// One share with tables of its own.

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed,
                ScanControl* control = nullptr);

namespace reference {

// The rule for one pair, as written; the fast kernel falls back on it for
// the pairs its bounds leave open.
double dd2_probability(std::int32_t r, std::int32_t c, double a, double b,
                       const std::vector<Point3>& xyz);

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed,
                ScanControl* control = nullptr);

}  // namespace reference

}  // namespace linkgen
