// The body of the scan's hot loops, written once with the compiler's generic
// vector types and compiled by several translation units, each with its own
// instruction-set flags and its own LINKGEN_SIMD_NAMESPACE. Everything here
// has internal linkage or lives in that namespace, and nothing from the
// standard library with inline code is used: an inline function compiled for
// AVX-512 in one unit must never be the copy the linker keeps for the others.
//
// Each unit defines LINKGEN_SIMD_NAMESPACE and includes this file; the vector
// width follows from the instruction set the unit is compiled for.

#include <cstddef>
#include <cstdint>

#include "engine/lane_stream.hpp"
#include "models/scan_ops.hpp"

#if defined(__AVX512F__)
#include <immintrin.h>
#define LINKGEN_SIMD_BYTES 64
#elif defined(__AVX2__)
#include <immintrin.h>
#define LINKGEN_SIMD_BYTES 32
#else
#define LINKGEN_SIMD_BYTES 8
#endif

namespace linkgen::LINKGEN_SIMD_NAMESPACE {

namespace {

constexpr int LANES = LaneStream::LANES;
constexpr std::uint64_t MULTIPLIER = 0x5851f42d4c957f2dULL;

// Native vectors of this unit's width (LINKGEN_SIMD_BYTES), GROUPS of them
// holding the LANES states; the loops over groups are unrolled so that the
// groups stay in registers and their multiply chains overlap. The draws of
// two groups fill one vector of 32-bit lanes, a block, compared at once.
constexpr int QWORDS = LINKGEN_SIMD_BYTES / 8;
constexpr int GROUPS = LANES / QWORDS;
constexpr int BLOCK_LANES = 2 * QWORDS;
constexpr int BLOCKS = GROUPS / 2;
typedef std::uint64_t U64v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::uint32_t U32v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::int32_t I32v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));

// A block is packed the way a two-source 32-bit shuffle does it: in each 128
// bits, two lanes from the first group, then two from the second (one each
// for single-lane groups). Lane `qword` of `group` draws for the column it
// lands on, counted from the first column of a step, so every block comes
// out in column order without a permutation.
constexpr int SEGMENT = QWORDS < 2 ? 1 : 2;

constexpr int lane_column(int group, int qword) {
    return (group / 2) * BLOCK_LANES + (qword / SEGMENT) * 2 * SEGMENT + (group % 2) * SEGMENT +
           qword % SEGMENT;
}

// The top 24 bits of the XSH RR output for the state `old`.
inline std::uint32_t draw_of(std::uint64_t old) {
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return ((xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u))) >> 8;
}

#if LINKGEN_SIMD_BYTES > 8
// ((old >> 18) ^ old) >> 27 has 37 bits: the xorshifted word in the low half
// and, in the high half, bits 59 .. 63 of old (the shift by 18 brings only
// zeros there), which are the rotation.
inline U64v words_and_rotations(U64v old) { return ((old >> 18) ^ old) >> 27; }
#endif

#if defined(__AVX2__) && !defined(__AVX512F__)
// mult with the 32-bit halves of each lane swapped, for advance.
inline U64v swap_halves(U64v mult) { return (mult >> 32) | (mult << 32); }

// state * mult + add lane by lane, modulo 2^64, with swapped = swap_halves(mult):
// the low halves' full product, and the two cross products (of which only the
// low 32 bits count) from one 32-bit multiply, summed in the high half.
inline U64v advance(U64v state, U64v mult, U64v swapped, U64v add) {
    const __m256i lows = _mm256_mul_epu32((__m256i)state, (__m256i)mult);
    const __m256i cross = _mm256_mullo_epi32((__m256i)state, (__m256i)swapped);
    const __m256i cross_sum = _mm256_add_epi32(cross, _mm256_slli_epi64(cross, 32));
    return (U64v)lows + ((U64v)cross_sum & 0xffffffff00000000ULL) + add;
}
#else
inline U64v swap_halves(U64v mult) { return mult; }

inline U64v advance(U64v state, U64v mult, U64v, U64v add) { return state * mult + add; }
#endif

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

// The map of one step of LANES draws, as advance takes it.
struct LaneStep {
    U64v mult;
    U64v swapped;
    U64v add;
};

inline LaneStep lane_step(const LaneStream& stream) {
    const U64v mult = U64v{} + stream.lane_mult[LANES];
    return LaneStep{mult, swap_halves(mult), U64v{} + stream.lane_add[LANES]};
}

