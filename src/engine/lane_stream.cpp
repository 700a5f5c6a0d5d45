/*
 * Seeds a generator through Pcg32 and tabulates its affine maps of 0 to LANES steps, which depend
 * on inc but not on the state and so stay valid after skip_draws.
 */
#include "engine/lane_stream.hpp"

#include "engine/pcg32.hpp"

namespace linkgen {

LaneStream make_lane_stream(std::uint64_t state_seed, std::uint64_t stream_seed) {
    const Pcg32 seeded(state_seed, stream_seed);
    LaneStream stream{};
    stream.state = seeded.state;
    stream.inc = seeded.inc;
    // Composing one more step: state -> M * (mult * state + add) + inc.
    stream.lane_mult[0] = 1;
    stream.lane_add[0] = 0;
    for (int i = 1; i <= LaneStream::LANES; ++i) {
        stream.lane_mult[i] = stream.lane_mult[i - 1] * PCG_MULTIPLIER;
        // With add_0 = 0 this gives add_1 = inc and add_2 = inc * PCG_MULTIPLIER + inc.
        stream.lane_add[i] = pcg_step(stream.lane_add[i - 1], stream.inc);
    }
    return stream;
}

void skip_draws(LaneStream& stream, std::uint64_t draws) {
    const PcgJump jump = pcg_jump(stream.inc, draws);
    stream.state = jump.mult * stream.state + jump.add;
}

}  // namespace linkgen
