#pragma once

// The hot loops of the pair scan, compiled once per instruction set and
// chosen at run time: one table of plain function pointers per instruction
// set (see simd/), and the choice among them, made at first use from what
// the CPU supports, what a model's scan needs, and LINKGEN_SIMD_PATH.

#include <cstddef>
#include <cstdint>

#include "engine/lane_stream.hpp"
#include "scan/scan_rows.hpp"

namespace linkgen {

enum class SimdPath : int { portable = 0, avx2 = 1, avx512 = 2 };

// The kernels of the distance rows of one kind (OnePairRow, which
// RowTypePairRow rows use as well, TypePairRow or DepthOrderRow).
template <class Row>
struct DistanceKernels {
    // Decides the candidate pairs (row, cols[i]) with draws draws[i] (at most
    // CHUNK_COLUMNS of them; `draws` may be read up to DRAW_SLACK entries past
    // the end) by the distance rule's bound; writes the accepted columns, and
    // the undecided ones with UNDECIDED_FLAG set, to `out` in order, each with
    // its draw at the same place in `out_draws`. Returns how many and sets
    // `undecided` to the number flagged.
    std::size_t (*decide)(const Row& row, const std::uint32_t* cols, const std::uint32_t* draws,
                          std::size_t count, std::uint32_t* out, std::uint32_t* out_draws,
                          std::size_t& undecided);
    // Takes `count` draws, one per column first_col, first_col + 1, ..., and
    // settles each pair (row, column) by the row's fine cut tables: writes
    // to `out`, in column order, the accepted columns and, with
    // UNDECIDED_FLAG set, the columns the cuts leave open, each with its draw
    // at the same place in `out_draws`. Returns how many and sets `open` to
    // the number flagged. Every column not written is rejected. `out` and
    // `out_draws` have room for `count` entries and may be written up to
    // there.
    std::size_t (*cut)(LaneStream& stream, const Row& row, std::size_t count,
                       std::uint32_t first_col, std::uint32_t* out, std::uint32_t* out_draws,
                       std::size_t& open);
    // As `cut`, for a row with coarse cuts (row.coarse), which are tried
    // first: the pairs they keep are flagged whatever the fine tables would
    // say, and the caller settles them. Null where the instruction set has
    // no coarse loop (see ScanCapabilities).
    std::size_t (*cut_coarse)(LaneStream& stream, const Row& row, std::size_t count,
                              std::uint32_t first_col, std::uint32_t* out, std::uint32_t* out_draws,
                              std::size_t& open);
};

// What an instruction set's table can do beyond the loops every one has.
struct ScanCapabilities {
    // A coarse cut loop for every kind of distance row.
    bool coarse_cuts;
};

// What a model's scan needs for its best kernels: the path chosen for it is
// the widest that has all of these, or the widest of all when none has.
using ScanNeeds = ScanCapabilities;
constexpr ScanNeeds THRESHOLD_SCAN_NEEDS{false};
constexpr ScanNeeds DISTANCE_SCAN_NEEDS{true};

struct ScanOps {
    SimdPath path;
    ScanCapabilities capabilities;
    // Takes `count` draws, one per column first_col, first_col + 1, ..., and
    // writes the columns whose draw is below the threshold (thresholds[i] for
    // column first_col + i when given, else `threshold`) to `cols`, with
    // their draws to `kept_draws` when that is not null. Returns how many.
    std::size_t (*draw_and_select)(LaneStream& stream, std::size_t count, std::uint32_t threshold,
                                   const std::uint32_t* thresholds, std::uint32_t first_col,
                                   std::uint32_t* cols, std::uint32_t* kept_draws);
    DistanceKernels<OnePairRow> one_pair;
    DistanceKernels<TypePairRow> type_pair;
    DistanceKernels<DepthOrderRow> depth_order;

    // The kernels for rows of type Row (a RowTypePairRow is a OnePairRow).
    template <class Row>
    const auto& distance() const {
        if constexpr (Row::CHOICE == PairChoice::by_column_type) {
            return type_pair;
        } else if constexpr (Row::CHOICE == PairChoice::by_depth_order) {
            return depth_order;
        } else {
            return one_pair;
        }
    }
};

// The table for a scan with `needs`: the path forced (force_simd_path, else
// LINKGEN_SIMD_PATH), else the widest supported one that has what the scan
// needs. Throws std::runtime_error when LINKGEN_SIMD_PATH names a path this
// CPU cannot run or no path at all; the variable is read once, at first use.
const ScanOps& scan_ops(ScanNeeds needs = THRESHOLD_SCAN_NEEDS);

// The path scan_ops(needs) picks (it throws as that does).
SimdPath dispatched_simd_path(ScanNeeds needs);

// The path scan_ops() picks for a scan that needs nothing.
SimdPath active_simd_path();
bool simd_path_supported(SimdPath path);
const char* simd_path_name(SimdPath path);

// Makes every later scan use `path`; for checks and timing. Returns false,
// changing nothing, when this CPU or build cannot run it.
bool force_simd_path(SimdPath path);
// Undoes force_simd_path: scans choose their path again.
void clear_forced_simd_path();

}  // namespace linkgen
