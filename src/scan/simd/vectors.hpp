// The vector types and lane layout of one instruction set's scan, from its
// VECTOR_BYTES: included by that set's header (simd/<set>.hpp) after it has
// defined LINKGEN_SIMD_NAMESPACE and, in it, VECTOR_BYTES. Everything here
// has internal linkage within that namespace.

#include <cstdint>

#include "engine/lane_stream.hpp"

namespace linkgen::LINKGEN_SIMD_NAMESPACE {
namespace {

constexpr int LANES = LaneStream::LANES;

// Native vectors of this unit's width (VECTOR_BYTES), GROUPS of them
// holding the LANES states; the loops over groups are unrolled so that the
// groups stay in registers and their multiply chains overlap. The draws of
// two groups fill one vector of 32-bit lanes, a block, compared at once.
constexpr int QWORDS = VECTOR_BYTES / 8;
constexpr int GROUPS = LANES / QWORDS;
constexpr int BLOCK_LANES = 2 * QWORDS;
constexpr int BLOCKS = GROUPS / 2;
typedef std::uint64_t U64v __attribute__((vector_size(VECTOR_BYTES)));
typedef std::uint32_t U32v __attribute__((vector_size(VECTOR_BYTES)));
typedef std::int32_t I32v __attribute__((vector_size(VECTOR_BYTES)));
typedef float F32v __attribute__((vector_size(VECTOR_BYTES)));
typedef double F64v __attribute__((vector_size(VECTOR_BYTES)));
typedef std::int64_t I64v __attribute__((vector_size(VECTOR_BYTES)));
// Half a vector of 32-bit lanes: one per 64-bit lane.
typedef std::int32_t I32n __attribute__((vector_size(VECTOR_BYTES / 2)));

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

// ((old >> 18) ^ old) >> 27 has 37 bits: the xorshifted word in the low half
// and, in the high half, bits 59 .. 63 of old (the shift by 18 brings only
// zeros there), which are the rotation.
inline U64v words_and_rotations(U64v old) { return ((old >> 18) ^ old) >> 27; }

// 0, 1, ..., BLOCK_LANES - 1, one per 32-bit lane (a constant once inlined).
inline U32v lane_numbers() {
    U32v numbers = U32v{};
    for (int lane = 0; lane < BLOCK_LANES; ++lane) {
        numbers[lane] = static_cast<std::uint32_t>(lane);
    }
    return numbers;
}

// The columns first .. first + BLOCK_LANES - 1, one per 32-bit lane.
inline U32v block_columns(std::uint32_t first) { return (U32v{} + first) + lane_numbers(); }

// Every lane `value` (written lane by lane: adding it to a zero vector
// would turn a -0.0 into +0.0, and costs an addition).
template <class Vector, class Scalar>
inline Vector splat(Scalar value) {
    Vector lanes;
    for (unsigned lane = 0; lane < sizeof(Vector) / sizeof(Scalar); ++lane) {
        lanes[lane] = value;
    }
    return lanes;
}

template <class Vector, class Scalar>
inline Vector load(const Scalar* from) {
    Vector value;
    __builtin_memcpy(&value, from, sizeof(value));
    return value;
}

}  // namespace
}  // namespace linkgen::LINKGEN_SIMD_NAMESPACE