// The draws of one block from the states of its two groups.
inline U32v block_draws(U64v first, U64v second) {
#if defined(__AVX512F__)
    const __m512 a = _mm512_castsi512_ps((__m512i)words_and_rotations(first));
    const __m512 b = _mm512_castsi512_ps((__m512i)words_and_rotations(second));
    const __m512i words = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0x88));
    const __m512i rotations = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0xdd));
    // The masked form, all lanes set: the plain one trips a false warning of
    // GCC 12 about its undefined pass-through operand.
    return (U32v)_mm512_maskz_rorv_epi32(0xffff, words, rotations) >> 8;
#elif defined(__AVX2__)
    const __m256 a = _mm256_castsi256_ps((__m256i)words_and_rotations(first));
    const __m256 b = _mm256_castsi256_ps((__m256i)words_and_rotations(second));
    const __m256i words = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
    const __m256i rotations = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
    // A left shift by 32 gives 0, as a rotation by 0 needs.
    const __m256i rotated = _mm256_or_si256(
        _mm256_srlv_epi32(words, rotations),
        _mm256_sllv_epi32(words, _mm256_sub_epi32(_mm256_set1_epi32(32), rotations)));
    return (U32v)_mm256_srli_epi32(rotated, 8);
#else
    // One lane per group: plain integer code, which every CPU runs well.
    return U32v{draw_of(first[0]), draw_of(second[0])};
#endif
}

// Bit j set when 32-bit lane j of the mask is set (all ones).
inline unsigned block_bits(I32v mask) {
#if defined(__AVX512F__)
    return static_cast<unsigned>(_mm512_movepi32_mask((__m512i)mask));
#elif defined(__AVX2__)
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps((__m256i)mask)));
#else
    return (static_cast<unsigned>(mask[0]) & 1u) | ((static_cast<unsigned>(mask[1]) & 1u) << 1);
#endif
}

#if defined(__AVX2__) && !defined(__AVX512F__)
// For each 8-bit hit mask: the lanes of its set bits in order, and how many.
struct PackingTable {
    std::uint32_t lanes[256][8];
    std::uint32_t count[256];
};

constexpr PackingTable make_packing_table() {
    PackingTable table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned used = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1u) {
                table.lanes[mask][used++] = lane;
            }
        }
        table.count[mask] = used;
    }
    return table;
}

constexpr PackingTable PACKING = make_packing_table();
#endif

// Writes the block's hit columns (first_col + j for bit j of hits), with
// their draws when KEEP_DRAWS, to cols[kept], kept_draws[kept] and on, and
// returns how many. All BLOCK_LANES entries are written; those past the hits
// lie within the columns already drawn, so they stay inside the buffers.
template <bool KEEP_DRAWS>
inline std::size_t pack_block(unsigned hits, std::uint32_t first_col, U32v draws,
                              std::uint32_t* cols, std::uint32_t* kept_draws, std::size_t kept) {
#if defined(__AVX512F__)
    const auto mask = static_cast<__mmask16>(hits);
    const __m512i columns =
        _mm512_add_epi32(_mm512_set1_epi32(static_cast<std::int32_t>(first_col)),
                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    _mm512_storeu_si512(cols + kept, _mm512_maskz_compress_epi32(mask, columns));
    if constexpr (KEEP_DRAWS) {
        _mm512_storeu_si512(kept_draws + kept, _mm512_maskz_compress_epi32(mask, (__m512i)draws));
    }
    return static_cast<std::size_t>(__builtin_popcount(hits));
#elif defined(__AVX2__)
    const __m256i order =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACKING.lanes[hits]));
    const __m256i columns =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(first_col)),
                         _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cols + kept),
                        _mm256_permutevar8x32_epi32(columns, order));
    if constexpr (KEEP_DRAWS) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept_draws + kept),
                            _mm256_permutevar8x32_epi32((__m256i)draws, order));
    }
    return PACKING.count[hits];
#else
    std::size_t used = 0;
    for (int lane = 0; lane < BLOCK_LANES; ++lane) {
        cols[kept + used] = first_col + static_cast<std::uint32_t>(lane);
        if constexpr (KEEP_DRAWS) {
            kept_draws[kept + used] = draws[lane];
        }
        used += (hits >> lane) & 1u;
    }
    return used;
