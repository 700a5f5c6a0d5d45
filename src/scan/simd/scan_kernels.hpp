// The scan's hot loops, written once against the small vocabulary each
// instruction set's header supplies (simd/portable.hpp, avx2.hpp, avx512.hpp):
// lane steps, block draws and masks, compaction, square roots, position and
// cut loads. A unit includes its instruction set's header, which opens the
// set's namespace (LINKGEN_SIMD_NAMESPACE), and then this file, which compiles
// the algorithms inside it and defines the set's table, SCAN_OPS. Nothing
// here names an instruction set; what a set can do beyond the common loops
// is asked of its CAPABILITIES. Everything has internal linkage, and nothing
// from the standard library with inline code is used: an inline function
// compiled for AVX-512 in one unit must never be the copy the linker keeps
// for the others.

#include <cstddef>
#include <cstdint>

#include "engine/lane_stream.hpp"
#include "engine/pcg_step.hpp"
#include "scan/float_rounding.hpp"
#include "scan/scan_fine_cuts.hpp"
#include "scan/scan_ops.hpp"
#include "scan/scan_rows.hpp"
#include "engine/squared_distance.hpp"

namespace linkgen::LINKGEN_SIMD_NAMESPACE {

namespace {

// The states of a step's LANES draws: lane `qword` of `group` holds the
// state before the draw of column column_of(group, qword) of the step.
template <class ColumnOf>
inline void start_lanes(const LaneStream& stream, U64v (&states)[GROUPS], ColumnOf column_of) {
#pragma GCC unroll 16
    for (int group = 0; group < GROUPS; ++group) {
        U64v mult, add;
        for (int lane = 0; lane < QWORDS; ++lane) {
            mult[lane] = stream.lane_mult[column_of(group, lane)];
            add[lane] = stream.lane_add[column_of(group, lane)];
        }
        states[group] = mult * stream.state + add;
    }
}

// The map of one step of LANES draws.
inline LaneStep lane_step(const LaneStream& stream) {
    return make_lane_step(stream.lane_mult[LANES], stream.lane_add[LANES]);
}

// Writes the block's hit columns (first_col + j for bit j of hits), with
// their draws when KEEP_DRAWS, to cols[kept], kept_draws[kept] and on, and
// returns how many. All BLOCK_LANES entries are written; those past the hits
// lie within the columns already drawn, so they stay inside the buffers.
template <bool KEEP_DRAWS>
inline std::size_t pack_block(unsigned hits, std::uint32_t first_col, U32v draws,
                              std::uint32_t* cols, std::uint32_t* kept_draws, std::size_t kept) {
    const CompressOrder order = compress_order(hits);
    const std::size_t packed = compress_columns(order, first_col, cols + kept);
    if constexpr (KEEP_DRAWS) {
        compress_store(order, draws, kept_draws + kept);
    }
    return packed;
}

// Below this mean threshold a step of LANES draws has fewer than a quarter of
// a hit on average. Such rows take the hits of a step from its bit mask with
// a scalar bit scan, which runs beside the vector work and branches only on
// the rare step with two hits or more; denser rows pack every block.
constexpr std::uint32_t SPARSE_THRESHOLD = DRAW_RANGE / (4 * LANES);

// Whether hits are sparse in a row of `count` columns: by the threshold, or
// by the mean of the first per-column thresholds.
inline bool hits_are_sparse(std::size_t count, std::uint32_t threshold,
                            const std::uint32_t* thresholds) {
    if (thresholds == nullptr) {
        return threshold < SPARSE_THRESHOLD;
    }
    const std::size_t sampled = count < 64 ? count : 64;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sampled; ++i) {
        sum += thresholds[i];
    }
    return sum < static_cast<std::uint64_t>(SPARSE_THRESHOLD) * sampled;
}

// Writes the columns first_col + j for the set bits j of hits (below LANES),
// with lane_draws[j] when KEEP_DRAWS, at cols[kept], kept_draws[kept] and on;
// returns the new kept. The first hit is written whether there is one or not
// (lane LANES when there is none, which lane_draws must hold), so that a step
// with at most one hit takes no branch that depends on it.
template <bool KEEP_DRAWS>
inline std::size_t gather_sparse(unsigned hits, std::uint32_t first_col,
                                 const std::uint32_t* lane_draws, std::uint32_t* cols,
                                 std::uint32_t* kept_draws, std::size_t kept) {
    const auto lane = static_cast<unsigned>(__builtin_ctz(hits | (1u << LANES)));
    cols[kept] = first_col + lane;
    if constexpr (KEEP_DRAWS) {
        kept_draws[kept] = lane_draws[lane];
    }
    kept += hits != 0 ? 1 : 0;
    hits &= hits - 1;
    while (hits != 0) {
        const auto next = static_cast<unsigned>(__builtin_ctz(hits));
        cols[kept] = first_col + next;
        if constexpr (KEEP_DRAWS) {
            kept_draws[kept] = lane_draws[next];
        }
        ++kept;
        hits &= hits - 1;
    }
    return kept;
}

template <bool PER_COLUMN, bool KEEP_DRAWS, bool SPARSE>
std::size_t draw_and_select_impl(LaneStream& stream, std::size_t count, std::uint32_t threshold,
                                 const std::uint32_t* thresholds, std::uint32_t first_col,
                                 std::uint32_t* cols, std::uint32_t* kept_draws) {
    static_assert(LANES < 32 && BLOCKS * BLOCK_LANES == LANES, "a step's hits fit one mask");
    std::size_t kept = 0;
    std::size_t i = 0;
    if (count >= static_cast<std::size_t>(LANES)) {
        U64v states[GROUPS];
        start_lanes(stream, states, lane_column);
        const LaneStep step = lane_step(stream);
        const I32v flat = I32v{} + static_cast<std::int32_t>(threshold);
        for (; i + LANES <= count; i += LANES) {
            U32v draws[BLOCKS];
            unsigned hits[BLOCKS];
#pragma GCC unroll 8
            for (int block = 0; block < BLOCKS; ++block) {
                draws[block] = block_draws(states[2 * block], states[2 * block + 1]);
                states[2 * block] = advance(states[2 * block], step);
                states[2 * block + 1] = advance(states[2 * block + 1], step);
                I32v limits = flat;
                if constexpr (PER_COLUMN) {
                    __builtin_memcpy(&limits, thresholds + i + block * BLOCK_LANES, sizeof(limits));
                }
                // Draws and thresholds lie in 0 .. 2^24: signed lanes order them.
                hits[block] = block_bits((I32v)draws[block] < limits);
            }
            const auto col = first_col + static_cast<std::uint32_t>(i);
            if constexpr (SPARSE) {
                unsigned step_hits = 0;
                std::uint32_t lane_draws[LANES + 1];
#pragma GCC unroll 8
                for (int block = 0; block < BLOCKS; ++block) {
                    step_hits |= hits[block] << (block * BLOCK_LANES);
                    if constexpr (KEEP_DRAWS) {
                        __builtin_memcpy(lane_draws + block * BLOCK_LANES, &draws[block],
                                         sizeof(draws[block]));
                    }
                }
                if constexpr (KEEP_DRAWS) {
                    lane_draws[LANES] = 0;
                }
                kept =
                    gather_sparse<KEEP_DRAWS>(step_hits, col, lane_draws, cols, kept_draws, kept);
            } else {
#pragma GCC unroll 8
                for (int block = 0; block < BLOCKS; ++block) {
                    kept += pack_block<KEEP_DRAWS>(
                        hits[block], col + static_cast<std::uint32_t>(block * BLOCK_LANES),
                        draws[block], cols, kept_draws, kept);
                }
            }
        }
        stream.state = states[0][0];
        clear_upper_state();
    }
    for (; i < count; ++i) {
        const std::uint64_t old = stream.state;
        stream.state = pcg_step(old, stream.inc);
        const std::uint32_t draw = pcg_draw(old);
        const std::uint32_t limit = PER_COLUMN ? thresholds[i] : threshold;
        cols[kept] = first_col + static_cast<std::uint32_t>(i);
        if constexpr (KEEP_DRAWS) {
            kept_draws[kept] = draw;
        }
        kept += draw < limit ? 1 : 0;
    }
    return kept;
}

template <bool PER_COLUMN, bool KEEP_DRAWS>
std::size_t draw_and_select_by_density(LaneStream& stream, std::size_t count,
                                       std::uint32_t threshold, const std::uint32_t* thresholds,
                                       std::uint32_t first_col, std::uint32_t* cols,
                                       std::uint32_t* kept_draws) {
    return hits_are_sparse(count, threshold, thresholds)
               ? draw_and_select_impl<PER_COLUMN, KEEP_DRAWS, true>(
                     stream, count, threshold, thresholds, first_col, cols, kept_draws)
               : draw_and_select_impl<PER_COLUMN, KEEP_DRAWS, false>(
                     stream, count, threshold, thresholds, first_col, cols, kept_draws);
}

std::size_t draw_and_select(LaneStream& stream, std::size_t count, std::uint32_t threshold,
                            const std::uint32_t* thresholds, std::uint32_t first_col,
                            std::uint32_t* cols, std::uint32_t* kept_draws) {
    if (thresholds != nullptr) {
        return kept_draws != nullptr
                   ? draw_and_select_by_density<true, true>(stream, count, threshold, thresholds,
                                                            first_col, cols, kept_draws)
                   : draw_and_select_by_density<true, false>(stream, count, threshold, thresholds,
                                                             first_col, cols, kept_draws);
    }
    return kept_draws != nullptr
               ? draw_and_select_by_density<false, true>(stream, count, threshold, thresholds,
                                                         first_col, cols, kept_draws)
               : draw_and_select_by_density<false, false>(stream, count, threshold, thresholds,
                                                          first_col, cols, kept_draws);
}

// ---------------------------------------------------------------------------
// The distance rule's bound.
//
// For a pair at distance d with exponent t = d * negated_rate (computed here
// exactly as the rule computes it: same operands, same roundings, sqrt
// correctly rounded), the rule's probability is p = round(L * a), where L is
// the library's exp(t) and a the amplitude (for equal depths in the
// three-way rule, p = round(round(L * a1a2) * 0.5), which is round(L * a)
// with a = a1a2 * 0.5 up to one more rounding). Here E approximates e^t and
// v = round(E * a); the pair is accepted when v > u (1 + 2^-20) and
// rejected when v < u (1 - 2^-20), u = k 2^-24 being its draw; anything else,
// and any pair with k = 0 or t outside [-700, 700], goes to the rule as
// written.
//
// Proof that both decisions agree with p > u:
//  1. E. With n = the integer nearest t log2(e) (possibly off by one after
//     rounding t log2(e)), r = t - n ln2 has |r| <= 0.35. ln2 is split as
//     LN2_HI + LN2_LO with LN2_HI having 32 significant bits, so n LN2_HI is
//     exact for |n| <= 1024, and t - n LN2_HI is exact by Sterbenz's lemma
//     (both operands within a factor of 2, or n = 0). Subtracting the
//     rounded n LN2_LO leaves r with an absolute error below 2^-53, that is a
//     relative error below 2^-52.9 in e^r. The degree-7 Taylor polynomial of
//     e^r on |r| <= 0.35 misses by at most e^0.35 0.35^8 / 8! < 2^-26.9,
//     relative to e^r >= e^-0.35 below 2^-26.4; its coefficients and the 14
//     rounded operations that evaluate it (each term below e^0.35 in size,
//     against a sum of at least e^-0.35) add less than 2^-46. Scaling by
//     2^n (|n| <= 1010 for |t| <= 700) is exact and stays normal. So
//     |E / e^t - 1| < 2^-26, used below as 2^-24.
//  2. L. The library's exp is taken to be within 2^-51 of e^t relatively
//     (it is documented to be within one unit in the last place, 2^-52).
//  3. Rounding a product: |round(x) - x| <= 2^-53 |x| + 2^-1075 (the
//     absolute part covers underflow; nothing overflows, since the bound
//     is only used for a <= 1024 and e^t < 2^1011). The extra halving of the
//     equal-depth branch adds at most another such error.
//  Together: p = e^t a (1 + e1) + h and v = e^t a (1 + e2) + g with
//  |e1| <= 2^-50, |e2| <= 2^-23.9, |h|, |g| <= 2^-1073, so |p - v| <=
//  2^-23 v + 2^-1070. For k >= 1, u >= 2^-24 and u 2^-20 exceeds both error
//  terms by far: v > u (1 + 2^-20) gives p > u, v < u (1 - 2^-20) gives
//  p < u. The products u (1 +- 2^-20) are exact (24 + 21 bits).
// NaN anywhere (a parameter left to the exact rule carries a NaN
// amplitude) fails both comparisons and the range test, so it is undecided.
// ---------------------------------------------------------------------------

constexpr double LOG2E = 0x1.71547652b82fep0;
constexpr double LN2_HI = 0x1.62e42fee00000p-1;
constexpr double LN2_LO = 0x1.a39ef35793c76p-33;
constexpr double ROUNDING_SHIFT = 0x1.8p52;
constexpr double EXPONENT_LIMIT = 700.0;
constexpr double ACCEPT_SCALE = 0x1p-24 * (1.0 + 0x1p-20);
constexpr double REJECT_SCALE = 0x1p-24 * (1.0 - 0x1p-20);

inline F64v approximate_exp(F64v t) {
    const F64v shifted = t * LOG2E + ROUNDING_SHIFT;
    const F64v n = shifted - ROUNDING_SHIFT;
    const F64v r = (t - n * LN2_HI) - n * LN2_LO;
    // Estrin's scheme: the same terms as Horner's, with a shorter chain.
    const F64v r2 = r * r;
    const F64v r4 = r2 * r2;
    const F64v low = (r + 1.0) + r2 * (r * (1.0 / 6) + 0.5);
    const F64v high = (r * (1.0 / 120) + (1.0 / 24)) + r2 * (r * (1.0 / 5040) + (1.0 / 720));
    const F64v poly = low + r4 * high;
    // The low bits of `shifted` hold n in two's complement. Unsigned lanes
    // wrap where t is out of range (those lanes are never decided here), so
    // no lane's arithmetic is undefined.
    const U64v n_bits = (U64v)shifted - 0x4338000000000000ULL;
    const U64v scale_bits = (n_bits + 1023) << 52;
    return poly * (F64v)scale_bits;
}

// The decay pair of the pair (row, col).
inline const DecayParams& params_of(const OnePairRow& row, std::uint32_t) { return row.pair; }

inline const DecayParams& params_of(const TypePairRow& row, std::uint32_t col) {
    return row.by_column_type[row.types[col]];
}

inline const DecayParams& params_of(const DepthOrderRow& row, std::uint32_t col) {
    // The rule's depth difference and its two ordered tests, as an index
    // rather than branches; NaN fails both and means equal.
    const double depth_difference = row.depth - row.depths[col];
    const int smaller = depth_difference < 0 ? 1 : 0;
    const int larger = depth_difference > 0 ? 1 : 0;
    return row.by_order[smaller * DEPTH_SMALLER + larger * DEPTH_LARGER +
                        (1 - smaller - larger) * DEPTH_EQUAL];
}

// The candidate pairs' inputs, laid out for contiguous vector loads: the
// coordinate differences (row minus column, the rule's own subtractions) and
// the parameters the pair's rule uses. Built with plain loads, which beat
// hardware gathers on the CPUs this runs on.
template <class Row>
void gather_candidates(const Row& row, const std::uint32_t* cols, std::size_t count,
                       CandidateInputs& inputs) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t col = cols[i];
        const double* position = row.xyz + 3 * static_cast<std::size_t>(col);
        inputs.dx[i] = row.x - position[0];
        inputs.dy[i] = row.y - position[1];
        inputs.dz[i] = row.z - position[2];
        if constexpr (Row::CHOICE != PairChoice::one_pair) {
            const DecayParams& params = params_of(row, col);
            inputs.amplitude[i] = params.amplitude;
            inputs.negated_rate[i] = params.negated_rate;
        }
    }
    // Pad the last block with copies of a harmless pair; those lanes are
    // computed and never written out.
    for (std::size_t i = count; i % QWORDS != 0; ++i) {
        inputs.dx[i] = inputs.dy[i] = inputs.dz[i] = 0.0;
        inputs.amplitude[i] = inputs.negated_rate[i] = 0.0;
    }
}

