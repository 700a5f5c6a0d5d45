#pragma once

#include <cstdint>
#include <tuple>

#include "models/model_declaration.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// ER: every pair of distinct nodes connects with the same probability p.
struct Er {
    struct Inputs {
        double p;
    };
    static constexpr const char* name = "ER";
    static constexpr auto parameters = std::make_tuple(parameter("p", &Inputs::p));
    static void sample(const Inputs& inputs, const Share& share);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::NoLayout;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control = nullptr);

namespace reference {

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control = nullptr);

}  // namespace reference

}  // namespace linkgen