#endif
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
                states[2 * block] =
                    advance(states[2 * block], step.mult, step.swapped, step.add);
                states[2 * block + 1] =
                    advance(states[2 * block + 1], step.mult, step.swapped, step.add);
                I32v limits = flat;
                if constexpr (PER_COLUMN) {
                    __builtin_memcpy(&limits, thresholds + i + block * BLOCK_LANES,
                                     sizeof(limits));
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
                kept = gather_sparse<KEEP_DRAWS>(step_hits, col, lane_draws, cols, kept_draws,
                                                 kept);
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
    }
    for (; i < count; ++i) {
        const std::uint64_t old = stream.state;
        stream.state = old * MULTIPLIER + stream.inc;
        const std::uint32_t draw = draw_of(old);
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
                   : draw_and_select_by_density<true, false>(stream, count, threshold,
                                                             thresholds, first_col, cols,
                                                             kept_draws);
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

typedef double F64v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::int64_t I64v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::int32_t I32n __attribute__((vector_size(LINKGEN_SIMD_BYTES / 2)));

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

// The few operations the generic vectors do not express well.
inline F64v vector_sqrt(F64v s) {
#if defined(__AVX512F__)
    return (F64v)_mm512_mask_sqrt_pd(_mm512_setzero_pd(), 0xff, (__m512d)s);
#elif defined(__AVX2__)
    return (F64v)_mm256_sqrt_pd((__m256d)s);
#else
    return F64v{__builtin_sqrt(s[0])};
#endif
}

// Bit j set when 64-bit lane j of the mask is set.
inline unsigned lane_bits(I64v mask) {
#if defined(__AVX512F__)
    return static_cast<unsigned>(_mm512_movepi64_mask((__m512i)mask));
#elif defined(__AVX2__)
    return static_cast<unsigned>(_mm256_movemask_pd((__m256d)mask));
#else
    return static_cast<unsigned>(mask[0]) & 1u;
#endif
}

// The candidate pairs' inputs, laid out for contiguous vector loads: the
// coordinate differences (row minus column, the rule's own subtractions) and
// the parameters the pair's rule uses. Built with plain loads, which beat
// hardware gathers on the CPUs this runs on.
template <DecayChoice CHOICE>
void gather_candidates(const DistanceRow& row, const std::uint32_t* cols, std::size_t count,
                       CandidateInputs& inputs) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t col = cols[i];
        const double* position = row.xyz + 3 * static_cast<std::size_t>(col);
        inputs.dx[i] = row.x - position[0];
        inputs.dy[i] = row.y - position[1];
        inputs.dz[i] = row.z - position[2];
        const DecayParams* params = &row.same;
        if constexpr (CHOICE == DecayChoice::by_column_type) {
            params = &row.by_type[row.types[col]];
        } else if constexpr (CHOICE == DecayChoice::by_depth_order) {
            // The rule's depth difference and its two ordered tests, as an
            // index rather than branches; NaN fails both and means equal.
            const double depth_difference = row.depth - row.depths[col];
            const int smaller = depth_difference < 0 ? 1 : 0;
            const int larger = depth_difference > 0 ? 1 : 0;
            params = &row.by_order[smaller * DEPTH_SMALLER + larger * DEPTH_LARGER +
                                   (1 - smaller - larger) * DEPTH_EQUAL];
        }
        if constexpr (CHOICE != DecayChoice::same_for_row) {
            inputs.amplitude[i] = params->amplitude;
            inputs.negated_rate[i] = params->negated_rate;
        }
    }
    // Pad the last block with copies of a harmless pair; those lanes are
    // computed and never written out.
    for (std::size_t i = count; i % QWORDS != 0; ++i) {
        inputs.dx[i] = inputs.dy[i] = inputs.dz[i] = 0.0;
        inputs.amplitude[i] = inputs.negated_rate[i] = 0.0;
    }
}

template <class Vector, class Scalar>
inline Vector load(const Scalar* from) {
    Vector value;
    __builtin_memcpy(&value, from, sizeof(value));
    return value;
}