template <class Row>
std::size_t decide_distance(const Row& row, const std::uint32_t* cols, const std::uint32_t* draws,
                            std::size_t count, std::uint32_t* out, std::uint32_t* out_draws,
                            std::size_t& undecided) {
    CandidateInputs& inputs = *row.inputs;
    gather_candidates(row, cols, count, inputs);
    std::size_t written = 0;
    std::size_t flagged = 0;
    for (std::size_t i = 0; i < count; i += QWORDS) {
        const F64v d = vector_sqrt(squared_distance(
            load<F64v>(inputs.dx + i), load<F64v>(inputs.dy + i), load<F64v>(inputs.dz + i)));
        F64v amplitude, negated_rate;
        if constexpr (Row::CHOICE == PairChoice::one_pair) {
            amplitude = F64v{} + row.pair.amplitude;
            negated_rate = F64v{} + row.pair.negated_rate;
        } else {
            amplitude = load<F64v>(inputs.amplitude + i);
            negated_rate = load<F64v>(inputs.negated_rate + i);
        }
        const F64v t = d * negated_rate;
        const F64v v = approximate_exp(t) * amplitude;
        // A full vector of draws; past `count` the buffer's slack is read and
        // those lanes are never written out. (Assembling the lanes on the
        // stack instead would make each block wait for the last one's stores.)
        const std::size_t lanes = count - i < QWORDS ? count - i : QWORDS;
        const I32n draw = load<I32n>(draws + i);
        const F64v u = __builtin_convertvector(draw, F64v);
        const I64v in_range = (t >= -EXPONENT_LIMIT) & (t <= EXPONENT_LIMIT) &
                              __builtin_convertvector(draw != 0, I64v);
        const unsigned accept = lane_bits(in_range & (v > u * ACCEPT_SCALE));
        const unsigned reject = lane_bits(in_range & (v < u * REJECT_SCALE));
        const unsigned lanes_in_use = (1u << lanes) - 1;
        const unsigned unsettled = ~(accept | reject) & lanes_in_use;
        // Few candidates connect, so most blocks write nothing.
        for (unsigned kept = (accept | unsettled) & lanes_in_use; kept != 0; kept &= kept - 1) {
            const auto lane = static_cast<std::size_t>(__builtin_ctz(kept));
            const bool open = ((unsettled >> lane) & 1u) != 0;
            out[written] = cols[i + lane] | (open ? UNDECIDED_FLAG : 0u);
            out_draws[written] = draws[i + lane];
            ++written;
            flagged += open ? 1 : 0;
        }
    }
    clear_upper_state();
    undecided = flagged;
    return written;
}

