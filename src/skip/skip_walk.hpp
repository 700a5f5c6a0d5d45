#pragma once

// The pieces the models' skip samplers are written with (see
// skip_sampler.hpp for the method and its law): the walk over runs of slots,
// and the share loop of the distance models over the cells and their bounds.
// Included by the model files and skip_sampler.cpp only.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/edge_buffer.hpp"
#include "engine/edge_forecast.hpp"
#include "engine/pcg32.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/share_rows.hpp"
#include "engine/share_task.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen::skip {

// Rows per chunk of a share that are sampled in spatial order (fixed: the
// graph depends on it).
constexpr std::size_t ROWS_PER_CHUNK = 4096;

// The share's stream and the Exp(1) budget of its Poisson walk.
class Walk {
   public:
    explicit Walk(const SeedPair& seeds) : stream_(seeds.state_seed, seeds.stream_seed) {
        budget_ = fresh_budget();
    }

    // Calls candidate(k) for the slots k of a run of m slots that become
    // candidates at bound `count` (hazard `hazard` per slot), in order.
    template <class Candidate>
    void run(std::uint64_t m, std::uint32_t count, double hazard, Candidate&& candidate) {
        if (m == 0 || count == 0) {
            return;
        }
        if (count == FULL_COUNT) {
            for (std::uint64_t k = 0; k < m; ++k) {
                candidate(k);
            }
            return;
        }
        std::uint64_t position = 0;
        while (true) {
            const auto left = m - position;
            const double run_hazard = static_cast<double>(left) * hazard;
            if (budget_ >= run_hazard) {
                budget_ -= run_hazard;
                return;
            }
            // floor(budget / hazard), capped at the run's last slot: the
            // quotient is not negative, so below `left` truncation is floor.
            const double jump = budget_ / hazard;
            const std::uint64_t slot =
                position +
                (jump < static_cast<double>(left) ? static_cast<std::uint64_t>(jump) : left - 1);
            budget_ = fresh_budget();
            candidate(slot);
            position = slot + 1;
            if (position == m) {
                return;
            }
        }
    }

    // Keeps a candidate of acceptance count `count` found at bound `bound`
    // with probability count / bound.
    bool keep(std::uint32_t count, std::uint32_t bound) {
        if (count > bound) {
            throw std::logic_error("a pair's acceptance count " + std::to_string(count) +
                                   " exceeds the bound " + std::to_string(bound) +
                                   " it was sampled at");
        }
        if (count == bound) {
            return true;
        }
        return count != 0 && below(bound) < count;
    }

    // Uniform on 0 .. bound-1: exact.
    std::uint32_t below(std::uint32_t bound) { return stream_.below(bound); }

   private:
    double fresh_budget() {
        const std::uint64_t high = stream_.next_u32();
        const std::uint64_t bits = (high << 32) | stream_.next_u32();
        const double uniform = static_cast<double>((bits >> 11) + 1) * 0x1p-53;  // (0, 1]
        return -std::log(uniform);
    }

    Pcg32 stream_;
    double budget_;
};

// Sorts a row's columns, all below n, by least-significant-digit radix
// passes of at most 11 bits each: a row of the distance models holds
// hundreds of columns in spatial order, where a comparison sort spends most
// of its time on mispredicted branches.
class ColumnSorter {
   public:
    explicit ColumnSorter(std::int32_t n) {
        std::int32_t bits = 1;
        while (bits < 31 && (std::int64_t{1} << bits) < n) {
            ++bits;
        }
        passes_ = (bits + MOST_DIGIT_BITS - 1) / MOST_DIGIT_BITS;
        digit_bits_ = (bits + passes_ - 1) / passes_;
        counts_.resize((std::size_t{1} << digit_bits_) + 1);
    }

    void sort(std::vector<std::uint32_t>& cols) {
        if (cols.size() < FEWEST_FOR_RADIX) {
            std::sort(cols.begin(), cols.end());
            return;
        }
        scratch_.resize(cols.size());
        const std::uint32_t mask = (std::uint32_t{1} << digit_bits_) - 1;
        for (std::int32_t pass = 0; pass < passes_; ++pass) {
            const std::int32_t shift = pass * digit_bits_;
            std::fill(counts_.begin(), counts_.end(), 0);
            for (const std::uint32_t col : cols) {
                ++counts_[((col >> shift) & mask) + 1];
            }
            for (std::size_t digit = 1; digit < counts_.size(); ++digit) {
                counts_[digit] += counts_[digit - 1];
            }
            for (const std::uint32_t col : cols) {
                scratch_[counts_[(col >> shift) & mask]++] = col;
            }
            cols.swap(scratch_);
        }
    }

