#pragma once

// The pair scan as the kernels run it: the same pairs, draws and decisions as
// scan_pairs, with the draws taken many at a time (LaneStream) and each pair
// decided on integers or on a proven bound wherever that settles it.
//
// The scan's files, each named for its job:
//   pair_scan.hpp           the plain scan, the reference for every kernel
//   fast_scan.hpp           the driver: a share's rows, chunk by chunk, for
//                           the threshold models and the distance models
//   scan_ops.*              the tables of hot loops and the choice of path
//   scan_rows.hpp           the plain data those loops are given
//   simd/                   the hot loops: the algorithms once
//                           (scan_kernels.hpp, coarse_cut_loop.hpp) over one
//                           vocabulary per instruction set (portable.hpp,
//                           avx2.hpp, avx512.hpp); scan_simd_<set>.cpp
//                           compiles them for each set
//   scan_distance_cuts.*    the fine cut tables and their proofs
//   scan_fine_cuts.hpp      one pair settled by the fine cut tables
//   scan_coarse_layout.*    coarse cuts and the fitting of their layout
//   scan_coordinates.*      a call's coordinate and depth copies
//   scan_type_tables.*      draw thresholds by row type and column
//   float_rounding.hpp      bounds stored as floats, rounded outwards
// The acceptance thresholds they decide with are the engine's
// (engine/acceptance_threshold.hpp), and so is the forecast that grows the
// edge buffers (engine/edge_forecast.hpp): both are shared with the skip
// sampler.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/acceptance_threshold.hpp"
#include "engine/edge_forecast.hpp"
#include "engine/lane_stream.hpp"
#include "engine/scan_control.hpp"
#include "engine/share_rows.hpp"
#include "engine/share_task.hpp"
#include "engine/value_types.hpp"
#include "scan/scan_coarse_layout.hpp"
#include "scan/scan_coordinates.hpp"
#include "scan/scan_distance_cuts.hpp"
#include "scan/scan_fine_cuts.hpp"
#include "scan/scan_ops.hpp"
#include "scan/scan_rows.hpp"
#include "scan/scan_type_tables.hpp"

