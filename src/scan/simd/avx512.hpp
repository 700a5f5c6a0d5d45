// The scan's vocabulary for AVX-512 (F, DQ, VL, BW): eight 64-bit lanes,
// sixteen 32-bit lanes, masks and compress. The unit that includes this file
// is compiled with those flags; the algorithms (simd/scan_kernels.hpp) are
// written against these names only.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/pcg_step.hpp"
#include "scan/scan_ops.hpp"
#include "scan/scan_rows.hpp"

#define LINKGEN_SIMD_NAMESPACE simd_avx512

namespace linkgen::simd_avx512 {
namespace {
constexpr int VECTOR_BYTES = 64;
}  // namespace
}  // namespace linkgen::simd_avx512

#include "scan/simd/vectors.hpp"

namespace linkgen::simd_avx512 {
namespace {

constexpr SimdPath PATH = SimdPath::avx512;
// The coarse loop holds a 16-entry float table in one register.
constexpr ScanCapabilities CAPABILITIES{true};

// Clears the upper halves of the vector registers, which the wide
// instructions leave dirty: code compiled for SSE that runs after them on the
// thread (the scan's driver, the rule as written, the caller's own loops)
// would otherwise run several times slower. Every kernel calls it where its
// vector work ends; scripts/check-upper-state.py checks the objects for it.
inline void clear_upper_state() { _mm256_zeroupper(); }

struct LaneStep {
    U64v mult;
    U64v add;
};

inline LaneStep make_lane_step(std::uint64_t mult, std::uint64_t add) {
    return LaneStep{U64v{} + mult, U64v{} + add};
}

// One 64-bit multiply per lane (DQ).
inline U64v advance(U64v state, const LaneStep& step) { return state * step.mult + step.add; }

inline U32v block_draws(U64v first, U64v second) {
    const __m512 a = _mm512_castsi512_ps((__m512i)words_and_rotations(first));
    const __m512 b = _mm512_castsi512_ps((__m512i)words_and_rotations(second));
    const __m512i words = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0x88));
    const __m512i rotations = _mm512_castps_si512(_mm512_shuffle_ps(a, b, 0xdd));
    // The masked form, all lanes set: the plain one trips a false warning of
    // GCC 12 about its undefined pass-through operand.
    return (U32v)_mm512_maskz_rorv_epi32(0xffff, words, rotations) >> 8;
}

inline U32v group_draws(U64v old) {
    const U32v xorshifted = (U32v)words_and_rotations(old);
    const U32v rot = (U32v)(old >> 59);
    return pcg_rotate(xorshifted, rot) >> 8;
}

inline unsigned block_bits(I32v mask) {
    return static_cast<unsigned>(_mm512_movepi32_mask((__m512i)mask));
}

inline unsigned lane_bits(I64v mask) {
    return static_cast<unsigned>(_mm512_movepi64_mask((__m512i)mask));
}

struct CompressOrder {
    __mmask16 mask;
};

inline CompressOrder compress_order(unsigned bits) {
    return CompressOrder{static_cast<__mmask16>(bits)};
}

inline void compress_store(const CompressOrder& order, U32v values, std::uint32_t* to) {
    _mm512_storeu_si512(to, _mm512_maskz_compress_epi32(order.mask, (__m512i)values));
}

inline std::size_t compress_count(const CompressOrder& order) {
    return static_cast<std::size_t>(__builtin_popcount(order.mask));
}

inline std::size_t compress_columns(const CompressOrder& order, std::uint32_t first,
                                    std::uint32_t* to) {
    compress_store(order, block_columns(first), to);
    return compress_count(order);
}

inline F64v vector_sqrt(F64v s) {
    return (F64v)_mm512_mask_sqrt_pd(_mm512_setzero_pd(), 0xff, (__m512d)s);
}

