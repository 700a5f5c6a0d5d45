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
// groups stay in registers and their multiply chains overlap.
constexpr int QWORDS = LINKGEN_SIMD_BYTES / 8;
constexpr int GROUPS = LANES / QWORDS;
typedef std::uint64_t U64v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::uint32_t U32v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::int32_t I32v __attribute__((vector_size(LINKGEN_SIMD_BYTES)));
typedef std::uint32_t U32half __attribute__((vector_size(LINKGEN_SIMD_BYTES / 2)));

// Bit 2j set when 32-bit lane 2j of the mask is set (all ones), j < QWORDS.
inline unsigned even_sign_bits(I32v mask) {
#if defined(__AVX512F__)
    return static_cast<unsigned>(_mm512_movepi32_mask((__m512i)mask)) & 0x5555u;
#elif defined(__AVX2__)
    return static_cast<unsigned>(_mm256_movemask_ps((__m256)mask)) & 0x55u;
#else
    unsigned bits = 0;
    for (int lane = 0; lane < QWORDS; ++lane) {
        bits |= (static_cast<unsigned>(mask[2 * lane]) & 1u) << (2 * lane);
    }
    return bits;
#endif
}

// The top 24 bits of the XSH RR output for the state `old`.
inline std::uint32_t draw_of(std::uint64_t old) {
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return ((xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u))) >> 8;
}

// The same per 64-bit lane, computed in 32-bit lanes: the low half of each
// 64-bit lane receives the draw (the high halves hold nothing of use). The
// 32-bit truncation of the xorshift is the low half itself, and the rotation
// 32-bit shifts do the rest.
inline U32v draws_of(U64v old) {
#if LINKGEN_SIMD_BYTES > 8
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "draws sit in the low halves");
    const U32v xorshifted = (U32v)(((old >> 18) ^ old) >> 27);
    const U32v rot = (U32v)(old >> 59);
    return ((xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u))) >> 8;
#else
    // One lane: plain integer code, which every CPU runs well.
    return U32v{draw_of(old[0]), 0};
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

template <bool PER_COLUMN, bool KEEP_DRAWS>
std::size_t draw_and_select_impl(LaneStream& stream, std::size_t count, std::uint32_t threshold,
                                 const std::uint32_t* thresholds, std::uint32_t first_col,
                                 std::uint32_t* cols, std::uint32_t* kept_draws) {
    std::size_t kept = 0;
    std::size_t i = 0;
    if (count >= static_cast<std::size_t>(LANES)) {
        U64v states[GROUPS];
#pragma GCC unroll 16
        for (int group = 0; group < GROUPS; ++group) {
            U64v mult, add;
            for (int lane = 0; lane < QWORDS; ++lane) {
                mult[lane] = stream.lane_mult[group * QWORDS + lane];
                add[lane] = stream.lane_add[group * QWORDS + lane];
            }
            states[group] = mult * stream.state + add;
        }
        const std::uint64_t block_mult = stream.lane_mult[LANES];
        const std::uint64_t block_add = stream.lane_add[LANES];
#if defined(__AVX2__) && !defined(__AVX512F__)
        const __m256i flat = _mm256_set1_epi32(static_cast<std::int32_t>(threshold));
        const __m256i lane_numbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i even_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        for (; i + LANES <= count; i += LANES) {
            // Eight draws at a time in column order (two groups' low halves),
            // compared at once; hits are packed by a permutation from the
            // table, so that dense rows cost no branch per lane.
            __m256i packed[GROUPS / 2];
            unsigned hits[GROUPS / 2];
            unsigned any = 0;
#pragma GCC unroll 8
            for (int pair = 0; pair < GROUPS / 2; ++pair) {
                const __m256i low = _mm256_permutevar8x32_epi32(
                    (__m256i)draws_of(states[2 * pair]), even_halves);
                const __m256i high = _mm256_permutevar8x32_epi32(
                    (__m256i)draws_of(states[2 * pair + 1]), even_halves);
                states[2 * pair] = states[2 * pair] * block_mult + block_add;
                states[2 * pair + 1] = states[2 * pair + 1] * block_mult + block_add;
                packed[pair] = _mm256_blend_epi32(low, high, 0xf0);
                __m256i limits = flat;
                if constexpr (PER_COLUMN) {
                    limits = _mm256_loadu_si256(
                        reinterpret_cast<const __m256i*>(thresholds + i + 8 * pair));
                }
                hits[pair] = static_cast<unsigned>(
                    _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limits, packed[pair]))));
                any |= hits[pair];
            }
            if (any == 0) {
                continue;
            }