template <DecayChoice CHOICE>
std::size_t decide_distance_impl(const DistanceRow& row, const std::uint32_t* cols,
                                 const std::uint32_t* draws, std::size_t count,
                                 std::uint32_t* out, std::uint32_t* out_draws,
                                 std::size_t& undecided) {
    CandidateInputs& inputs = *row.inputs;
    gather_candidates<CHOICE>(row, cols, count, inputs);
    std::size_t written = 0;
    std::size_t flagged = 0;
    for (std::size_t i = 0; i < count; i += QWORDS) {
        const F64v dx = load<F64v>(inputs.dx + i);
        const F64v dy = load<F64v>(inputs.dy + i);
        const F64v dz = load<F64v>(inputs.dz + i);
        const F64v d = vector_sqrt((dx * dx + dy * dy) + dz * dz);
        F64v amplitude = F64v{} + row.same.amplitude;
        F64v negated_rate = F64v{} + row.same.negated_rate;
        if constexpr (CHOICE != DecayChoice::same_for_row) {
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
    undecided = flagged;
    return written;
}

std::size_t decide_distance(const DistanceRow& row, const std::uint32_t* cols,
                            const std::uint32_t* draws, std::size_t count, std::uint32_t* out,
                            std::uint32_t* out_draws, std::size_t& undecided) {
    switch (row.choice) {
    case DecayChoice::by_column_type:
        return decide_distance_impl<DecayChoice::by_column_type>(row, cols, draws, count, out,
                                                                 out_draws, undecided);
    case DecayChoice::by_depth_order:
        return decide_distance_impl<DecayChoice::by_depth_order>(row, cols, draws, count, out,
                                                                 out_draws, undecided);
    case DecayChoice::same_for_row:
        break;
    }
    return decide_distance_impl<DecayChoice::same_for_row>(row, cols, draws, count, out,
                                                           out_draws, undecided);
}


// ---------------------------------------------------------------------------
// The cut tables: each pair decided by its squared distance against the
// bounds of its set and its draw's bucket, without a square root or an
// exponential. The squared distance is computed exactly as the rule computes
// it (same subtractions, same order of additions), so the comparisons with
// the cuts are the ones build_distance_cuts proves.
// ---------------------------------------------------------------------------

// The draws of one group's lanes, each in the low half of its own 64-bit
// lane (the high halves hold nothing of use), so that they line up with the
// group's double-precision lanes.
inline U32v group_draws(U64v old) {
#if LINKGEN_SIMD_BYTES > 8
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "draws sit in the low halves");
    const U32v xorshifted = (U32v)words_and_rotations(old);
    const U32v rot = (U32v)(old >> 59);
    return ((xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u))) >> 8;
#else
    return U32v{draw_of(old[0]), 0};
#endif
}

// QWORDS consecutive nodes' coordinates from their packed (x, y, z) triples:
// 3 * QWORDS doubles from `xyz` on, all of them within those nodes.
inline void load_positions(const double* xyz, F64v& x, F64v& y, F64v& z) {
#if LINKGEN_SIMD_BYTES == 64
    const F64v m0 = load<F64v>(xyz);
    const F64v m1 = load<F64v>(xyz + 8);
    const F64v m2 = load<F64v>(xyz + 16);
    x = __builtin_shufflevector(__builtin_shufflevector(m0, m1, 0, 3, 6, 9, 12, 15, 0, 0), m2,
                                0, 1, 2, 3, 4, 5, 10, 13);
    y = __builtin_shufflevector(__builtin_shufflevector(m0, m1, 1, 4, 7, 10, 13, 0, 0, 0), m2,
                                0, 1, 2, 3, 4, 8, 11, 14);
    z = __builtin_shufflevector(__builtin_shufflevector(m0, m1, 2, 5, 8, 11, 14, 0, 0, 0), m2,
                                0, 1, 2, 3, 4, 9, 12, 15);
#elif LINKGEN_SIMD_BYTES == 32
    // m0 = x0 y0 z0 x1, m1 = y1 z1 x2 y2, m2 = z2 x3 y3 z3: three lane swaps
    // give x0 y0 x2 y2, z0 x1 z2 x3 and y1 z1 y3 z3, and three in-lane
    // shuffles the coordinates.
    const __m256d m0 = _mm256_loadu_pd(xyz);
    const __m256d m1 = _mm256_loadu_pd(xyz + 4);
    const __m256d m2 = _mm256_loadu_pd(xyz + 8);
    const __m256d xy = _mm256_permute2f128_pd(m0, m1, 0x30);
    const __m256d zx = _mm256_permute2f128_pd(m0, m2, 0x21);
    const __m256d yz = _mm256_permute2f128_pd(m1, m2, 0x30);
    x = (F64v)_mm256_shuffle_pd(xy, zx, 0xa);
    y = (F64v)_mm256_shuffle_pd(xy, yz, 0x5);
    z = (F64v)_mm256_shuffle_pd(zx, yz, 0xa);
#else
    x = F64v{xyz[0]};
    y = F64v{xyz[1]};
    z = F64v{xyz[2]};
#endif
}