namespace linkgen {

// Rows are scanned in chunks of CHUNK_COLUMNS columns, so that the working
// memory stays small and in cache whatever n is.
struct RowBuffers {
    CandidateInputs inputs;
    std::uint32_t thresholds[CHUNK_COLUMNS];
    std::uint32_t cols[CHUNK_COLUMNS];
    std::uint32_t draws[CHUNK_COLUMNS];
    std::uint32_t open_cols[CHUNK_COLUMNS];
    std::uint32_t open_draws[CHUNK_COLUMNS + DRAW_SLACK];
    std::uint32_t decided[CHUNK_COLUMNS];
    std::uint32_t decided_draws[CHUNK_COLUMNS];
};

// The calling thread's row buffers, made (and zeroed) on its first scan and
// kept from share to share and call to call: a call of many small shares
// would otherwise spend more on making them than on its pairs.
inline RowBuffers& thread_row_buffers() {
    thread_local std::unique_ptr<RowBuffers> buffers;
    if (!buffers) {
        buffers = std::make_unique<RowBuffers>();
    }
    return *buffers;
}

// Within a row the control is looked at every this many chunks (about a
// quarter of a million pairs), so that a stop is seen soon even in the rows
// of billions of pairs of the largest calls.
constexpr std::uint32_t CHUNKS_PER_STOP_CHECK = 64;

// Calls on_chunk(first, count) for the row's n - 1 columns in order, the
// diagonal left out, a chunk of at most CHUNK_COLUMNS at a time. With a
// control, ends the row early once asked to stop (the call is then given up).
template <class OnChunk>
void for_each_row_chunk(std::int32_t row, std::int32_t n, ScanControl* control,
                        OnChunk&& on_chunk) {
    const auto diagonal = static_cast<std::uint32_t>(row);
    const auto end = static_cast<std::uint32_t>(n);
    std::uint32_t chunks = 0;
    for (std::uint32_t begin : {std::uint32_t{0}, diagonal + 1}) {
        const std::uint32_t stop = begin == 0 ? diagonal : end;
        for (std::uint32_t first = begin; first < stop;) {
            if (control != nullptr && ++chunks % CHUNKS_PER_STOP_CHECK == 0 &&
                control->stop.load(std::memory_order_relaxed)) {
                return;
            }
            const std::size_t count = std::min<std::size_t>(CHUNK_COLUMNS, stop - first);
            on_chunk(first, count);
            first += static_cast<std::uint32_t>(count);
        }
    }
}

// What a share's scan carries from row to row.
struct ShareScan {
    LaneStream stream;
    const ScanOps& ops;
    EdgeForecast forecast;
    RowBuffers* buffers;
    ScanControl* control;
};

// Draws the row's n - 1 pairs in order, a chunk at a time; for each chunk
// keeps in buffers.cols the columns whose draw is below their threshold, and
// calls on_chunk(kept).
template <class OnChunk>
void draw_row(ShareScan& scan, std::int32_t row, std::int32_t n, const RowThresholds& thresholds,
              OnChunk&& on_chunk) {
    RowBuffers& buffers = *scan.buffers;
    for_each_row_chunk(row, n, scan.control, [&](std::uint32_t first, std::size_t count) {
        const std::uint32_t* limits = nullptr;
        if (thresholds.table != nullptr) {
            limits = thresholds.table + first;
        } else if (thresholds.by_type != nullptr) {
            fill_chunk_thresholds(thresholds, first, count, buffers.thresholds);
            limits = buffers.thresholds;
        }
        const std::size_t kept = scan.ops.draw_and_select(scan.stream, count, thresholds.flat,
                                                          limits, first, buffers.cols, nullptr);
        on_chunk(kept);
    });
}

// Runs scan_row(row, scan) for the share's rows, with the share's stream and
// the kernels of the path chosen for a scan with `needs`. When no pair of
// the call can connect (no_pair_connects), there is nothing to draw: the
// share's rows only count as done.
template <class ScanRow>
void scan_share(const Share& share, ScanNeeds needs, bool no_pair_connects, ScanRow&& scan_row) {
    const std::int32_t n = share.n;
    ScanControl* const control = share.control;
    ShareScan scan{make_lane_stream(share.seeds.state_seed, share.seeds.stream_seed),
                   scan_ops(needs), start_forecast(share.start, n, share.step, share.edges.rows),
                   nullptr, control};
    if (no_pair_connects) {
        if (control != nullptr) {
            control->rows_done.fetch_add(scan.forecast.share_rows, std::memory_order_relaxed);
        }
        return;
    }
    for_each_share_row(share.start, n, share.step, control, [&](std::int32_t row) {
        // A lone node pairs with nothing, and its inputs may be missing.
        if (n <= 1) {
            return;
        }
        ++scan.forecast.rows_begun;
        if (scan.buffers == nullptr) {
            scan.buffers = &thread_row_buffers();
        }
        scan_row(row, scan);
    });
}

// The scan for the integer-threshold models: a pair (row, col) connects when
// its draw is below the column's value in thresholds_for_row(row). A row
// none of whose pairs can connect takes no draws: the stream jumps past
// them. no_pair_connects: no pair of the call can connect. The rows run on
// the path chosen for a scan with `needs`.
template <class ThresholdsForRow>
void scan_threshold_rows(const Share& share, ScanNeeds needs, ThresholdsForRow&& thresholds_for_row,
                         bool no_pair_connects = false) {
    const std::int32_t n = share.n;
    NodeIndices& rows = share.edges.rows;
    NodeIndices& cols = share.edges.cols;
    scan_share(share, needs, no_pair_connects, [&](std::int32_t row, ShareScan& scan) {
        const RowThresholds thresholds = thresholds_for_row(row);
        if (connects_nothing(thresholds)) {
            skip_draws(scan.stream, static_cast<std::uint64_t>(n) - 1);
            return;
        }
        const RowBuffers& buffers = *scan.buffers;
        draw_row(scan, row, n, thresholds, [&](std::size_t kept) {
            append_row(rows, cols, row, buffers.cols, kept, scan.forecast);
        });
    });
}

// Per chunk, how many pairs the cuts leave open are given to the rule as
// written before the rest go to the vector bound.
constexpr std::size_t EXACT_OPEN_PAIRS = 32;

// The fine cuts on the flagged entries of buffers.cols (count of them, in
// column order, with their draws in buffers.draws): drops the rejected
// ones, unflags the accepted ones, gives up to `exact_budget` of those still
// open to exact_probability(col), and leaves the rest flagged, counted in
// `open`. Returns how many entries are left.
template <class Row, class ExactProbability>
std::size_t apply_fine_cuts(const Row& description, RowBuffers& buffers, std::size_t count,
                            std::size_t exact_budget, std::size_t& open,
                            ExactProbability& exact_probability) {
    std::uint32_t* entries = buffers.cols;
    std::size_t written = 0;
    open = 0;
    // Without a branch per outcome: either way is common.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t entry = entries[i];
        const std::uint32_t draw = buffers.draws[i];
        const std::uint32_t col = entry & ~UNDECIDED_FLAG;
        const bool flagged = entry != col;
        const FineCut cut = fine_cut(description, col, draw);
        bool rejected = flagged & cut.beyond;
        bool still_open = flagged & !(cut.beyond | cut.within);
        if (still_open && exact_budget != 0) {
            --exact_budget;
            still_open = false;
            rejected = !(exact_probability(static_cast<std::int32_t>(col)) > draw_value(draw));
        }
        entries[written] = col | (still_open ? UNDECIDED_FLAG : 0u);
        buffers.draws[written] = draw;
        written += rejected ? 0 : 1;
        open += still_open ? 1 : 0;
    }
    return written;
}

