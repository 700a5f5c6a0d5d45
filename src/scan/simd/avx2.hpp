// The scan's vocabulary for AVX2: four 64-bit lanes, eight 32-bit lanes. The
// unit that includes this file is compiled with -mavx2; the algorithms
// (simd/scan_kernels.hpp) are written against these names only.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/pcg_step.hpp"
#include "scan/scan_ops.hpp"
#include "scan/scan_rows.hpp"

#define LINKGEN_SIMD_NAMESPACE simd_avx2

namespace linkgen::simd_avx2 {
namespace {
constexpr int VECTOR_BYTES = 32;
}  // namespace
}  // namespace linkgen::simd_avx2

#include "scan/simd/vectors.hpp"

namespace linkgen::simd_avx2 {
namespace {

constexpr SimdPath PATH = SimdPath::avx2;
// The coarse loop holds a 16-entry float table in two registers.
constexpr ScanCapabilities CAPABILITIES{true};

// Clears the upper halves of the vector registers, which the wide
// instructions leave dirty: code compiled for SSE that runs after them on the
// thread (the scan's driver, the rule as written, the caller's own loops)
// would otherwise run several times slower. Every kernel calls it where its
// vector work ends; scripts/check-upper-state.py checks the objects for it.
inline void clear_upper_state() { _mm256_zeroupper(); }

// The map of one step of LANES draws, as advance takes it: mult with the
// 32-bit halves of each lane swapped as well.
struct LaneStep {
    U64v mult;
    U64v swapped;
    U64v add;
};

inline LaneStep make_lane_step(std::uint64_t mult, std::uint64_t add) {
    const U64v mults = U64v{} + mult;
    return LaneStep{mults, (mults >> 32) | (mults << 32), U64v{} + add};
}

// state * mult + add lane by lane, modulo 2^64: the low halves' full
// product, and the two cross products (of which only the low 32 bits count)
// from one 32-bit multiply, summed in the high half.
inline U64v advance(U64v state, const LaneStep& step) {
    const __m256i lows = _mm256_mul_epu32((__m256i)state, (__m256i)step.mult);
    const __m256i cross = _mm256_mullo_epi32((__m256i)state, (__m256i)step.swapped);
    const __m256i cross_sum = _mm256_add_epi32(cross, _mm256_slli_epi64(cross, 32));
    return (U64v)lows + ((U64v)cross_sum & 0xffffffff00000000ULL) + step.add;
}

// The draws of one block from the states of its two groups.
inline U32v block_draws(U64v first, U64v second) {
    const __m256 a = _mm256_castsi256_ps((__m256i)words_and_rotations(first));
    const __m256 b = _mm256_castsi256_ps((__m256i)words_and_rotations(second));
    const __m256i words = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
    const __m256i rotations = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
    // A left shift by 32 gives 0, as a rotation by 0 needs.
    const __m256i rotated = _mm256_or_si256(
        _mm256_srlv_epi32(words, rotations),
        _mm256_sllv_epi32(words, _mm256_sub_epi32(_mm256_set1_epi32(32), rotations)));
    return (U32v)_mm256_srli_epi32(rotated, 8);
}

// The draws of one group's lanes, each in the low half of its own 64-bit
// lane (the high halves hold nothing of use).
inline U32v group_draws(U64v old) {
    const U32v xorshifted = (U32v)words_and_rotations(old);
    const U32v rot = (U32v)(old >> 59);
    return pcg_rotate(xorshifted, rot) >> 8;
}

// Bit j set when 32-bit lane j of the mask is set (all ones).
inline unsigned block_bits(I32v mask) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps((__m256i)mask)));
}

// Bit j set when 64-bit lane j of the mask is set.
inline unsigned lane_bits(I64v mask) {
    return static_cast<unsigned>(_mm256_movemask_pd((__m256d)mask));
}

// For each 8-bit mask: the lanes of its set bits in order, and how many.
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

// Compaction of a block by a mask of its lanes: compress_store writes all
// BLOCK_LANES entries, the kept lanes first in order; compress_count says
// how many were kept.
struct CompressOrder {
    __m256i order;
    unsigned bits;
};

inline CompressOrder compress_order(unsigned bits) {
    return CompressOrder{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(PACKING.lanes[bits])),
                         bits};
}