// ---------------------------------------------------------------------------
// The cut tables: each pair decided by its squared distance against the
// bounds of its set and its draw's bucket, without a square root or an
// exponential. The squared distance is computed exactly as the rule computes
// it (same subtractions, same order of additions), so the comparisons with
// the cuts are the ones build_distance_cuts proves.
// ---------------------------------------------------------------------------

// The coordinates of the QWORDS columns from `col` on: from the row's
// separate coordinate arrays when it has them, else from the packed triples.
inline void column_positions(const DistanceRowBase& row, std::uint32_t col, F64v& x, F64v& y,
                             F64v& z) {
    if (row.xs != nullptr) {
        x = load<F64v>(row.xs + col);
        y = load<F64v>(row.ys + col);
        z = load<F64v>(row.zs + col);
    } else {
        load_positions(row.xyz + 3 * static_cast<std::size_t>(col), x, y, z);
    }
}

// The set of each of the QWORDS columns' pairs from `col` on, numbered as
// the row's cut tables are.
inline U64v sets_of(const OnePairRow&, std::uint32_t) { return U64v{} + 0; }

inline U64v sets_of(const TypePairRow& row, std::uint32_t col) {
    return load_types(row.types + col);
}

inline U64v sets_of(const DepthOrderRow& row, std::uint32_t col) {
    // The rule's two ordered tests; NaN fails both and means equal.
    const F64v depth_difference = row.depth - load<F64v>(row.depths + col);
    const I64v smaller = depth_difference < 0;
    const I64v larger = depth_difference > 0;
    return (U64v)(DEPTH_EQUAL + smaller * (DEPTH_EQUAL - DEPTH_SMALLER) +
                  larger * (DEPTH_EQUAL - DEPTH_LARGER));
}