inline void load_positions(const double* xyz, F64v& x, F64v& y, F64v& z) {
    const F64v m0 = load<F64v>(xyz);
    const F64v m1 = load<F64v>(xyz + 8);
    const F64v m2 = load<F64v>(xyz + 16);
    x = __builtin_shufflevector(__builtin_shufflevector(m0, m1, 0, 3, 6, 9, 12, 15, 0, 0), m2, 0, 1,
                                2, 3, 4, 5, 10, 13);
    y = __builtin_shufflevector(__builtin_shufflevector(m0, m1, 1, 4, 7, 10, 13, 0, 0, 0), m2, 0, 1,
                                2, 3, 4, 8, 11, 14);
    z = __builtin_shufflevector(__builtin_shufflevector(m0, m1, 2, 5, 8, 11, 14, 0, 0, 0), m2, 0, 1,
                                2, 3, 4, 9, 12, 15);
}

inline U64v load_types(const std::uint8_t* types) {
    typedef std::uint8_t U8v __attribute__((vector_size(QWORDS)));
    return __builtin_convertvector(load<U8v>(types), U64v);
}

inline U64v gather_cuts(const DistanceCuts* cuts, U64v index) {
    return (U64v)_mm512_mask_i64gather_epi64(_mm512_setzero_si512(), 0xff, (__m512i)index, cuts, 8);
}

inline void split_cuts(U64v entries, F64v& reject_beyond, F64v& accept_within) {
    const F32v halves = (F32v)entries;
    reject_beyond = __builtin_convertvector(
        __builtin_shufflevector(halves, halves, 0, 2, 4, 6, 8, 10, 12, 14), F64v);
    accept_within = __builtin_convertvector(
        __builtin_shufflevector(halves, halves, 1, 3, 5, 7, 9, 11, 13, 15), F64v);
}

// For the coarse loop. A 16-entry float table in one register, and its
// entries for a block of indices (bits 0 to 3 used).
struct SixteenFloats {
    __m512 entries;
};

inline SixteenFloats load_sixteen(const float* table) {
    return SixteenFloats{_mm512_loadu_ps(table)};
}

inline F32v lookup_sixteen(const SixteenFloats& table, U32v index) {
    return (F32v)_mm512_maskz_permutexvar_ps(0xffff, (__m512i)index, table.entries);
}

// Lanes of `if_set` where `mask` is set (all ones), else of `if_clear`.
inline F32v blend(I32v mask, F32v if_clear, F32v if_set) {
    return (F32v)_mm512_mask_blend_ps(_mm512_movepi32_mask((__m512i)mask), (__m512)if_clear,
                                      (__m512)if_set);
}

inline I32v blend(I32v mask, I32v if_clear, I32v if_set) {
    return (I32v)_mm512_mask_blend_epi32(_mm512_movepi32_mask((__m512i)mask), (__m512i)if_clear,
                                         (__m512i)if_set);
}

// Lanes set where a and b are equal or either is NaN.
inline I32v equal_or_unordered(F32v a, F32v b) {
    return (I32v)_mm512_movm_epi32(_mm512_cmp_ps_mask((__m512)a, (__m512)b, _CMP_EQ_UQ));
}

// Two groups' doubles rounded to float, as one block in order.
inline F32v narrow_pair(F64v first, F64v second) {
    typedef float F32h __attribute__((vector_size(VECTOR_BYTES / 2)));
    return __builtin_shufflevector(__builtin_convertvector(first, F32h),
                                   __builtin_convertvector(second, F32h), 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                   9, 10, 11, 12, 13, 14, 15);
}

// The low halves of two groups' 64-bit lanes as one block in order.
inline U32v pack_low_halves(U64v first, U64v second) {
    typedef std::uint32_t U32h __attribute__((vector_size(VECTOR_BYTES / 2)));
    return __builtin_shufflevector(__builtin_convertvector(first, U32h),
                                   __builtin_convertvector(second, U32h), 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                   9, 10, 11, 12, 13, 14, 15);
}

}  // namespace
}  // namespace linkgen::simd_avx512
