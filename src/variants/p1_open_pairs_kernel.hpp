// The first pass of p1_open_pairs.hpp, written once over 8-lane vectors of
// floats; each p1_open_pairs_<path>.cpp includes it inside its own
// namespace, and the build gives that file its instruction-set flags. Pairs
// go in groups of eight, then one by one, every one with the same operations
// in the same order.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "variants/p1_open_pairs.hpp"

namespace {

using linkgen::p1::ChunkPairs;

typedef float Lanes __attribute__((vector_size(32)));
typedef std::int32_t Masks __attribute__((vector_size(32)));

constexpr std::size_t LANES = 8;

inline Lanes load_lanes(const float* from) {
    Lanes lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

// Numbers up to 2^24 as floats, exactly.
inline Lanes floats_of(const std::uint32_t* from) {
    Masks words;
    std::memcpy(&words, from, sizeof words);
    return __builtin_convertvector(words, Lanes);
}

// The first draws of eight pairs, from their sixteen draws in turn, as floats.
inline Lanes first_draws(const std::uint32_t* from) {
    Masks low;
    Masks high;
    std::memcpy(&low, from, sizeof low);
    std::memcpy(&high, from + LANES, sizeof high);
    return __builtin_convertvector(__builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14),
                                   Lanes);
}

// Whether each lane's pair may hold an edge: not both bounds 0, and not
// surely in state none. With q_f, q_b the pair's probabilities, t_f, t_b the
// direction tilts (the bound needs q < 1, where they are the ones pair_law
// takes) and r the reciprocity tilt, the state is none when u = k 2^-48 <
// P_none as pair_law rounds it, which is within 2^-50 relative of
// none / (none + W), with none = (1 - q_f)(1 - q_b) and W = t_f q_f (1 - q_b)
// + t_b q_b (1 - q_f) + t_f t_b r q_f q_b. That holds when W + 2^-50 <
// (1 - u) none, and so when
//     t_f Q_f + t_b Q_b + t_f t_b r Q_f Q_b + 2^-50 < room (1 - Q_f)(1 - Q_b)
// for bounds Q at least q (the left grows and the right shrinks with Q) and
// room at most 1 - u: (2^24 - 1 - d) 2^-24 for the top 24 bits d of the
// draw's first output (`room` below counts it in units of 2^-24). The test
// takes the tilts rounded to float and computes in float: each of its few
// roundings moves a value by at most 2^-24 relative, or 2^-149 where it
// underflows, and its margins of 2^-20, relative and absolute, cover them
// all. A tilt too large for a float gives infinity or NaN, which opens the
// pair.
template <class T>
inline auto may_connect(T q_forward, T q_backward, T room, T forward_tilt, T backward_tilt,
                        T reciprocity_tilt) {
    const T zero = T{} + 0.0f;
    const T one = T{} + 1.0f;
    const T none = (one - q_forward) * (one - q_backward);
    const T edges = (forward_tilt * q_forward + backward_tilt * q_backward) +
                    ((forward_tilt * backward_tilt) * reciprocity_tilt) * (q_forward * q_backward);
    const auto closed =
        edges * (1 + 0x1p-20f) + 0x1p-20f < ((room * 0x1p-24f) * none) * (1 - 0x1p-20f);
    return (!((q_forward == zero) & (q_backward == zero))) & (!closed);
}

std::size_t open_pairs(const ChunkPairs& chunk, const std::uint32_t* draws, std::int32_t* open) {
    const std::size_t count = chunk.count;
    std::size_t opened = 0;
    std::size_t i = 0;
    const Lanes out_lo = Lanes{} + chunk.out_lo;
    const Lanes in_lo = Lanes{} + chunk.in_lo;
    const Lanes top = Lanes{} + 16777215.0f;
    const Lanes scale = Lanes{} + 0x1p-24f;
    for (; i + LANES <= count; i += LANES) {
        const Lanes q_forward = floats_of(chunk.upper_forward + i) * scale;
        const Lanes q_backward = floats_of(chunk.upper_backward + i) * scale;
        const Lanes room = top - first_draws(draws + 2 * i);
        const Lanes forward_tilt = out_lo * load_lanes(chunk.in_tilt + i);
        const Lanes backward_tilt = load_lanes(chunk.out_tilt + i) * in_lo;
        const Lanes reciprocity = chunk.reciprocity != nullptr ? load_lanes(chunk.reciprocity + i)
                                                               : Lanes{} + chunk.reciprocity_tilt;
        const Masks maybe =
            may_connect(q_forward, q_backward, room, forward_tilt, backward_tilt, reciprocity);
        // Most groups have no open pair.
        const Masks quarters =
            maybe | __builtin_shufflevector(maybe, maybe, 4, 5, 6, 7, 0, 1, 2, 3);
        const Masks pairs =
            quarters | __builtin_shufflevector(quarters, quarters, 2, 3, 0, 1, 6, 7, 4, 5);
        if ((pairs | __builtin_shufflevector(pairs, pairs, 1, 0, 3, 2, 5, 4, 7, 6))[0] == 0) {
            continue;
        }
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            open[opened] = static_cast<std::int32_t>(i + lane);
            opened += maybe[lane] != 0 ? 1 : 0;
        }
    }
    for (; i < count; ++i) {
        const float reciprocity =
            chunk.reciprocity != nullptr ? chunk.reciprocity[i] : chunk.reciprocity_tilt;
        const bool maybe = may_connect(static_cast<float>(chunk.upper_forward[i]) * 0x1p-24f,
                                       static_cast<float>(chunk.upper_backward[i]) * 0x1p-24f,
                                       16777215.0f - static_cast<float>(draws[2 * i]),
                                       chunk.out_lo * chunk.in_tilt[i],
                                       chunk.out_tilt[i] * chunk.in_lo, reciprocity);
        open[opened] = static_cast<std::int32_t>(i);
        opened += maybe ? 1 : 0;
    }
    return opened;
}

}  // namespace