// The coordinates of the QWORDS columns from `col` on: from the row's
// separate coordinate arrays when it has them, else from the packed triples.
inline void column_positions(const DistanceRow& row, std::uint32_t col, F64v& x, F64v& y,
                             F64v& z) {
    if (row.xs != nullptr) {
        x = load<F64v>(row.xs + col);
        y = load<F64v>(row.ys + col);
        z = load<F64v>(row.zs + col);
    } else {
        load_positions(row.xyz + 3 * static_cast<std::size_t>(col), x, y, z);
    }
}

// The cut entries at `index` (one per lane), as 64-bit lanes: the reject
// bound in the low half, the accept bound in the high half.
inline U64v gather_cuts(const DistanceCuts* cuts, U64v index) {
#if defined(__AVX512F__)
    return (U64v)_mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xff, (__m512i)index, cuts,
                                             8);
#elif defined(__AVX2__)
    // Four plain loads: the hardware gather is slower on the CPUs this runs on.
    U64v entries;
    for (int lane = 0; lane < QWORDS; ++lane) {
        __builtin_memcpy(&entries[lane], cuts + index[lane], sizeof(DistanceCuts));
    }
    return entries;
#else
    U64v entry;
    __builtin_memcpy(&entry, cuts + index[0], sizeof(entry));
    return entry;
#endif
}

