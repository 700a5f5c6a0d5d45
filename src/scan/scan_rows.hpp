#pragma once

// What the scan's vector code is given: the constants of the draws
// (engine/draws.hpp) and the rows of the distance models, one struct per way
// of choosing a row's decay pair. Plain data only: this header is read by
// every instruction set's unit, which must not share inline code with the
// rest.

#include <cstddef>
#include <cstdint>

#include "engine/draws.hpp"

namespace linkgen {

// Marks an output column whose pair the fast decision could not settle; the
// caller evaluates the rule as written for it. Columns stay below 2^31 - 1.
constexpr std::uint32_t UNDECIDED_FLAG = 0x80000000u;

// What the fast decision knows of one (amplitude, decay rate) set.
// `amplitude` is the amplitude the bound works with: 0 for a set that can
// connect no pair, NaN for one the bound must leave to the exact rule.
// `negated_rate` is the exact factor that multiplies the distance.
struct DecayParams {
    double amplitude;
    double negated_rate;
};

// The row node's depth compared with the column node's; NaN counts as equal.
constexpr int DEPTH_SMALLER = 0;
constexpr int DEPTH_LARGER = 1;
constexpr int DEPTH_EQUAL = 2;

// Room for one chunk of candidate pairs' inputs to the distance bound.
constexpr std::size_t CHUNK_COLUMNS = 4096;
constexpr std::size_t DRAW_SLACK = 8;
struct CandidateInputs {
    // One block of slack for padding the last vector.
    double dx[CHUNK_COLUMNS + 8];
    double dy[CHUNK_COLUMNS + 8];
    double dz[CHUNK_COLUMNS + 8];
    double amplitude[CHUNK_COLUMNS + 8];
    double negated_rate[CHUNK_COLUMNS + 8];
};

// For one (amplitude, decay rate) set and one bucket of draws: squared
// distances beyond which every pair with a draw in the bucket is rejected,
// and below which every such pair is accepted (see build_distance_cuts).
struct DistanceCuts {
    float reject_beyond;
    float accept_within;
};

constexpr std::size_t COARSE_ENTRIES = 16;

// A table of COARSE_ENTRIES cuts small enough for registers (the scan uses
// their reject bounds): one set's in COARSE_ENTRIES buckets, or two sets' in
// half as many each (for the depth orders: smaller, then larger; equal
// depths have none). Draw k of set s
// has x = float(k) * scale[s] + offset, in float arithmetic; its bucket is
// (bits of x >> shift) - (bits of offset >> shift), and its cut sits at
// ((bits of x >> shift) + s * COARSE_ENTRIES / 2) mod COARSE_ENTRIES. With
// offset = 2^(1 - octaves) and x below 2 for every draw below candidates[s],
// the buckets split each octave of x evenly, so that they are narrower for
// smaller draws, where a bucket of draws spans more distances. Draws from
// candidates[s] on connect under set s at no distance; for the depth
// orders, candidates[2] is that of depths equal as floats (which may
// differ exactly), whose pairs the fine tables decide.
struct CoarseCuts {
    DistanceCuts cuts[COARSE_ENTRIES];
    float scale[2];
    float offset;
    std::uint32_t shift;
    std::uint32_t candidates[3];
};

// How a row picks the decay pair of each of its pairs.
enum class PairChoice : int {
    one_pair,  // one pair for the whole row
    by_column_type,  // by the column node's type
    by_depth_order  // by the row node's depth against the column node's
};

// What every row of a distance model holds, whatever picks its pairs.
struct DistanceRowBase {
    CandidateInputs* inputs;  // working memory
    const double* xyz;  // three coordinates per node
    // The same coordinates as separate x, y and z arrays, or null.
    const double* xs;
    const double* ys;
    const double* zs;
    // The coordinates less a centre, rounded to float, as separate arrays
    // (or null), and the row node's; from them a squared distance in float
    // arithmetic lies within coarse_margin of the rule's.
    const float* fxs;
    const float* fys;
    const float* fzs;
    float fx, fy, fz;
    double coarse_margin;
    double x, y, z;  // the row node's position
    // The cut tables of the row's sets, 2^bucket_bits entries each, in the
    // order the row numbers its sets (see set_of).
    const DistanceCuts* cuts;
    int bucket_bits;
    // Where the vector path can hold them in registers, coarse cuts tried
    // first (null when there are none); pairs they keep go to the fine
    // tables.
    const CoarseCuts* coarse;
};

// One decay pair for the whole row: the model's only pair.
struct OnePairRow : DistanceRowBase {
    static constexpr PairChoice CHOICE = PairChoice::one_pair;
    DecayParams pair;
};

// The pair of the row node's type, which the model picks as it describes the
// row (with the cut tables of that pair): to the kernels, one pair per row.
struct RowTypePairRow : OnePairRow {};

// A pair per column type (the row type's line of a table of type pairs):
// by_column_type[types[col]], with the cut tables in the same order.
struct TypePairRow : DistanceRowBase {
    static constexpr PairChoice CHOICE = PairChoice::by_column_type;
    const DecayParams* by_column_type;
    const std::uint8_t* types;
};

// A pair per depth order: by_order[DEPTH_SMALLER, DEPTH_LARGER or
// DEPTH_EQUAL], with the cut tables in that order.
struct DepthOrderRow : DistanceRowBase {
    static constexpr PairChoice CHOICE = PairChoice::by_depth_order;
    const double* depths;
    double depth;
    // The depths rounded to float (or null), which keeps their order where
    // they differ as floats, and the row node's.
    const float* rounded_depths;
    float rounded_depth;
    DecayParams by_order[3];
};

}  // namespace linkgen