// The columns of buffers.cols (count of them, in column order, with their
// draws in buffers.draws) that connect: the accepted ones as they are, and
// the open ones (UNDECIDED_FLAG set) by the fine cuts, then by the vector
// bound (kernels.decide) or, where neither can tell, by
// exact_probability(col), the rule as written. Compacts them to the front
// of buffers.cols and returns how many.
template <class Kernels, class Row, class ExactProbability>
std::size_t settle_open_pairs(const Kernels& kernels, const Row& description, RowBuffers& buffers,
                              std::size_t count, ExactProbability&& exact_probability) {
    std::uint32_t* entries = buffers.cols;
    // The pairs the fine cuts leave open are few where the cuts can bound
    // the rule; the first of them go straight to the rule, the rest (for
    // sets the cuts cannot bound) to the vector bound below.
    std::size_t open = 0;
    count = apply_fine_cuts(description, buffers, count, EXACT_OPEN_PAIRS, open, exact_probability);
    if (open == 0) {
        return count;
    }
    open = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if ((entries[i] & UNDECIDED_FLAG) != 0) {
            buffers.open_cols[open] = entries[i] & ~UNDECIDED_FLAG;
            buffers.open_draws[open] = buffers.draws[i];
            ++open;
        }
    }
    std::size_t undecided = 0;
    // The open pairs that connect or that the bound leaves to the rule, in
    // order: a subsequence of the open columns.
    const std::size_t settled =
        kernels.decide(description, buffers.open_cols, buffers.open_draws, open, buffers.decided,
                       buffers.decided_draws, undecided);
    std::size_t next = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t entry = entries[i];
        if ((entry & UNDECIDED_FLAG) == 0) {
            entries[kept++] = entry;
            continue;
        }
        const std::uint32_t col = entry & ~UNDECIDED_FLAG;
        if (next == settled || (buffers.decided[next] & ~UNDECIDED_FLAG) != col) {
            continue;
        }
        const bool connects =
            buffers.decided[next] == col || exact_probability(static_cast<std::int32_t>(col)) >
                                                draw_value(buffers.decided_draws[next]);
        ++next;
        entries[kept] = col;
        kept += connects ? 1 : 0;
    }
    return kept;
}

// The scan for the distance models, whose rows are Row (OnePairRow,
// RowTypePairRow, TypePairRow or DepthOrderRow). `coordinates` are the
// call's copies of xyz (separate_coordinates(xyz, n)), which every share
// reads; describe_row(row, description) fills in the row's decay pairs and
// cut tables; exact_probability(row, col) is the rule as written, used for
// the pairs no bound settles. The rows run on the path chosen for a scan
// with `needs` (DISTANCE_SCAN_NEEDS: one that has coarse cuts).
template <class Row, class DescribeRow, class ExactProbability>
void scan_distance_rows(const Share& share, ScanNeeds needs, const std::vector<Point3>& xyz,
                        const SeparateCoordinates& coordinates, DescribeRow&& describe_row,
                        ExactProbability&& exact_probability) {
    static_assert(sizeof(Point3) == 3 * sizeof(double), "positions are read as packed doubles");
    const std::int32_t n = share.n;
    NodeIndices& rows = share.edges.rows;
    NodeIndices& cols = share.edges.cols;
    ScanControl* const control = share.control;
    Row description{};
    scan_share(share, needs, false, [&](std::int32_t row, ShareScan& scan) {
        const auto& kernels = scan.ops.distance<Row>();
        RowBuffers& buffers = *scan.buffers;
        if (description.xyz == nullptr) {
            description.xyz = xyz.front().data();
            point_row_at(coordinates, n, description);
        }
        description.inputs = &buffers.inputs;
        const Point3& position = xyz[static_cast<std::size_t>(row)];
        description.x = position[0];
        description.y = position[1];
        description.z = position[2];
        if (description.fxs != nullptr) {
            description.fx = description.fxs[row];
            description.fy = description.fys[row];
            description.fz = description.fzs[row];
        }
        describe_row(row, description);
        // The coarse loop where the row has coarse cuts and the path has the loop.
        const auto cut = description.coarse != nullptr && kernels.cut_coarse != nullptr
                             ? kernels.cut_coarse
                             : kernels.cut;
        for_each_row_chunk(row, n, control, [&](std::uint32_t first, std::size_t chunk) {
            std::size_t open = 0;
            std::size_t count =
                cut(scan.stream, description, chunk, first, buffers.cols, buffers.draws, open);
            if (open != 0) {
                count = settle_open_pairs(
                    kernels, description, buffers, count,
                    [&](std::int32_t col) { return exact_probability(row, col); });
            }
            append_row(rows, cols, row, buffers.cols, count, scan.forecast);
        });
    });
}

}  // namespace linkgen