   private:
    static constexpr std::int32_t MOST_DIGIT_BITS = 11;
    static constexpr std::size_t FEWEST_FOR_RADIX = 128;
    std::int32_t passes_ = 1;
    std::int32_t digit_bits_ = 1;
    std::vector<std::uint32_t> scratch_;
    std::vector<std::uint32_t> counts_;
};

// Writes a row's edges, sorting its columns unless they are sorted, into
// the share's buffers as the scan writes them: grown by the forecast and
// faulted in ahead (engine/edge_forecast.hpp), not doubled through fresh
// pages one fault at a time.
inline void write_row(EdgeBuffer& edges, EdgeForecast& forecast, std::int32_t row,
                      std::vector<std::uint32_t>& row_cols, bool sorted, ColumnSorter& sorter) {
    if (!sorted) {
        sorter.sort(row_cols);
    }
    ++forecast.rows_begun;
    linkgen::append_row(edges.rows, edges.cols, row, row_cols.data(), row_cols.size(), forecast);
    row_cols.clear();
}

// The children of a block: each axis that still has slabs to split halves.
template <class Each>
void for_each_child(const SpatialBounds& bounds, const SpatialBounds::Block& block, Each&& each) {
    const std::int32_t level = block.level - 1;
    std::array<std::int32_t, 3> halves{};
    for (std::size_t k = 0; k < 3; ++k) {
        halves[k] = bounds.bits[k] > level ? std::int32_t{1} << level : 0;
    }
    for (std::int32_t x = 0; x < (halves[0] != 0 ? 2 : 1); ++x) {
        for (std::int32_t y = 0; y < (halves[1] != 0 ? 2 : 1); ++y) {
            for (std::int32_t z = 0; z < (halves[2] != 0 ? 2 : 1); ++z) {
                each(SpatialBounds::Block{
                    level,
                    {block.base[0] + x * halves[0], block.base[1] + y * halves[1],
                     block.base[2] + z * halves[2]}});
            }
        }
    }
}

