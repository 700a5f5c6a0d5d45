#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "models/model_spec.hpp"
#include "models/skip_sampler.hpp"

namespace linkgen {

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
    static void sample(const Inputs& inputs, const Share& share);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::SpatialBounds;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control = nullptr);

namespace reference {

// The rule for one pair, as written; the fast kernel falls back on it for
// the pairs its bounds leave open.
double dd2_block_pre_probability(std::int32_t r, std::int32_t c,
                                 const std::vector<BlockParams>& pathways,
                                 const std::vector<std::uint8_t>& mtypes,
                                 const std::vector<Point3>& xyz);

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control = nullptr);

}  // namespace reference

}  // namespace linkgen
