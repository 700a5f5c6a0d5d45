#pragma once

// One pair settled by the fine cut tables, for the scan driver and for the
// columns each instruction set's loops take one at a time. Internal linkage:
// every unit keeps the copy compiled for its own instruction set.

#include <cstddef>
#include <cstdint>

#include "engine/squared_distance.hpp"
#include "scan/scan_rows.hpp"

namespace linkgen {
namespace {

// The set of the pair (row, col), numbered as the row's cut tables are: the
// one set, the column's type, or the depth order (NaN counts as equal).
inline std::uint64_t set_of(const OnePairRow&, std::uint32_t) { return 0; }

inline std::uint64_t set_of(const TypePairRow& row, std::uint32_t col) { return row.types[col]; }

inline std::uint64_t set_of(const DepthOrderRow& row, std::uint32_t col) {
    const double depth_difference = row.depth - row.depths[col];
    return depth_difference < 0 ? DEPTH_SMALLER : depth_difference > 0 ? DEPTH_LARGER : DEPTH_EQUAL;
}

// What the fine cut tables (row.cuts) tell of the pair (row, col) with draw
// `draw`, from its squared distance computed as the rule computes it:
// beyond the reject bound (no edge), within the accept bound (an edge), or
// neither.
struct FineCut {
    bool beyond;
    bool within;
};

template <class Row>
inline FineCut fine_cut(const Row& row, std::uint32_t col, std::uint32_t draw) {
    const double* position = row.xyz + 3 * static_cast<std::size_t>(col);
    const double squares =
        squared_distance(row.x - position[0], row.y - position[1], row.z - position[2]);
    const DistanceCuts& cut =
        row.cuts[(draw >> (DRAW_BITS - row.bucket_bits)) | (set_of(row, col) << row.bucket_bits)];
    return FineCut{squares > static_cast<double>(cut.reject_beyond),
                   squares < static_cast<double>(cut.accept_within)};
}

}  // namespace
}  // namespace linkgen
