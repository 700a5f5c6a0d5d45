#pragma once

// The pair scan as the kernels run it: the same pairs, draws and decisions as
// scan_pairs, with the draws taken many at a time (LaneStream) and each pair
// decided on integers or on a proven bound wherever that settles it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "engine/lane_stream.hpp"
#include "engine/scan_control.hpp"
#include "models/kernels.hpp"
#include "models/pair_scan.hpp"
#include "models/scan_ops.hpp"

namespace linkgen {

// K(q): the number of draws k in 0 .. 2^24 - 1 with q > k 2^-24, so that a
// pair of probability q connects exactly when its draw k < K(q).
std::uint32_t acceptance_threshold(double q);

// A distance rule's (amplitude, rate) as the vector bound uses it, for
// p = exp(d * negated_rate) * amplitude. Amplitude and rate may be anything.
DecayParams decay_params(double amplitude, double rate);

// A draw threshold below which every pair that can connect under (amplitude,
// rate) lies, whatever its distance: pairs at or above it are rejected
// without computing anything. 2^24 when the rate gives no such bound.
std::uint32_t candidate_threshold(double amplitude, double rate);

// How many bits of a draw pick its bucket in the cut tables of a call over
// n nodes with `sets` (amplitude, rate) sets: 0 (one bucket) when tables
// would not pay.
int cut_bucket_bits(std::int32_t n, std::size_t sets);

// Writes the 2^bucket_bits cut entries of the set (amplitude, rate).
void build_distance_cuts(double amplitude, double rate, int bucket_bits, DistanceCuts* cuts);

// An (amplitude, rate) set.
using DecaySet = std::pair<double, double>;

// The squared distances of a few thousand pairs of the first n positions,
// picked by a fixed rule and sorted, or none when n is small: what the
// coarse cuts are fitted to (they decide the same pairs whatever it holds,
// only more or fewer of them).
std::vector<double> squared_distance_sample(const std::vector<Point3>& xyz, std::int32_t n);

// Builds the coarse cuts of set_count (1 or 2) sets, their buckets laid out
// to keep (not reject) the fewest pairs of `sample` (candidates[2] is left at
// 2^24, every draw); false, when some set cannot be cut by distance (its
// rate is not positive and finite, or its amplitude is out of the bound's
// range), and then the fine tables decide.
bool build_coarse_cuts(const DecaySet* sets, std::size_t set_count,
                       const std::vector<double>& sample, CoarseCuts& coarse);

// Builds one set's worth of coarse cuts that hold for every one of the
// sets: a pair beyond a bucket's reject bound is rejected under each set, a
// pair within its accept bound accepted under each. False as above.
bool build_coarse_envelope(const DecaySet* sets, std::size_t set_count,
                           const std::vector<double>& sample, CoarseCuts& coarse);

// The coarse bucket of draw k of set `set` (below the set's candidate
// threshold: 0 to COARSE_ENTRIES / set_count - 1), as the vector code
// computes it.
std::uint32_t coarse_bucket(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw);

// Where the cut of draw k of set `set` sits in coarse.cuts.
std::size_t coarse_position(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw);

// The first n depths rounded to float (values beyond float's range to
// infinities), so that depths in order stay in order; empty when n is too
// large for the share to keep a copy.
std::vector<float> rounded_depths(const std::vector<double>& depths, std::int32_t n);

// The value of draw k, as the plain scan compares it.
inline double draw_value(std::uint32_t draw) { return static_cast<double>(draw) * 0x1p-24; }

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

// A value for each column type, for rows of one type.
using TypeValues = std::array<std::uint32_t, 256>;

// Up to this n a row type's values are laid out per column once; beyond it
// they are looked up by column type as each chunk is drawn.
constexpr std::int32_t LARGEST_TABLED_N = 1 << 22;

// Per-column values (draw thresholds, say) for the rows of each node type,
// made the first time a row of that type comes up: first one value per
// column type, then, while n is small enough, a table of one per column.
// Past a memory budget the column tables are dropped and rebuilt on demand.
struct TypeColumnTables {
    std::vector<TypeValues> values;
    std::array<int, 256> value_index = make_unset_index();
    std::vector<std::vector<std::uint32_t>> by_type = std::vector<std::vector<std::uint32_t>>(256);
    std::size_t entries = 0;

    static std::array<int, 256> make_unset_index() {
        std::array<int, 256> index{};
        index.fill(-1);
        return index;
    }
};

// The table of rows of `type`, or null when it is not built.
const std::uint32_t* find_column_table(const TypeColumnTables& tables, std::uint8_t type);

// Builds the table of rows of `type`: column col gets by_column_type[mtypes[col]].
const std::uint32_t* build_column_table(TypeColumnTables& tables, std::uint8_t type,
                                        const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                        const TypeValues& by_column_type);

// A value for every column of a row: one for all, a table of one per column,
// or one per column type.
struct RowThresholds {
    std::uint32_t flat = 0;
    const std::uint32_t* table = nullptr;
    const TypeValues* by_type = nullptr;
    const std::uint8_t* types = nullptr;
};

// Writes the by-type thresholds of columns first .. first + count - 1 to out.
void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first,
                           std::size_t count, std::uint32_t* out);