// The columns from `done` to `count` of a cut loop one at a time, after
// `written` entries (`flagged` of them open) from the vector loop.
template <class Row>
std::size_t cut_distance_tail(LaneStream& stream, const Row& row, std::size_t done,
                              std::size_t count, std::uint32_t first_col, std::uint32_t* out,
                              std::uint32_t* out_draws, std::size_t written, std::size_t flagged,
                              std::size_t& open) {
    for (std::size_t i = done; i < count; ++i) {
        const std::uint64_t old = stream.state;
        stream.state = pcg_step(old, stream.inc);
        const std::uint32_t draw = pcg_draw(old);
        const auto col = first_col + static_cast<std::uint32_t>(i);
        const FineCut cut = fine_cut(row, col, draw);
        if (cut.beyond) {
            continue;
        }
        out[written] = col | (cut.within ? 0u : UNDECIDED_FLAG);
        out_draws[written] = draw;
        ++written;
        flagged += cut.within ? 0 : 1;
    }
    open = flagged;
    return written;
}

template <class Row>
std::size_t cut_distance(LaneStream& stream, const Row& row, std::size_t count,
                         std::uint32_t first_col, std::uint32_t* out, std::uint32_t* out_draws,
                         std::size_t& open) {
    const auto shift = static_cast<unsigned>(DRAW_BITS - row.bucket_bits);
    const auto set_shift = static_cast<unsigned>(row.bucket_bits);
    constexpr unsigned LANE_MASK = (1u << QWORDS) - 1;
    std::size_t written = 0;
    std::size_t flagged = 0;
    std::size_t i = 0;
    if (count >= static_cast<std::size_t>(LANES)) {
        U64v states[GROUPS];
        start_lanes(stream, states, [](int group, int qword) { return group * QWORDS + qword; });
        const LaneStep step = lane_step(stream);
        for (; i + LANES <= count; i += LANES) {
            U32v draws[GROUPS];
            unsigned kept[GROUPS];
            unsigned unsettled[GROUPS];
            unsigned any = 0;
#pragma GCC unroll 16
            for (int group = 0; group < GROUPS; ++group) {
                draws[group] = group_draws(states[group]);
                states[group] = advance(states[group], step);
                const auto col = first_col + static_cast<std::uint32_t>(i + group * QWORDS);
                F64v x, y, z;
                column_positions(row, col, x, y, z);
                const F64v squares = squared_distance(row.x - x, row.y - y, row.z - z);
                const U64v index = (((U64v)draws[group] & 0xffffffffu) >> shift) |
                                   (sets_of(row, col) << set_shift);
                F64v reject_beyond, accept_within;
                split_cuts(gather_cuts(row.cuts, index), reject_beyond, accept_within);
                const unsigned rejected = lane_bits(squares > reject_beyond);
                const unsigned accepted = lane_bits(squares < accept_within);
                kept[group] = ~rejected & LANE_MASK;
                unsettled[group] = ~(rejected | accepted) & LANE_MASK;
                any |= kept[group];
            }
            // Most blocks connect nothing.
            if (any == 0) {
                continue;
            }
#pragma GCC unroll 16
            for (int group = 0; group < GROUPS; ++group) {
                const auto col = first_col + static_cast<std::uint32_t>(i + group * QWORDS);
                for (unsigned bits = kept[group]; bits != 0; bits &= bits - 1) {
                    const auto lane = static_cast<unsigned>(__builtin_ctz(bits));
                    const bool is_open = ((unsettled[group] >> lane) & 1u) != 0;
                    out[written] = (col + lane) | (is_open ? UNDECIDED_FLAG : 0u);
                    out_draws[written] = draws[group][2 * lane];
                    ++written;
                    flagged += is_open ? 1 : 0;
                }
            }
        }
        stream.state = states[0][0];
        clear_upper_state();
    }
    return cut_distance_tail(stream, row, i, count, first_col, out, out_draws, written, flagged,
                             open);
}

// Whether the instruction set has a coarse cut loop for rows like Row: an
// instruction set whose CAPABILITIES say so includes simd/coarse_cut_loop.hpp,
// which gives the loop.
template <class Row, bool HAS_COARSE_CUTS = CAPABILITIES.coarse_cuts>
struct CoarseCutLoop {
    static_assert(!HAS_COARSE_CUTS, "an instruction set with coarse cuts includes their loop");
    static constexpr decltype(DistanceKernels<Row>::cut_coarse) function = nullptr;
};

}  // namespace

}  // namespace linkgen::LINKGEN_SIMD_NAMESPACE
