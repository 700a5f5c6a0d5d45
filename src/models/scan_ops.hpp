#pragma once

// The hot loops of the pair scan, compiled once per instruction set and
// chosen at run time: a table of plain function pointers picked at first use
// from what the CPU supports.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/lane_stream.hpp"

namespace linkgen {

enum class SimdPath : int { portable = 0, avx2 = 1, avx512 = 2 };

// Marks an output column whose pair the fast decision could not settle; the
// caller evaluates the rule as written for it. Columns stay below 2^31 - 1.
constexpr std::uint32_t UNDECIDED_FLAG = 0x80000000u;

// A draw k (the top 24 bits of one output) is accepted against a
// probability q exactly when k < K(q); see acceptance_threshold.
constexpr std::uint32_t DRAW_RANGE = 1u << 24;

// What the fast decision knows of one (amplitude, decay rate) set.
// `amplitude` is the amplitude the bound works with: 0 for a set that can
// connect no pair, NaN for one the bound must leave to the exact rule.
// `negated_rate` is the exact factor that multiplies the distance.
struct DecayParams {
    double amplitude;
    double negated_rate;
};

enum class DecayChoice : int {
    same_for_row = 0,   // one set for the whole row
    by_column_type = 1, // by_type[types[col]]
    by_depth_order = 2  // by_order[DEPTH_SMALLER, DEPTH_LARGER or DEPTH_EQUAL]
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

// The least float not below `value` (infinity above float's range), and the
// greatest float not above it (the largest float above that range): bounds
// stored as floats, rounded outwards.
inline float round_up_to_float(double value) {
    if (!(value <= std::numeric_limits<float>::max())) {
        return std::numeric_limits<float>::infinity();
    }
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) < value) {
        rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
    }
    return rounded;
}

inline float round_down_to_float(double value) {
    if (value >= std::numeric_limits<float>::max()) {
        return std::numeric_limits<float>::max();
    }
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) > value) {
        rounded = std::nextafter(rounded, -std::numeric_limits<float>::infinity());
    }
    return rounded;
}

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

// Draws are bucketed by their top bits: bucket = draw >> (24 - bucket_bits).
constexpr int DRAW_BITS = 24;

// One row of a distance model as the fast decision sees it.
struct DistanceRow {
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
    double x, y, z;     // the row node's position
    DecayChoice choice;
    DecayParams same;
    const DecayParams* by_type;
    const std::uint8_t* types;
    const double* depths;
    double depth;
    // The depths rounded to float (or null), which keeps their order where
    // they differ as floats, and the row node's.
    const float* rounded_depths;
    float rounded_depth;
    DecayParams by_order[3];
    // The cut tables of the row's sets, 2^bucket_bits entries each, in the
    // order the choice numbers the sets (the one set, the column types, or
    // the depth orders).
    const DistanceCuts* cuts;
    int bucket_bits;
    // Where the vector path can hold them in registers, coarse cuts tried
    // first (null when there are none); pairs they keep go to the fine
    // tables.
    const CoarseCuts* coarse;
};

// The set of the pair (row, col): the one set, the column's type, or the
// depth order (NaN counts as equal).
template <DecayChoice CHOICE>
inline std::uint64_t set_of(const DistanceRow& row, std::uint32_t col) {
    if constexpr (CHOICE == DecayChoice::by_column_type) {
        return row.types[col];
    } else if constexpr (CHOICE == DecayChoice::by_depth_order) {
        const double depth_difference = row.depth - row.depths[col];
        return depth_difference < 0   ? DEPTH_SMALLER
               : depth_difference > 0 ? DEPTH_LARGER
                                      : DEPTH_EQUAL;
    } else {
        return 0;
    }
}

// What the fine cut tables (row.cuts) tell of the pair (row, col) with draw
// `draw`, from its squared distance computed as the rule computes it:
// beyond the reject bound (no edge), within the accept bound (an edge), or
// neither.
struct FineCut {
    bool beyond;
    bool within;
};

template <DecayChoice CHOICE>
inline FineCut fine_cut(const DistanceRow& row, std::uint32_t col, std::uint32_t draw) {
    const double* position = row.xyz + 3 * static_cast<std::size_t>(col);
    const double dx = row.x - position[0];
    const double dy = row.y - position[1];
    const double dz = row.z - position[2];
    const double squares = (dx * dx + dy * dy) + dz * dz;
    const DistanceCuts& cut = row.cuts[(draw >> (DRAW_BITS - row.bucket_bits)) |
                                       (set_of<CHOICE>(row, col) << row.bucket_bits)];
    return FineCut{squares > static_cast<double>(cut.reject_beyond),
                   squares < static_cast<double>(cut.accept_within)};
}

struct ScanOps {
    // Takes `count` draws, one per column first_col, first_col + 1, ..., and
    // writes the columns whose draw is below the threshold (thresholds[i] for
    // column first_col + i when given, else `threshold`) to `cols`, with
    // their draws to `kept_draws` when that is not null. Returns how many.
    std::size_t (*draw_and_select)(LaneStream& stream, std::size_t count, std::uint32_t threshold,
                                   const std::uint32_t* thresholds, std::uint32_t first_col,
                                   std::uint32_t* cols, std::uint32_t* kept_draws);
    // Decides the candidate pairs (row, cols[i]) with draws draws[i] (at most
    // CHUNK_COLUMNS of them; `draws` may be read up to DRAW_SLACK entries past
    // the end) by the
    // distance rule's bound; writes the accepted columns, and the undecided
    // ones with UNDECIDED_FLAG set, to `out` in order, each with its draw at
    // the same place in `out_draws`. Returns how many and sets `undecided` to
    // the number flagged.
    std::size_t (*decide_distance)(const DistanceRow& row, const std::uint32_t* cols,
                                   const std::uint32_t* draws, std::size_t count,
                                   std::uint32_t* out, std::uint32_t* out_draws,
                                   std::size_t& undecided);
    // Takes `count` draws, one per column first_col, first_col + 1, ..., and
    // settles each pair (row, column) by the row's cut tables: writes to
    // `out`, in column order, the accepted columns and, with UNDECIDED_FLAG
    // set, the columns the cuts leave open (those the coarse cuts leave open
    // may still be settled by the fine ones), each with its draw at the same
    // place in `out_draws`. Returns how many and sets `open` to the number
    // flagged. Every column not written is rejected. `out` and `out_draws`
    // have room for `count` entries and may be written up to there.
    std::size_t (*cut_distance)(LaneStream& stream, const DistanceRow& row, std::size_t count,
                                std::uint32_t first_col, std::uint32_t* out,
                                std::uint32_t* out_draws, std::size_t& open);
};

// The table in use: the widest path the CPU supports unless one was forced.
const ScanOps& scan_ops();

SimdPath active_simd_path();
bool simd_path_supported(SimdPath path);
const char* simd_path_name(SimdPath path);

// Makes every later scan use `path`; for checks and timing. Returns false,
// changing nothing, when this CPU or build cannot run it.
bool force_simd_path(SimdPath path);

}  // namespace linkgen