inline void split_cuts(U64v entries, F64v& reject_beyond, F64v& accept_within) {
#if defined(__AVX512F__)
    typedef float F32v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
    const F32v halves = (F32v)entries;
    reject_beyond = __builtin_convertvector(
        __builtin_shufflevector(halves, halves, 0, 2, 4, 6, 8, 10, 12, 14), F64v);
    accept_within = __builtin_convertvector(
        __builtin_shufflevector(halves, halves, 1, 3, 5, 7, 9, 11, 13, 15), F64v);
#elif defined(__AVX2__)
    const __m256 halves = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(
        (__m256i)entries, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
    reject_beyond = (F64v)_mm256_cvtps_pd(_mm256_castps256_ps128(halves));
    accept_within = (F64v)_mm256_cvtps_pd(_mm256_extractf128_ps(halves, 1));
#else
    DistanceCuts cut;
    __builtin_memcpy(&cut, &entries, sizeof(cut));
    reject_beyond = F64v{static_cast<double>(cut.reject_beyond)};
    accept_within = F64v{static_cast<double>(cut.accept_within)};
#endif
}

// The set of each column's pair, numbered as the row's cut tables are.
template <DecayChoice CHOICE>
inline U64v sets_of(const DistanceRow& row, std::uint32_t col) {
    if constexpr (CHOICE == DecayChoice::by_column_type) {
#if LINKGEN_SIMD_BYTES > 8
        typedef std::uint8_t U8v __attribute__((vector_size(QWORDS)));
        return __builtin_convertvector(load<U8v>(row.types + col), U64v);
#else
        return U64v{row.types[col]};
#endif
    } else if constexpr (CHOICE == DecayChoice::by_depth_order) {
        // The rule's two ordered tests; NaN fails both and means equal.
        const F64v depth_difference = row.depth - load<F64v>(row.depths + col);
        const I64v smaller = depth_difference < 0;
        const I64v larger = depth_difference > 0;
        return (U64v)(DEPTH_EQUAL + smaller * (DEPTH_EQUAL - DEPTH_SMALLER) +
                      larger * (DEPTH_EQUAL - DEPTH_LARGER));
    } else {
        return U64v{} + 0;
    }
}

// The columns from `done` to `count` of cut_distance one at a time, after
// `written` entries (`flagged` of them open) from the vector loop.
template <DecayChoice CHOICE>
std::size_t cut_distance_tail(LaneStream& stream, const DistanceRow& row, std::size_t done,
                              std::size_t count, std::uint32_t first_col, std::uint32_t* out,
                              std::uint32_t* out_draws, std::size_t written, std::size_t flagged,
                              std::size_t& open) {
    for (std::size_t i = done; i < count; ++i) {
        const std::uint64_t old = stream.state;
        stream.state = old * MULTIPLIER + stream.inc;
        const std::uint32_t draw = draw_of(old);
        const auto col = first_col + static_cast<std::uint32_t>(i);
        const FineCut cut = fine_cut<CHOICE>(row, col, draw);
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

template <DecayChoice CHOICE>
std::size_t cut_distance_impl(LaneStream& stream, const DistanceRow& row, std::size_t count,
                              std::uint32_t first_col, std::uint32_t* out,
                              std::uint32_t* out_draws, std::size_t& open) {
    const auto shift = static_cast<unsigned>(DRAW_BITS - row.bucket_bits);
    const auto set_shift = static_cast<unsigned>(row.bucket_bits);
    constexpr unsigned LANE_MASK = (1u << QWORDS) - 1;
    std::size_t written = 0;
    std::size_t flagged = 0;
    std::size_t i = 0;
    if (count >= static_cast<std::size_t>(LANES)) {
        U64v states[GROUPS];
        start_lanes(stream, states,
                    [](int group, int qword) { return group * QWORDS + qword; });
        const LaneStep step = lane_step(stream);
        for (; i + LANES <= count; i += LANES) {
            U32v draws[GROUPS];
            unsigned kept[GROUPS];
            unsigned unsettled[GROUPS];
            unsigned any = 0;
#pragma GCC unroll 16
            for (int group = 0; group < GROUPS; ++group) {
                draws[group] = group_draws(states[group]);
                states[group] = advance(states[group], step.mult, step.swapped, step.add);
                const auto col = first_col + static_cast<std::uint32_t>(i + group * QWORDS);
                F64v x, y, z;
                column_positions(row, col, x, y, z);
                const F64v dx = row.x - x;
                const F64v dy = row.y - y;
                const F64v dz = row.z - z;
                const F64v squares = (dx * dx + dy * dy) + dz * dz;
                const U64v index = (((U64v)draws[group] & 0xffffffffu) >> shift) |
                                   (sets_of<CHOICE>(row, col) << set_shift);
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
    }
    return cut_distance_tail<CHOICE>(stream, row, i, count, first_col, out, out_draws, written,
                                     flagged, open);
}

#if defined(__AVX2__) && !defined(__AVX512F__)
// The entries of a 16-entry float table held in two registers, for eight
// 32-bit indices at once (bits 0 to 3 of each index are used).
inline __m256 lookup_sixteen(__m256 low, __m256 high, __m256i index) {
    const __m256 from_low = _mm256_permutevar8x32_ps(low, index);
    const __m256 from_high = _mm256_permutevar8x32_ps(high, index);
    return _mm256_blendv_ps(from_low, from_high,
                            _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));
}

// The low halves of two groups' 64-bit lanes as eight 32-bit lanes in order.
inline __m256i pack_low_halves(U64v first, U64v second) {
    const __m256i even_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return _mm256_blend_epi32(_mm256_permutevar8x32_epi32((__m256i)first, even_halves),
                              _mm256_permutevar8x32_epi32((__m256i)second, even_halves), 0xf0);
}

// cut_distance with the coarse cuts in registers: eight pairs are settled at
// once by their squared distance rounded to float, which decides the same
// comparisons with float bounds as the exact value does (rounding to nearest
// keeps order, and s rounds above a float R only if s > R). They only
// reject: the pairs they keep are flagged, and the caller settles them by
// the fine tables, which it would consult for the pairs they accept anyway.
// FLOAT_COPIES: the row has float copies of the positions (row.fxs) and,
// for the depth orders, of the depths (row.rounded_depths); else the squared
// distances are computed exactly and rounded, and the depths compared
// exactly.
template <DecayChoice CHOICE, bool FLOAT_COPIES>
std::size_t cut_distance_coarse(LaneStream& stream, const DistanceRow& row, std::size_t count,
                                std::uint32_t first_col, std::uint32_t* out,
                                std::uint32_t* out_draws, std::size_t& open) {
    static_assert(QWORDS == 4 && GROUPS == 4, "two groups of four make eight lanes");
    // With float coordinates the squared distance is within coarse_margin of
    // the rule's, and the bounds are widened by that much.
    const double margin = FLOAT_COPIES ? row.coarse_margin : 0.0;
    const CoarseCuts& coarse = *row.coarse;
    float reject_beyond[COARSE_ENTRIES];
    for (std::size_t entry = 0; entry < COARSE_ENTRIES; ++entry) {
        reject_beyond[entry] =
            round_up_to_float(static_cast<double>(coarse.cuts[entry].reject_beyond) + margin);
    }
    const float* const xs = row.fxs;
    const float* const ys = row.fys;
    const float* const zs = row.fzs;
    const float* const depths = row.rounded_depths;
    const __m256 row_depth = _mm256_set1_ps(row.rounded_depth);
    const __m256 row_x = _mm256_set1_ps(row.fx);
    const __m256 row_y = _mm256_set1_ps(row.fy);
    const __m256 row_z = _mm256_set1_ps(row.fz);
    const __m256 reject_low = _mm256_loadu_ps(reject_beyond);
    const __m256 reject_high = _mm256_loadu_ps(reject_beyond + 8);
    // The first set's, or by set for the depth orders.
    const auto candidates_of = [&](std::size_t set) {
        return _mm256_castsi256_ps(
            _mm256_set1_epi32(static_cast<std::int32_t>(coarse.candidates[set])));
    };
    const __m256 first_scale = _mm256_set1_ps(coarse.scale[0]);
    const __m256 second_scale = _mm256_set1_ps(coarse.scale[1]);
    const __m256 first_candidates = candidates_of(0);
    const __m256 second_candidates = candidates_of(1);
    const __m256 equal_candidates = candidates_of(DEPTH_EQUAL);
    const __m256 offset = _mm256_set1_ps(coarse.offset);
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(coarse.shift));
    const __m256i larger_set = _mm256_set1_epi32(DEPTH_LARGER);
    const __m256i equal_set = _mm256_set1_epi32(DEPTH_EQUAL);
    const __m256i eight = _mm256_set1_epi32(8);
    // Every pair kept here leaves flagged.
    __m256i flagged_columns = _mm256_add_epi32(
        _mm256_set1_epi32(static_cast<std::int32_t>(first_col | UNDECIDED_FLAG)),
        _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));

    std::size_t written = 0;
    std::size_t i = 0;
    // The lanes laid out as draw_and_select lays them, so that block_draws
    // gives each block's draws in column order.
    U64v states[GROUPS];
    start_lanes(stream, states, lane_column);
    const LaneStep step = lane_step(stream);
    for (; i + LANES <= count; i += LANES) {
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            const auto col = first_col + static_cast<std::uint32_t>(i + 8 * half);
            __m256 rounded_squares;
            if constexpr (FLOAT_COPIES) {
                const __m256 dx = _mm256_sub_ps(row_x, _mm256_loadu_ps(xs + col));
                const __m256 dy = _mm256_sub_ps(row_y, _mm256_loadu_ps(ys + col));
                const __m256 dz = _mm256_sub_ps(row_z, _mm256_loadu_ps(zs + col));
                rounded_squares = _mm256_add_ps(
                    _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)),
                    _mm256_mul_ps(dz, dz));
            } else {
                F64v squares[2];
#pragma GCC unroll 2
                for (int part = 0; part < 2; ++part) {
                    F64v x, y, z;
                    column_positions(row, col + 4 * part, x, y, z);
                    const F64v dx = row.x - x;
                    const F64v dy = row.y - y;
                    const F64v dz = row.z - z;
                    squares[part] = (dx * dx + dy * dy) + dz * dz;
                }
                rounded_squares = _mm256_set_m128(_mm256_cvtpd_ps((__m256d)squares[1]),
                                                  _mm256_cvtpd_ps((__m256d)squares[0]));
            }
            const auto draws = (__m256i)block_draws(states[2 * half], states[2 * half + 1]);
            states[2 * half] = advance(states[2 * half], step.mult, step.swapped, step.add);
            states[2 * half + 1] =
                advance(states[2 * half + 1], step.mult, step.swapped, step.add);
            // For the depth orders, the lanes whose row node is deeper
            // (the second set) and those of equal depths (no coarse cuts).
            __m256 larger = _mm256_setzero_ps();
            __m256 equal = _mm256_setzero_ps();
            if constexpr (CHOICE == DecayChoice::by_depth_order && FLOAT_COPIES) {
                // Depths that differ as floats differ the same way exactly;
                // equal floats (and NaN) count as equal depths, which the
                // coarse cuts leave to the fine ones.
                const __m256 column_depths = _mm256_loadu_ps(depths + col);
                larger = _mm256_cmp_ps(row_depth, column_depths, _CMP_GT_OQ);
                equal = _mm256_cmp_ps(row_depth, column_depths, _CMP_EQ_UQ);
            } else if constexpr (CHOICE == DecayChoice::by_depth_order) {
                const __m256i sets =
                    pack_low_halves(sets_of<CHOICE>(row, col), sets_of<CHOICE>(row, col + 4));
                larger = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sets, larger_set));
                equal = _mm256_castsi256_ps(_mm256_cmpeq_epi32(sets, equal_set));
            }
            __m256 scale = first_scale;
            __m256 candidates = first_candidates;
            if constexpr (CHOICE == DecayChoice::by_depth_order) {
                scale = _mm256_blendv_ps(first_scale, second_scale, larger);
                candidates = _mm256_blendv_ps(
                    _mm256_blendv_ps(first_candidates, second_candidates, larger),
                    equal_candidates, equal);
            }
            __m256i index = _mm256_srl_epi32(
                _mm256_castps_si256(_mm256_add_ps(
                    _mm256_mul_ps(_mm256_cvtepi32_ps(draws), scale), offset)),
                shift);
            if constexpr (CHOICE == DecayChoice::by_depth_order) {
                // The second set's cuts sit eight entries on.
                index = _mm256_add_epi32(index,
                                         _mm256_and_si256(_mm256_castps_si256(larger), eight));
            }
            const __m256i candidate =
                _mm256_cmpgt_epi32(_mm256_castps_si256(candidates), draws);
            __m256 beyond = _mm256_cmp_ps(
                rounded_squares, lookup_sixteen(reject_low, reject_high, index), _CMP_GT_OQ);
            if constexpr (CHOICE == DecayChoice::by_depth_order) {
                beyond = _mm256_andnot_ps(equal, beyond);
            }
            // Branch-free compaction, as in draw_and_select: eight entries
            // are written, only the kept ones advance.
            const auto kept = static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_andnot_ps(beyond, _mm256_castsi256_ps(candidate))));
            const __m256i order =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACKING.lanes[kept]));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written),
                                _mm256_permutevar8x32_epi32(flagged_columns, order));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_draws + written),
                                _mm256_permutevar8x32_epi32(draws, order));
            written += PACKING.count[kept];
            flagged_columns = _mm256_add_epi32(flagged_columns, eight);
        }
    }
    stream.state = states[0][0];
    return cut_distance_tail<CHOICE>(stream, row, i, count, first_col, out, out_draws, written,
                                     written, open);
}

