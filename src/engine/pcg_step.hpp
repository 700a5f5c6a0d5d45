#pragma once

// The PCG32 step and its XSH RR output, written once for the plain generator
// and for every instruction set's scan. They have internal linkage: each
// unit, compiled for its own instruction set, keeps its own copy, so that
// the linker can never pick a copy built for a wider CPU than the caller's.

#include <cstdint>

namespace linkgen {
namespace {

constexpr std::uint64_t PCG_MULTIPLIER = 0x5851f42d4c957f2dULL;

// The state after `state`: the 64-bit LCG step with the stream's increment.
inline std::uint64_t pcg_step(std::uint64_t state, std::uint64_t inc) {
    return state * PCG_MULTIPLIER + inc;
}

// The output's last stage: the xorshifted word rotated right by `rot`, for
// one 32-bit word or a vector of them. A left shift by 32 gives 0, as a
// rotation by 0 needs.
template <class Words, class Rotations>
inline Words pcg_rotate(Words xorshifted, Rotations rot) {
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// The 32-bit output of the step from `old`.
inline std::uint32_t pcg_output(std::uint64_t old) {
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return pcg_rotate(xorshifted, rot);
}

// The scan's draw: the top 24 bits of the output of the step from `old`.
inline std::uint32_t pcg_draw(std::uint64_t old) { return pcg_output(old) >> 8; }

// The map of `steps` steps, state -> mult * state + add (modulo 2^64), by
// squaring: O(log steps) multiplies.
struct PcgJump {
    std::uint64_t mult;
    std::uint64_t add;
};

inline PcgJump pcg_jump(std::uint64_t inc, std::uint64_t steps) {
    PcgJump total{1, 0};
    std::uint64_t step_mult = PCG_MULTIPLIER;
    std::uint64_t step_add = inc;
    for (; steps != 0; steps >>= 1) {
        if ((steps & 1u) != 0) {
            total.mult *= step_mult;
            total.add = total.add * step_mult + step_add;
        }
        step_add = (step_mult + 1) * step_add;
        step_mult *= step_mult;
    }
    return total;
}

}  // namespace
}  // namespace linkgen