// One share of a distance model: per row, the cells near the row at their
// bound (by the row's own position where the group's rules all decay, by
// cell offset otherwise), the nodes without finite positions at the full
// count, and every other column at a count of 1 (the far field, where each
// pair has a count of 0 or 1). `keep(walk, row, col, col_point, bound)`
// keeps a candidate found at `bound` with probability count / bound, count
// the pair's acceptance count under the model's plain rule.
template <class Keep>
void distance_share(const Share& share, const std::vector<Point3>& xyz, const SpatialBounds& bounds,
                    Keep&& keep) {
    const std::int32_t n = share.n;
    ScanControl* const control = share.control;
    EdgeBuffer& edges = share.edges;
    if (n <= 1) {
        for_each_share_row(share, [](std::int32_t) {});
        return;
    }
    Walk walk(share.seeds);
    const std::size_t row_count = share_row_count(share);
    EdgeForecast forecast = start_forecast(row_count, edges.rows);
    const double far_hazard = hazard_of(1);
    const std::array<std::int32_t, 3> slabs{bounds.axes[0].slabs(), bounds.axes[1].slabs(),
                                            bounds.axes[2].slabs()};
    std::vector<std::uint32_t> row_cols;
    ColumnSorter sorter(n);
    std::vector<SpatialBounds::Block> stack;
    struct Candidate {
        std::size_t slot;
        std::uint32_t bound;
    };
    std::vector<Candidate> candidates;
    auto sample_row = [&](std::int32_t row) {
        const auto r = static_cast<std::size_t>(row);
        const std::int32_t cell = bounds.node_cell[r];
        auto consider_at = [&](std::uint32_t col, const Point3& point, std::uint32_t bound) {
            if (col != static_cast<std::uint32_t>(row) &&
                keep(walk, row, static_cast<std::int32_t>(col), point, bound)) {
                row_cols.push_back(col);
            }
        };
        auto consider = [&](std::uint32_t col, std::uint32_t bound) {
            consider_at(col, xyz[col], bound);
        };
        auto walk_cell = [&](std::size_t c, std::uint32_t bound, double hazard) {
            const std::int32_t begin = bounds.cell_begin[c];
            const std::int32_t size = bounds.cell_begin[c + 1] - begin;
            walk.run(static_cast<std::uint64_t>(size), bound, hazard, [&](std::uint64_t slot) {
                consider(bounds.cell_nodes[static_cast<std::size_t>(begin) + slot], bound);
            });
        };
        if (cell < 0) {
            walk.run(static_cast<std::uint64_t>(n), FULL_COUNT, 0.0, [&](std::uint64_t col) {
                consider(static_cast<std::uint32_t>(col), FULL_COUNT);
            });
            return;
        }
        const SpatialBounds::GroupTable& table = bounds.groups[bounds.group_of_node[r]];
        const std::array<std::int32_t, 3> at = bounds.slabs_of_cell(cell);
        std::array<std::int32_t, 3> from{};
        std::array<std::int32_t, 3> to{};
        if (table.by_level) {
            // The walk's candidates, kept in a buffer that only grows.
            std::size_t found = 0;
            stack.clear();
            stack.push_back(SpatialBounds::Block{bounds.levels, {0, 0, 0}});
            while (!stack.empty()) {
                const SpatialBounds::Block block = stack.back();
                stack.pop_back();
                const auto decision = bounds.decide(table, xyz[r], at, block);
                if (decision.visit == SpatialBounds::Visit::Walk) {
                    const std::int32_t begin = bounds.block_begin[decision.code];
                    const std::int32_t size =
                        bounds.block_begin[decision.code + decision.size] - begin;
                    const std::uint32_t bound = decision.count;
                    walk.run(static_cast<std::uint64_t>(size), bound, decision.hazard,
                             [&](std::uint64_t slot) {
                                 if (found == candidates.size()) {
                                     candidates.resize(2 * found + 64);
                                 }
                                 candidates[found++] =
                                     Candidate{static_cast<std::size_t>(begin) + slot, bound};
                             });
                } else if (decision.visit == SpatialBounds::Visit::Split) {
                    for_each_child(bounds, block, [&](const SpatialBounds::Block& child) {
                        stack.push_back(child);
                    });
                }
            }
            // The candidates are settled after the walk, so that their
            // positions can be fetched ahead of the rule that reads them.
            constexpr std::size_t AHEAD = 8;
            for (std::size_t i = 0; i < found; ++i) {
                if (i + AHEAD < found) {
                    const std::size_t later = candidates[i + AHEAD].slot;
                    __builtin_prefetch(&bounds.block_points[later]);
                    __builtin_prefetch(&bounds.block_nodes[later]);
                }
                const Candidate& candidate = candidates[i];
                consider_at(bounds.block_nodes[candidate.slot], bounds.block_points[candidate.slot],
                            candidate.bound);
            }
        } else {
            for (std::size_t k = 0; k < 3; ++k) {
                from[k] = std::max(0, at[k] - table.reach[k]);
                to[k] = std::min(slabs[k] - 1, at[k] + table.reach[k]);
            }
            for (std::int32_t x = from[0]; x <= to[0]; ++x) {
                for (std::int32_t y = from[1]; y <= to[1]; ++y) {
                    const std::int32_t line = (x * slabs[1] + y) * slabs[2];
                    const std::size_t offset_line =
                        bounds.offset_index(std::abs(x - at[0]), std::abs(y - at[1]), 0);
                    for (std::int32_t z = from[2]; z <= to[2]; ++z) {
                        const std::size_t offset =
                            offset_line + static_cast<std::size_t>(std::abs(z - at[2]));
                        walk_cell(static_cast<std::size_t>(line + z), table.count[offset],
                                  table.hazard[offset]);
                    }
                }
            }
        }
        walk.run(bounds.odd_nodes.size(), FULL_COUNT, 0.0,
                 [&](std::uint64_t slot) { consider(bounds.odd_nodes[slot], FULL_COUNT); });
        // The far field: every column at a count of 1, kept only where no
        // cell walk above has covered the pair.
        walk.run(static_cast<std::uint64_t>(n), 1, far_hazard, [&](std::uint64_t col) {
            const std::int32_t col_cell = bounds.node_cell[col];
            if (col_cell < 0) {
                return;
            }
            const std::array<std::int32_t, 3> c = bounds.slabs_of_cell(col_cell);
            bool inside = true;
            for (std::size_t k = 0; k < 3; ++k) {
                inside = inside && c[k] >= from[k] && c[k] <= to[k];
            }
            if (table.by_level) {
                // Far exactly when the walk down the tree skipped its block.
                if (bounds.locate(table, xyz[r], at, c).visit == SpatialBounds::Visit::Skip) {
                    consider(static_cast<std::uint32_t>(col), 1);
                }
                return;
            }
            if (!inside) {
                consider(static_cast<std::uint32_t>(col), 1);
            }
        });
        sorter.sort(row_cols);
    };
    // Rows are sampled in chunks of the share, each chunk in the order of
    // the rows' cells along the tree, so that neighbouring rows find the
    // positions they read still in cache; the edges then go out by row.
    std::vector<std::int32_t> chunk;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
    std::vector<std::size_t> row_begin;
    std::vector<std::uint32_t> chunk_cols;
    std::size_t next = 0;
    while (next < row_count) {
        if (control != nullptr && control->stop.load(std::memory_order_relaxed)) {
            return;
        }
        chunk.clear();
        while (next < row_count && chunk.size() < ROWS_PER_CHUNK) {
            chunk.push_back(share_row(share, next));
            ++next;
        }
        order.clear();
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const std::int32_t cell = bounds.node_cell[static_cast<std::size_t>(chunk[i])];
            std::uint64_t code = std::numeric_limits<std::uint64_t>::max();
            if (cell >= 0) {
                const auto at = bounds.slabs_of_cell(cell);
                code = bounds.spread[0][static_cast<std::size_t>(at[0])] |
                       bounds.spread[1][static_cast<std::size_t>(at[1])] |
                       bounds.spread[2][static_cast<std::size_t>(at[2])];
            }
            order.emplace_back(code, static_cast<std::uint32_t>(i));
        }
        std::sort(order.begin(), order.end());
        row_begin.assign(chunk.size() + 1, 0);
        std::vector<std::size_t> row_size(chunk.size(), 0);
        chunk_cols.clear();
        for (const auto& entry : order) {
            sample_row(chunk[entry.second]);
            row_begin[entry.second] = chunk_cols.size();
            row_size[entry.second] = row_cols.size();
            chunk_cols.insert(chunk_cols.end(), row_cols.begin(), row_cols.end());
            row_cols.clear();
        }
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            ++forecast.rows_begun;
            linkgen::append_row(edges.rows, edges.cols, chunk[i], chunk_cols.data() + row_begin[i],
                                row_size[i], forecast);
        }
        if (control != nullptr) {
            control->rows_done.fetch_add(chunk.size(), std::memory_order_relaxed);
        }
    }
}

