#pragma once

#include <cstdint>

#include "engine/pcg_step.hpp"

namespace linkgen {

// PCG32: 64-bit LCG state, per-stream odd increment, XSH RR output.
struct Pcg32 {
    static constexpr std::uint64_t MULTIPLIER = PCG_MULTIPLIER;

    std::uint64_t state;
    std::uint64_t inc;

    // The published seeding procedure written out: start from state 0,
    // step once, add state_seed, step once.
    Pcg32(std::uint64_t state_seed, std::uint64_t stream_seed)
        : state(0), inc((stream_seed << 1) | 1u) {
        state = pcg_step(state_seed + inc, inc);
    }

    std::uint32_t next_u32() {
        const std::uint64_t old = state;
        state = pcg_step(old, inc);
        return pcg_output(old);
    }

    // Uniform on 0 .. range-1 (range at least 1), by Lemire's multiply and
    // reject: exact, its draws depending on the generator and range alone.
    std::uint32_t below(std::uint32_t range) {
        std::uint64_t product = std::uint64_t{next_u32()} * range;
        auto low = static_cast<std::uint32_t>(product);
        if (low < range) {
            const std::uint32_t threshold = (0u - range) % range;
            while (low < threshold) {
                product = std::uint64_t{next_u32()} * range;
                low = static_cast<std::uint32_t>(product);
            }
        }
        return static_cast<std::uint32_t>(product >> 32);
    }

    // k * 2^-24 with k the top 24 output bits; exact in single precision and never 1.
    float next_uniform() {
        const std::uint32_t k = next_u32() >> 8;
        return static_cast<float>(k) * 0x1p-24f;
    }
};

}  // namespace linkgen
