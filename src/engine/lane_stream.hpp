#pragma once

#include <cstdint>

namespace linkgen {

// One share's PCG32 stream laid out for wide evaluation. The state after i
// steps is the affine map state -> mult_i * state + add_i (modulo 2^64), so
// LANES consecutive states can be held side by side and each advanced by
// LANES steps at once with (lane_mult[LANES], lane_add[LANES]): the draws come
// out in the same order and with the same bits as from one generator stepped
// one at a time, without waiting on one multiply per draw.
//
// Plain data only: this header is read by the vector code, which is compiled
// for several instruction sets and must not share inline code with the rest.
struct LaneStream {
    static constexpr int LANES = 16;

    std::uint64_t state;  // the state before the next draw
    std::uint64_t inc;
    // Entry i: the map of i steps, for i = 0 .. LANES.
    std::uint64_t lane_mult[LANES + 1];
    std::uint64_t lane_add[LANES + 1];
};

// The stream of Pcg32(state_seed, stream_seed), with its step maps.
LaneStream make_lane_stream(std::uint64_t state_seed, std::uint64_t stream_seed);

// Moves the stream past `draws` draws without taking them, in O(log draws).
void skip_draws(LaneStream& stream, std::uint64_t draws);

}  // namespace linkgen
