#pragma once

// The first pass of the variant's scan over one chunk of a row (see
// scan_share in p1.hpp): the pairs that the bounds on their thresholds
// leave open, those that may hold an edge, from the top 24 bits of their
// draws' first outputs and the tilts rounded to float. Written once over
// 8-lane vectors of floats (p1_open_pairs_kernel.hpp) and compiled per
// instruction set. A pair is closed only where its bounds prove it in state
// none, with margins that cover the rounding; every path computes every
// lane with the same operations in the same order, so every path opens the
// same pairs, and the second pass decides the open ones by the law itself:
// the graph is the plain scan's on every path.

#include <cstddef>
#include <cstdint>


namespace linkgen::p1 {

// What the pass reads of one chunk of `count` pairs (lo, first + i).
struct ChunkPairs {
    std::size_t count = 0;
    // count each: the bounds on the pairs' forward and backward thresholds.
    const std::uint32_t* upper_forward = nullptr;
    const std::uint32_t* upper_backward = nullptr;
    // count each: the column nodes' in- and out-tilts.
    const float* in_tilt = nullptr;
    const float* out_tilt = nullptr;
    // count: the pairs' reciprocity tilts; null when every pair has
    // `reciprocity_tilt`.
    const float* reciprocity = nullptr;
    float reciprocity_tilt = 1;
    float out_lo = 1;  // the row node's out-tilt
    float in_lo = 1;  // and in-tilt
};

// From `draws`, the top 24 bits of the chunk's 2 count outputs in turn (two
// per pair), writes the index i of every open pair to `open` in order and
// returns how many. `open` holds count entries.
using OpenPairs = std::size_t (*)(const ChunkPairs& chunk, const std::uint32_t* draws,
                                  std::int32_t* open);

// The pass of the widest instruction set this CPU runs (the scan's choice,
// LINKGEN_SIMD_PATH included).
OpenPairs open_pairs();

}  // namespace linkgen::p1
