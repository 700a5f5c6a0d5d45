#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "models/model_spec.hpp"
#include "models/skip_sampler.hpp"

namespace linkgen {

// DD2: a pair at distance d connects with the probability a exp(-b d).
struct Dd2 {
    struct Inputs {
        double a;
        double b;
        std::vector<Point3> xyz;
    };
    static constexpr const char* name = "DD2";
    static constexpr auto parameters = std::make_tuple(
        parameter("a", &Inputs::a), parameter("b", &Inputs::b),
        parameter("xyz", &Inputs::xyz, one_per_node));
    static void sample(const Inputs& inputs, const Share& share);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::SpatialBounds;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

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