inline void compress_store(const CompressOrder& order, U32v values, std::uint32_t* to) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_permutevar8x32_epi32((__m256i)values, order.order));
}

inline std::size_t compress_count(const CompressOrder& order) { return PACKING.count[order.bits]; }

// compress_store of the columns first .. first + BLOCK_LANES - 1; returns
// compress_count.
inline std::size_t compress_columns(const CompressOrder& order, std::uint32_t first,
                                    std::uint32_t* to) {
    compress_store(order, block_columns(first), to);
    return compress_count(order);
}

inline F64v vector_sqrt(F64v s) { return (F64v)_mm256_sqrt_pd((__m256d)s); }

// QWORDS consecutive nodes' coordinates from their packed (x, y, z) triples:
// 3 * QWORDS doubles from `xyz` on, all of them within those nodes.
inline void load_positions(const double* xyz, F64v& x, F64v& y, F64v& z) {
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
}

// The QWORDS column types from `types` on, one per 64-bit lane.
inline U64v load_types(const std::uint8_t* types) {
    typedef std::uint8_t U8v __attribute__((vector_size(QWORDS)));
    return __builtin_convertvector(load<U8v>(types), U64v);
}

// The cut entries at `index` (one per lane), as 64-bit lanes: the reject
// bound in the low half, the accept bound in the high half.
inline U64v gather_cuts(const DistanceCuts* cuts, U64v index) {
    // Four plain loads: the hardware gather is slower on the CPUs this runs on.
    U64v entries;
    for (int lane = 0; lane < QWORDS; ++lane) {
        __builtin_memcpy(&entries[lane], cuts + index[lane], sizeof(DistanceCuts));
    }
    return entries;
}

inline void split_cuts(U64v entries, F64v& reject_beyond, F64v& accept_within) {
    const __m256 halves = _mm256_castsi256_ps(
        _mm256_permutevar8x32_epi32((__m256i)entries, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
    reject_beyond = (F64v)_mm256_cvtps_pd(_mm256_castps256_ps128(halves));
    accept_within = (F64v)_mm256_cvtps_pd(_mm256_extractf128_ps(halves, 1));
}

// For the coarse loop. A 16-entry float table held in registers, and its
// entries for a block of indices (bits 0 to 3 of each index are used).
struct SixteenFloats {
    __m256 low;
    __m256 high;
};

inline SixteenFloats load_sixteen(const float* table) {
    return SixteenFloats{_mm256_loadu_ps(table), _mm256_loadu_ps(table + 8)};
}

inline F32v lookup_sixteen(const SixteenFloats& table, U32v index) {
    const __m256 from_low = _mm256_permutevar8x32_ps(table.low, (__m256i)index);
    const __m256 from_high = _mm256_permutevar8x32_ps(table.high, (__m256i)index);
    return (F32v)_mm256_blendv_ps(from_low, from_high,
                                  _mm256_castsi256_ps(_mm256_slli_epi32((__m256i)index, 28)));
}

// Lanes of `if_set` where `mask` is set (all ones), else of `if_clear`.
inline F32v blend(I32v mask, F32v if_clear, F32v if_set) {
    return (F32v)_mm256_blendv_ps((__m256)if_clear, (__m256)if_set, (__m256)mask);
}

inline I32v blend(I32v mask, I32v if_clear, I32v if_set) {
    return (I32v)_mm256_blendv_ps((__m256)if_clear, (__m256)if_set, (__m256)mask);
}

// Lanes set where a and b are equal or either is NaN.
inline I32v equal_or_unordered(F32v a, F32v b) {
    return (I32v)_mm256_cmp_ps((__m256)a, (__m256)b, _CMP_EQ_UQ);
}

// Two groups' doubles rounded to float, as one block in order.
inline F32v narrow_pair(F64v first, F64v second) {
    return (F32v)_mm256_set_m128(_mm256_cvtpd_ps((__m256d)second), _mm256_cvtpd_ps((__m256d)first));
}

// The low halves of two groups' 64-bit lanes as one block in order.
inline U32v pack_low_halves(U64v first, U64v second) {
    const __m256i even_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    return (U32v)_mm256_blend_epi32(_mm256_permutevar8x32_epi32((__m256i)first, even_halves),
                                    _mm256_permutevar8x32_epi32((__m256i)second, even_halves),
                                    0xf0);
}

}  // namespace
}  // namespace linkgen::simd_avx2