// The coarse cut loop for the row's choice, with or without float copies.
template <DecayChoice CHOICE>
std::size_t cut_distance_coarse_for(LaneStream& stream, const DistanceRow& row,
                                    std::size_t count, std::uint32_t first_col,
                                    std::uint32_t* out, std::uint32_t* out_draws,
                                    std::size_t& open) {
    const bool float_depths =
        CHOICE != DecayChoice::by_depth_order || row.rounded_depths != nullptr;
    if (row.fxs != nullptr && float_depths) {
        return cut_distance_coarse<CHOICE, true>(stream, row, count, first_col, out, out_draws,
                                                 open);
    }
    return cut_distance_coarse<CHOICE, false>(stream, row, count, first_col, out, out_draws,
                                              open);
}
#endif

std::size_t cut_distance(LaneStream& stream, const DistanceRow& row, std::size_t count,
                         std::uint32_t first_col, std::uint32_t* out, std::uint32_t* out_draws,
                         std::size_t& open) {
#if defined(__AVX2__) && !defined(__AVX512F__)
    if (row.coarse != nullptr) {
        switch (row.choice) {
        case DecayChoice::by_column_type:
            return cut_distance_coarse_for<DecayChoice::by_column_type>(
                stream, row, count, first_col, out, out_draws, open);
        case DecayChoice::by_depth_order:
            return cut_distance_coarse_for<DecayChoice::by_depth_order>(
                stream, row, count, first_col, out, out_draws, open);
        case DecayChoice::same_for_row:
            return cut_distance_coarse_for<DecayChoice::same_for_row>(
                stream, row, count, first_col, out, out_draws, open);
        }
    }
#endif
    switch (row.choice) {
    case DecayChoice::by_column_type:
        return cut_distance_impl<DecayChoice::by_column_type>(stream, row, count, first_col, out,
                                                              out_draws, open);
    case DecayChoice::by_depth_order:
        return cut_distance_impl<DecayChoice::by_depth_order>(stream, row, count, first_col, out,
                                                              out_draws, open);
    case DecayChoice::same_for_row:
        break;
    }
    return cut_distance_impl<DecayChoice::same_for_row>(stream, row, count, first_col, out,
                                                        out_draws, open);
}

}  // namespace

extern const ScanOps SCAN_OPS;
const ScanOps SCAN_OPS = {draw_and_select, decide_distance, cut_distance};

}  // namespace linkgen::LINKGEN_SIMD_NAMESPACE
