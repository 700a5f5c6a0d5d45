// The scan's vocabulary for any CPU: one 64-bit lane per group, so that the
// vectors are plain integer and floating-point registers, which every CPU
// runs well. The algorithms (simd/scan_kernels.hpp) are written against
// these names only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/pcg_step.hpp"
#include "scan/scan_ops.hpp"
#include "scan/scan_rows.hpp"

#define LINKGEN_SIMD_NAMESPACE simd_portable

namespace linkgen::simd_portable {
namespace {
constexpr int VECTOR_BYTES = 8;
}  // namespace
}  // namespace linkgen::simd_portable

#include "scan/simd/vectors.hpp"

namespace linkgen::simd_portable {
namespace {

constexpr SimdPath PATH = SimdPath::portable;
constexpr ScanCapabilities CAPABILITIES{false};

// Scalar registers only: no upper state to clear.
inline void clear_upper_state() {}

struct LaneStep {
    U64v mult;
    U64v add;
};

inline LaneStep make_lane_step(std::uint64_t mult, std::uint64_t add) {
    return LaneStep{U64v{} + mult, U64v{} + add};
}

inline U64v advance(U64v state, const LaneStep& step) { return state * step.mult + step.add; }

inline U32v block_draws(U64v first, U64v second) {
    return U32v{pcg_draw(first[0]), pcg_draw(second[0])};
}

inline U32v group_draws(U64v old) { return U32v{pcg_draw(old[0]), 0}; }

inline unsigned block_bits(I32v mask) {
    return (static_cast<unsigned>(mask[0]) & 1u) | ((static_cast<unsigned>(mask[1]) & 1u) << 1);
}

inline unsigned lane_bits(I64v mask) { return static_cast<unsigned>(mask[0]) & 1u; }

struct CompressOrder {
    unsigned bits;
};

inline CompressOrder compress_order(unsigned bits) { return CompressOrder{bits}; }

inline void compress_store(const CompressOrder& order, U32v values, std::uint32_t* to) {
    std::size_t used = 0;
    for (int lane = 0; lane < BLOCK_LANES; ++lane) {
        to[used] = values[lane];
        used += (order.bits >> lane) & 1u;
    }
}

// The columns as plain integers: cheaper than lanes of a vector here.
inline std::size_t compress_columns(const CompressOrder& order, std::uint32_t first,
                                    std::uint32_t* to) {
    std::size_t used = 0;
    for (int lane = 0; lane < BLOCK_LANES; ++lane) {
        to[used] = first + static_cast<std::uint32_t>(lane);
        used += (order.bits >> lane) & 1u;
    }
    return used;
}

// Two lanes (bits below 4): without a population count instruction to rely on.
inline std::size_t compress_count(const CompressOrder& order) {
    return (order.bits & 1u) + (order.bits >> 1);
}

inline F64v vector_sqrt(F64v s) { return F64v{__builtin_sqrt(s[0])}; }

inline void load_positions(const double* xyz, F64v& x, F64v& y, F64v& z) {
    x = F64v{xyz[0]};
    y = F64v{xyz[1]};
    z = F64v{xyz[2]};
}

inline U64v load_types(const std::uint8_t* types) { return U64v{types[0]}; }

inline U64v gather_cuts(const DistanceCuts* cuts, U64v index) {
    U64v entry;
    __builtin_memcpy(&entry, cuts + index[0], sizeof(entry));
    return entry;
}

inline void split_cuts(U64v entries, F64v& reject_beyond, F64v& accept_within) {
    DistanceCuts cut;
    __builtin_memcpy(&cut, &entries, sizeof(cut));
    reject_beyond = F64v{static_cast<double>(cut.reject_beyond)};
    accept_within = F64v{static_cast<double>(cut.accept_within)};
}

}  // namespace
}  // namespace linkgen::simd_portable