// The thresholds of rows of `type`, whose values by column type
// `by_column_type()` returns: a table built on first use while n is small
// enough for tables to pay, else read by column type as the scan goes.
template <class ByColumnType>
RowThresholds thresholds_by_type(TypeColumnTables& tables, std::uint8_t type,
                                 const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                 ByColumnType&& by_column_type) {
    RowThresholds thresholds;
    if (tables.value_index[type] < 0) {
        tables.value_index[type] = static_cast<int>(tables.values.size());
        tables.values.push_back(by_column_type());
    }
    const TypeValues& by_type = tables.values[static_cast<std::size_t>(tables.value_index[type])];
    if (n <= LARGEST_TABLED_N) {
        thresholds.table = find_column_table(tables, type);
        if (thresholds.table == nullptr) {
            thresholds.table = build_column_table(tables, type, mtypes, n, by_type);
        }
    } else {
        thresholds.by_type = &by_type;
        thresholds.types = mtypes.data();
    }
    return thresholds;
}

// What a share's buffers will need, judged from the rows begun so far, so
// that they grow to about their final size at once instead of doubling
// through fresh memory (which costs more than the scan for dense graphs).
// How far a buffer's storage (while it stays at `data`) is faulted in.
struct PrefaultMark {
    const std::uint32_t* data = nullptr;
    std::size_t end = 0;
};

struct EdgeForecast {
    std::size_t share_rows = 0;
    std::size_t rows_begun = 0;
    std::size_t initial_edges = 0;
    // The row last appended to, and the share's edge count when it began.
    std::int32_t current_row = -1;
    std::size_t edges_before_row = 0;
    PrefaultMark rows_mark;
    PrefaultMark cols_mark;
};

EdgeForecast start_forecast(std::int32_t start, std::int32_t n, std::int32_t step,
                            const NodeIndices& rows);

// Appends `count` edges row -> row_cols[i].
void append_row(NodeIndices& rows, NodeIndices& cols, std::int32_t row,
                const std::uint32_t* row_cols, std::size_t count, EdgeForecast& forecast);

// Calls on_chunk(first, count) for the row's n - 1 columns in order, the
// diagonal left out, a chunk of at most CHUNK_COLUMNS at a time.
template <class OnChunk>
void for_each_row_chunk(std::int32_t row, std::int32_t n, OnChunk&& on_chunk) {
    const auto diagonal = static_cast<std::uint32_t>(row);
    const auto end = static_cast<std::uint32_t>(n);
    for (std::uint32_t begin : {std::uint32_t{0}, diagonal + 1}) {
        const std::uint32_t stop = begin == 0 ? diagonal : end;
        for (std::uint32_t first = begin; first < stop;) {
            const std::size_t count = std::min<std::size_t>(CHUNK_COLUMNS, stop - first);
            on_chunk(first, count);
            first += static_cast<std::uint32_t>(count);
        }
    }
}

// Draws the row's n - 1 pairs in order, a chunk at a time; for each chunk
// keeps in buffers.cols the columns whose draw is below their threshold, and
// calls on_chunk(kept).
template <class OnChunk>
void draw_row(const ScanOps& ops, LaneStream& stream, std::int32_t row, std::int32_t n,
              const RowThresholds& thresholds, RowBuffers& buffers, OnChunk&& on_chunk) {
    for_each_row_chunk(row, n, [&](std::uint32_t first, std::size_t count) {
        const std::uint32_t* limits = nullptr;
        if (thresholds.table != nullptr) {
            limits = thresholds.table + first;
        } else if (thresholds.by_type != nullptr) {
            fill_chunk_thresholds(thresholds, first, count, buffers.thresholds);
            limits = buffers.thresholds;
        }
        const std::size_t kept = ops.draw_and_select(stream, count, thresholds.flat, limits,
                                                     first, buffers.cols, nullptr);
        on_chunk(kept);
    });
}

// What a share's scan carries from row to row.
struct ShareScan {
    LaneStream stream;
    const ScanOps& ops;
    EdgeForecast forecast;
    std::unique_ptr<RowBuffers> buffers;
};

// Runs scan_row(row, scan) for the share's rows, with the share's stream.
template <class ScanRow>
void scan_share(std::int32_t start, std::int32_t n, std::int32_t step, const NodeIndices& rows,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control,
                ScanRow&& scan_row) {
    ShareScan scan{make_lane_stream(state_seed, stream_seed), scan_ops(),
                   start_forecast(start, n, step, rows), nullptr};
    for_each_share_row(start, n, step, control, [&](std::int32_t row) {
        // A lone node pairs with nothing, and its inputs may be missing.
        if (n <= 1) {
            return;
        }
        ++scan.forecast.rows_begun;
        if (!scan.buffers) {
            scan.buffers = std::make_unique<RowBuffers>();
        }
        scan_row(row, scan);
    });
}

