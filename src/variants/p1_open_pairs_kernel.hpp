// The first pass of p1_open_pairs.hpp, written once over 4-lane vectors;
// each p1_open_pairs_<path>.cpp includes it inside its own namespace, and
// the build gives that file its instruction-set flags. Pairs go in groups of
// four, then one by one, every one with the same operations in the same
// order.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "variants/p1_open_pairs.hpp"

namespace {

using linkgen::p1::ChunkPairs;

typedef double Lanes __attribute__((vector_size(32)));
typedef std::int64_t Masks __attribute__((vector_size(32)));
typedef std::int32_t Ints __attribute__((vector_size(16)));
typedef std::int32_t PairInts __attribute__((vector_size(32)));

constexpr std::size_t LANES = 4;

inline Lanes load_lanes(const double* from) {
    Lanes lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

// Numbers below 2^31 as doubles, exactly.
inline Lanes doubles_of(Ints words) { return __builtin_convertvector(words, Lanes); }

inline Ints load_ints(const std::uint32_t* from) {
    Ints words;
    std::memcpy(&words, from, sizeof words);
    return words;
}

// The first draws of four pairs, from their eight draws in turn.
inline Ints first_draws(const std::uint32_t* from) {
    PairInts pairs;
    std::memcpy(&pairs, from, sizeof pairs);
    return __builtin_shufflevector(pairs, pairs, 0, 2, 4, 6);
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
// asks for that with margins of 2^-40, far above its own rounding.
template <class T>
inline auto may_connect(T q_forward, T q_backward, T room, T forward_tilt, T backward_tilt,
                        T reciprocity_tilt) {
    const T zero = T{} + 0.0;
    const T one = T{} + 1.0;
    const T none = (one - q_forward) * (one - q_backward);
    const T edges = (forward_tilt * q_forward + backward_tilt * q_backward) +
                    ((forward_tilt * backward_tilt) * reciprocity_tilt) * (q_forward * q_backward);
    const auto closed = edges * (1 + 0x1p-40) + 0x1p-40 < ((room * 0x1p-24) * none) * (1 - 0x1p-40);
    return !((q_forward == zero) & (q_backward == zero)) & !closed;
}

std::size_t open_pairs(const ChunkPairs& chunk, const std::uint32_t* draws, std::int32_t* open) {
    const std::size_t count = chunk.count;
    std::size_t opened = 0;
    std::size_t i = 0;
    const Lanes out_lo = Lanes{} + chunk.out_lo;
    const Lanes in_lo = Lanes{} + chunk.in_lo;
    const Lanes top = Lanes{} + 16777215.0;
    const auto group = [&](std::size_t at) {
        const Lanes q_forward = doubles_of(load_ints(chunk.upper_forward + at)) * 0x1p-24;
        const Lanes q_backward = doubles_of(load_ints(chunk.upper_backward + at)) * 0x1p-24;
        const Lanes room = top - doubles_of(first_draws(draws + 2 * at));
        const Lanes forward_tilt = out_lo * load_lanes(chunk.in_tilt + at);
        const Lanes backward_tilt = load_lanes(chunk.out_tilt + at) * in_lo;
        const Lanes reciprocity = chunk.reciprocity != nullptr ? load_lanes(chunk.reciprocity + at)
                                                               : Lanes{} + chunk.reciprocity_tilt;
        return (Masks)may_connect(q_forward, q_backward, room, forward_tilt, backward_tilt,
                                  reciprocity);
    };
    const auto list = [&](Masks maybe, std::size_t at) {
        for (std::size_t lane = 0; lane < LANES; ++lane) {
            open[opened] = static_cast<std::int32_t>(at + lane);
            opened += maybe[lane] != 0 ? 1 : 0;
        }
    };
    // Two groups at a time: most have no open pair.
    for (; i + 2 * LANES <= count; i += 2 * LANES) {
        const Masks first = group(i);
        const Masks second = group(i + LANES);
        const Masks either = first | second;
        const Masks halves = either | __builtin_shuffle(either, Masks{2, 3, 0, 1});
        if ((halves | __builtin_shuffle(halves, Masks{1, 0, 3, 2}))[0] == 0) {
            continue;
        }
        list(first, i);
        list(second, i + LANES);
    }
    for (; i + LANES <= count; i += LANES) {
        list(group(i), i);
    }
    for (; i < count; ++i) {
        const double reciprocity =
            chunk.reciprocity != nullptr ? chunk.reciprocity[i] : chunk.reciprocity_tilt;
        const bool maybe = may_connect(static_cast<double>(chunk.upper_forward[i]) * 0x1p-24,
                                       static_cast<double>(chunk.upper_backward[i]) * 0x1p-24,
                                       16777215.0 - static_cast<double>(draws[2 * i]),
                                       chunk.out_lo * chunk.in_tilt[i],
                                       chunk.out_tilt[i] * chunk.in_lo, reciprocity);
        open[opened] = static_cast<std::int32_t>(i);
        opened += maybe ? 1 : 0;
    }
    return opened;
}

}  // namespace