#pragma GCC unroll 8
            for (int pair = 0; pair < GROUPS / 2; ++pair) {
                const __m256i order = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(PACKING.lanes[hits[pair]]));
                const __m256i columns = _mm256_add_epi32(
                    _mm256_set1_epi32(static_cast<std::int32_t>(first_col + i + 8 * pair)),
                    lane_numbers);
                // Eight entries are written; only the hits are kept, and the
                // rest lie within the lanes already drawn.
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(cols + kept),
                                    _mm256_permutevar8x32_epi32(columns, order));
                if constexpr (KEEP_DRAWS) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept_draws + kept),
                                        _mm256_permutevar8x32_epi32(packed[pair], order));
                }
                kept += PACKING.count[hits[pair]];
            }
        }
#else
        const I32v flat = I32v{} + static_cast<std::int32_t>(threshold);
        for (; i + LANES <= count; i += LANES) {
            U32v draws[GROUPS];
            unsigned hits[GROUPS];
            unsigned any = 0;
#pragma GCC unroll 16
            for (int group = 0; group < GROUPS; ++group) {
                draws[group] = draws_of(states[group]);
                states[group] = states[group] * block_mult + block_add;
                I32v limits = flat;
                if constexpr (PER_COLUMN) {
                    U32half packed;
                    __builtin_memcpy(&packed, thresholds + i + group * QWORDS, sizeof(packed));
                    limits = (I32v)__builtin_convertvector(packed, U64v);
                }
                hits[group] = even_sign_bits((I32v)draws[group] < limits);
                any |= hits[group];
            }
            if (any == 0) {
                continue;
            }
            // Branch-free compaction: every lane is written, only hits advance.
            const auto col = first_col + static_cast<std::uint32_t>(i);
#pragma GCC unroll 16
            for (int group = 0; group < GROUPS; ++group) {
#pragma GCC unroll 8
                for (int lane = 0; lane < QWORDS; ++lane) {
                    cols[kept] = col + static_cast<std::uint32_t>(group * QWORDS + lane);
                    if constexpr (KEEP_DRAWS) {
                        kept_draws[kept] = draws[group][2 * lane];
                    }
                    kept += (hits[group] >> (2 * lane)) & 1u;
                }
            }
        }
#endif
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

std::size_t draw_and_select(LaneStream& stream, std::size_t count, std::uint32_t threshold,
                            const std::uint32_t* thresholds, std::uint32_t first_col,
                            std::uint32_t* cols, std::uint32_t* kept_draws) {
    if (thresholds != nullptr) {
        return kept_draws != nullptr
                   ? draw_and_select_impl<true, true>(stream, count, threshold, thresholds,
                                                      first_col, cols, kept_draws)
                   : draw_and_select_impl<true, false>(stream, count, threshold, thresholds,
                                                       first_col, cols, kept_draws);
    }
    return kept_draws != nullptr
               ? draw_and_select_impl<false, true>(stream, count, threshold, thresholds,
                                                   first_col, cols, kept_draws)
               : draw_and_select_impl<false, false>(stream, count, threshold, thresholds,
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

}  // namespace

extern const ScanOps SCAN_OPS;
const ScanOps SCAN_OPS = {draw_and_select, decide_distance};

}  // namespace linkgen::LINKGEN_SIMD_NAMESPACE