// The scan for the integer-threshold models: a pair (row, col) connects when
// its draw is below the column's value in thresholds_for_row(row).
template <class ThresholdsForRow>
void scan_threshold_rows(std::int32_t start, std::int32_t n, std::int32_t step,
                         NodeIndices& rows, NodeIndices& cols, std::uint64_t state_seed,
                         std::uint64_t stream_seed, ScanControl* control,
                         ThresholdsForRow&& thresholds_for_row) {
    scan_share(start, n, step, rows, state_seed, stream_seed, control,
               [&](std::int32_t row, ShareScan& scan) {
                   const RowThresholds thresholds = thresholds_for_row(row);
                   RowBuffers& buffers = *scan.buffers;
                   draw_row(scan.ops, scan.stream, row, n, thresholds, buffers,
                            [&](std::size_t kept) {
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
template <DecayChoice CHOICE, class ExactProbability>
std::size_t apply_fine_cuts(const DistanceRow& description, RowBuffers& buffers,
                            std::size_t count, std::size_t exact_budget, std::size_t& open,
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
        const FineCut cut = fine_cut<CHOICE>(description, col, draw);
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
// bound (ops.decide_distance) or, where neither can tell, by
// exact_probability(col), the rule as written. Compacts them to the front
// of buffers.cols and returns how many.
template <class ExactProbability>
std::size_t settle_open_pairs(const ScanOps& ops, const DistanceRow& description,
                              RowBuffers& buffers, std::size_t count,
                              ExactProbability&& exact_probability) {
    std::uint32_t* entries = buffers.cols;
    // The pairs the fine cuts leave open are few where the cuts can bound
    // the rule; the first of them go straight to the rule, the rest (for
    // sets the cuts cannot bound) to the vector bound below.
    std::size_t open = 0;
    switch (description.choice) {
    case DecayChoice::same_for_row:
        count = apply_fine_cuts<DecayChoice::same_for_row>(description, buffers, count,
                                                           EXACT_OPEN_PAIRS, open,
                                                           exact_probability);
        break;
    case DecayChoice::by_column_type:
        count = apply_fine_cuts<DecayChoice::by_column_type>(description, buffers, count,
                                                             EXACT_OPEN_PAIRS, open,
                                                             exact_probability);
        break;
    case DecayChoice::by_depth_order:
        count = apply_fine_cuts<DecayChoice::by_depth_order>(description, buffers, count,
                                                             EXACT_OPEN_PAIRS, open,
                                                             exact_probability);
        break;
    }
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
        ops.decide_distance(description, buffers.open_cols, buffers.open_draws, open,
                            buffers.decided, buffers.decided_draws, undecided);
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
        const bool connects = buffers.decided[next] == col ||
                              exact_probability(static_cast<std::int32_t>(col)) >
                                  draw_value(buffers.decided_draws[next]);
        ++next;
        entries[kept] = col;
        kept += connects ? 1 : 0;
    }
    return kept;
}

// Up to this n each share keeps the positions as three arrays of x, y and z
// as well, which the vector loads read without reshuffling.
constexpr std::int32_t LARGEST_SEPARATED_N = 1 << 21;

// A share's copies of the positions, as separate x, y and z arrays.
struct SeparateCoordinates {
    std::vector<double> exact;
    std::vector<float> rounded;
};

// Fills `coordinates` with the x, y and z arrays of the first n positions,
// exact and (where every coordinate is finite and not huge) less a centre
// and rounded to float, and points the row at them, when n is small enough.
void separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n,
                          SeparateCoordinates& coordinates, DistanceRow& row);

// The scan for the distance models. describe_row(row, description) fills in
// the row's parameters and cut tables; exact_probability(row, col) is the
// rule as written, used for the pairs no bound settles.
template <class DescribeRow, class ExactProbability>
void scan_distance_rows(std::int32_t start, std::int32_t n, std::int32_t step,
                        NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                        std::uint64_t state_seed, std::uint64_t stream_seed,
                        ScanControl* control, DescribeRow&& describe_row,
                        ExactProbability&& exact_probability) {
    static_assert(sizeof(Point3) == 3 * sizeof(double), "positions are read as packed doubles");
    DistanceRow description{};
    SeparateCoordinates coordinates;
    scan_share(start, n, step, rows, state_seed, stream_seed, control, [&](std::int32_t row,
                                                                           ShareScan& scan) {
        RowBuffers& buffers = *scan.buffers;
        if (description.xyz == nullptr) {
            description.xyz = xyz.front().data();
            separate_coordinates(xyz, n, coordinates, description);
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
        for_each_row_chunk(row, n, [&](std::uint32_t first, std::size_t chunk) {
            std::size_t open = 0;
            std::size_t count = scan.ops.cut_distance(scan.stream, description, chunk, first,
                                                      buffers.cols, buffers.draws, open);
            if (open != 0) {
                count = settle_open_pairs(scan.ops, description, buffers, count,
                                          [&](std::int32_t col) {
                                              return exact_probability(row, col);
                                          });
            }
            append_row(rows, cols, row, buffers.cols, count, scan.forecast);
        });
    });
}

}  // namespace linkgen
