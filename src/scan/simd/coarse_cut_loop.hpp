// The coarse cut loop, for the instruction sets whose CAPABILITIES have
// coarse_cuts: included by such a set's unit after simd/scan_kernels.hpp. It
// asks the set's vocabulary for a 16-entry float table in registers
// (load_sixteen, lookup_sixteen), for two groups' lanes as one block of
// 32-bit lanes (narrow_pair, pack_low_halves), and for a compare and a blend
// the vector operators lack or compile poorly (equal_or_unordered, blend).

#include <cstddef>
#include <cstdint>

#include "engine/lane_stream.hpp"
#include "scan/float_rounding.hpp"
#include "scan/scan_rows.hpp"
#include "engine/squared_distance.hpp"

namespace linkgen::LINKGEN_SIMD_NAMESPACE {

namespace {

// cut_distance with the coarse cuts in registers: a block of pairs is
// settled at once by their squared distance rounded to float, which decides
// the same comparisons with float bounds as the exact value does (rounding
// to nearest keeps order, and s rounds above a float R only if s > R). They
// only reject: the pairs they keep are flagged, and the caller settles them
// by the fine tables, which it would consult for the pairs they accept
// anyway. FLOAT_COPIES: the row has float copies of the positions (row.fxs)
// and, for the depth orders, of the depths (row.rounded_depths); else the
// squared distances are computed exactly and rounded, and the depths
// compared exactly.
template <class Row, bool FLOAT_COPIES>
std::size_t cut_distance_coarse_impl(LaneStream& stream, const Row& row, std::size_t count,
                                     std::uint32_t first_col, std::uint32_t* out,
                                     std::uint32_t* out_draws, std::size_t& open) {
    constexpr bool BY_DEPTH = Row::CHOICE == PairChoice::by_depth_order;
    static_assert(BLOCK_LANES * BLOCKS == LANES, "a step is whole blocks");
    // With float coordinates the squared distance is within coarse_margin of
    // the rule's, and the bounds are widened by that much.
    const double margin = FLOAT_COPIES ? row.coarse_margin : 0.0;
    const CoarseCuts& coarse = *row.coarse;
    float reject_beyond[COARSE_ENTRIES];
    for (std::size_t entry = 0; entry < COARSE_ENTRIES; ++entry) {
        reject_beyond[entry] =
            round_up_to_float(static_cast<double>(coarse.cuts[entry].reject_beyond) + margin);
    }
    const SixteenFloats reject_table = load_sixteen(reject_beyond);
    const float* const xs = row.fxs;
    const float* const ys = row.fys;
    const float* const zs = row.fzs;
    const F32v row_x = splat<F32v>(row.fx);
    const F32v row_y = splat<F32v>(row.fy);
    const F32v row_z = splat<F32v>(row.fz);
    F32v row_depth = F32v{};
    if constexpr (BY_DEPTH) {
        row_depth = splat<F32v>(row.rounded_depth);
    }
    // The first set's, or by set for the depth orders.
    const auto candidates_of = [&](std::size_t set) {
        return I32v{} + static_cast<std::int32_t>(coarse.candidates[set]);
    };
    const F32v first_scale = splat<F32v>(coarse.scale[0]);
    const F32v second_scale = splat<F32v>(coarse.scale[1]);
    const I32v first_candidates = candidates_of(0);
    const I32v second_candidates = candidates_of(1);
    const I32v equal_candidates = candidates_of(DEPTH_EQUAL);
    const F32v offset = splat<F32v>(coarse.offset);
    const std::uint32_t shift = coarse.shift;
    // The second set's cuts sit half a table on.
    const I32v second_half = I32v{} + static_cast<std::int32_t>(COARSE_ENTRIES / 2);
    // Every pair kept here leaves flagged.
    U32v flagged_columns = block_columns(first_col | UNDECIDED_FLAG);

    std::size_t written = 0;
    std::size_t i = 0;
    // The lanes laid out as draw_and_select lays them, so that block_draws
    // gives each block's draws in column order.
    U64v states[GROUPS];
    start_lanes(stream, states, lane_column);
    const LaneStep step = lane_step(stream);
    for (; i + LANES <= count; i += LANES) {
#pragma GCC unroll 8
        for (int block = 0; block < BLOCKS; ++block) {
            const auto col = first_col + static_cast<std::uint32_t>(i + BLOCK_LANES * block);
            F32v rounded_squares;
            if constexpr (FLOAT_COPIES) {
                rounded_squares =
                    squared_distance(row_x - load<F32v>(xs + col), row_y - load<F32v>(ys + col),
                                     row_z - load<F32v>(zs + col));
            } else {
                F64v squares[2];
#pragma GCC unroll 2
                for (int part = 0; part < 2; ++part) {
                    F64v x, y, z;
                    column_positions(row, col + static_cast<std::uint32_t>(QWORDS * part), x, y, z);
                    squares[part] = squared_distance(row.x - x, row.y - y, row.z - z);
                }
                rounded_squares = narrow_pair(squares[0], squares[1]);
            }
            const auto draws = (I32v)block_draws(states[2 * block], states[2 * block + 1]);
            states[2 * block] = advance(states[2 * block], step);
            states[2 * block + 1] = advance(states[2 * block + 1], step);
            // For the depth orders, the lanes whose row node is deeper
            // (the second set) and those of equal depths (no coarse cuts).
            I32v larger = I32v{};
            I32v equal = I32v{};
            if constexpr (BY_DEPTH && FLOAT_COPIES) {
                // Depths that differ as floats differ the same way exactly;
                // equal floats (and NaN) count as equal depths, which the
                // coarse cuts leave to the fine ones.
                const F32v column_depths = load<F32v>(row.rounded_depths + col);
                larger = row_depth > column_depths;
                equal = equal_or_unordered(row_depth, column_depths);
            } else if constexpr (BY_DEPTH) {
                const auto sets = (I32v)pack_low_halves(
                    sets_of(row, col), sets_of(row, col + static_cast<std::uint32_t>(QWORDS)));
                larger = sets == DEPTH_LARGER;
                equal = sets == DEPTH_EQUAL;
            }
            F32v scale = first_scale;
            I32v candidates = first_candidates;
            if constexpr (BY_DEPTH) {
                scale = blend(larger, first_scale, second_scale);
                candidates = blend(equal, blend(larger, first_candidates, second_candidates),
                                   equal_candidates);
            }
            auto index = (U32v)(__builtin_convertvector(draws, F32v) * scale + offset) >> shift;
            if constexpr (BY_DEPTH) {
                index += (U32v)(larger & second_half);
            }
            const I32v candidate = candidates > draws;
            I32v beyond = rounded_squares > lookup_sixteen(reject_table, index);
            if constexpr (BY_DEPTH) {
                beyond &= ~equal;
            }
            // Branch-free compaction, as in draw_and_select: a whole block
            // is written, only the kept entries advance.
            const CompressOrder order = compress_order(block_bits(~beyond & candidate));
            compress_store(order, flagged_columns, out + written);
            compress_store(order, (U32v)draws, out_draws + written);
            written += compress_count(order);
            flagged_columns += static_cast<std::uint32_t>(BLOCK_LANES);
        }
    }
    stream.state = states[0][0];
    clear_upper_state();
    return cut_distance_tail(stream, row, i, count, first_col, out, out_draws, written, written,
                             open);
}

// The coarse cut loop for the row, with or without float copies.
template <class Row>
std::size_t cut_distance_coarse(LaneStream& stream, const Row& row, std::size_t count,
                                std::uint32_t first_col, std::uint32_t* out,
                                std::uint32_t* out_draws, std::size_t& open) {
    bool float_depths = true;
    if constexpr (Row::CHOICE == PairChoice::by_depth_order) {
        float_depths = row.rounded_depths != nullptr;
    }
    if (row.fxs != nullptr && float_depths) {
        return cut_distance_coarse_impl<Row, true>(stream, row, count, first_col, out, out_draws,
                                                   open);
    }
    return cut_distance_coarse_impl<Row, false>(stream, row, count, first_col, out, out_draws,
                                                open);
}

template <class Row>
struct CoarseCutLoop<Row, true> {
    static constexpr decltype(DistanceKernels<Row>::cut_coarse) function = cut_distance_coarse<Row>;
};

}  // namespace

}  // namespace linkgen::LINKGEN_SIMD_NAMESPACE