// Keeps by the pair's acceptance count, one evaluation of the rule each.
template <class CountOf>
auto by_count(CountOf count_of) {
    return
        [count_of](Walk& walk, std::int32_t row, std::int32_t col, const Point3& col_point,
                   std::uint32_t bound) { return walk.keep(count_of(row, col, col_point), bound); };
}

// Keeps a candidate of one decay rule as by_count keeps it, with the same
// decisions from the same draws: by the rule's cuts where they are usable,
// by one evaluation of the rule otherwise.
inline bool keep_by_rule(Walk& walk, const DecayCuts& cuts, double squared, std::uint32_t bound) {
    if (!cuts.usable() || !cuts.has_cuts()) {
        return walk.keep(acceptance_count(cuts.probability(squared)), bound);
    }
    return cuts.keeps(squared, bound, [&] { return walk.below(bound); });
}

// One share of a distance decay rule picked by the nodes' types:
// rule_of(row, col) is the pair's number in the layout's cuts.
template <class RuleOf>
void typed_decay_share(const Share& share, const std::vector<Point3>& xyz,
                       const DecayLayout& layout, RuleOf&& rule_of) {
    distance_share(
        share, xyz, layout.bounds,
        [&](Walk& walk, std::int32_t row, std::int32_t col, const Point3& col_point,
            std::uint32_t bound) {
            const auto r = static_cast<std::size_t>(row);
            const DecayCuts& cuts = layout.cuts.of(rule_of(r, static_cast<std::size_t>(col)));
            return keep_by_rule(walk, cuts, pair_squared_distance(xyz[r], col_point), bound);
        });
}

// The cells of a typed distance model over the first n nodes, its rows
// grouped by type: rules_of(types), given the first n nodes' types, lists
// for each type the rules its rows can meet.
template <class RulesOf>
SpatialBounds typed_bounds(const std::vector<Point3>& xyz, const std::vector<std::uint8_t>& mtypes,
                           std::int32_t n, RulesOf&& rules_of) {
    if (n <= 1) {
        return SpatialBounds(xyz, 0, {}, {});
    }
    std::vector<std::uint8_t> groups(mtypes.begin(), mtypes.begin() + n);
    const std::vector<std::vector<DecayRule>> rules = rules_of(groups);
    return SpatialBounds(xyz, n, rules, std::move(groups));
}

}  // namespace linkgen::skip
