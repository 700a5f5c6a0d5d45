#include "models/sbm.hpp"

#include <algorithm>

#include "scan/fast_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

double Sbm::probability(const Inputs& inputs, std::int32_t row, std::int32_t col) {
    return inputs.pathways[inputs.mtypes[static_cast<std::size_t>(row)]]
                          [inputs.mtypes[static_cast<std::size_t>(col)]];
}

SbmTables Sbm::prepare(const Inputs& inputs, std::int32_t n) {
    const std::vector<std::vector<double>>& pathways = inputs.pathways;
    SbmTables tables;
    tables.no_pair_connects = table_connects_nothing(pathways);
    // A lone node pairs with nothing, and its type may be missing.
    if (n <= 1 || tables.no_pair_connects) {
        return tables;
    }
    tables.thresholds = prepare_type_tables(inputs.mtypes, n, [&](std::uint8_t type) {
        // K once per type pair. Entries past the end of the row type's list
        // are needed by no column the row pairs with.
        TypeValues by_column_type{};
        const std::vector<double>& entries = pathways[type];
        for (std::size_t other = 0; other < entries.size() && other < by_column_type.size();
             ++other) {
            by_column_type[other] = acceptance_threshold(entries[other]);
        }
        return by_column_type;
    });
    return tables;
}

Sbm::PairBounds Sbm::pair_bounds(const Inputs& inputs, std::int32_t n) {
    PairBounds bounds;
    if (n <= 1) {
        return bounds;
    }
    const std::vector<std::vector<double>>& pathways = inputs.pathways;
    bounds.types = inputs.mtypes.data();
    bounds.type_count =
        std::size_t{*std::max_element(inputs.mtypes.begin(), inputs.mtypes.begin() + n)} + 1;
    const std::size_t k = bounds.type_count;
    // Entries a ragged table lacks belong to no pair: 2^24 bounds them all the same.
    bounds.thresholds.assign(k * k, DRAW_RANGE);
    for (std::size_t t = 0; t < k && t < pathways.size(); ++t) {
        for (std::size_t s = 0; s < k && s < pathways[t].size(); ++s) {
            bounds.thresholds[t * k + s] = acceptance_threshold(pathways[t][s]);
        }
    }
    return bounds;
}

void Sbm::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    const std::vector<std::uint8_t>& mtypes = inputs.mtypes;
    scan_threshold_rows(
        share, scan_needs,
        [&](std::int32_t row) {
            return thresholds_of_type(prepared.thresholds, mtypes[static_cast<std::size_t>(row)],
                                      mtypes);
        },
        prepared.no_pair_connects);
}

namespace skip {

namespace {

void sbm_share(const Share& share, const std::vector<std::vector<double>>& pathways,
               const std::vector<std::uint8_t>& mtypes, const TypeColumns& columns) {
    const std::int32_t n = share.n;
    Walk walk(share.seeds);
    // Per row type, the count and hazard of each column type that occurs.
    struct Block {
        std::uint8_t column_type;
        std::uint32_t count;
        double hazard;
    };
    std::array<std::vector<Block>, 256> blocks;
    std::array<bool, 256> built{};
    std::vector<std::uint32_t> row_cols;
    ColumnSorter sorter(n);
    EdgeForecast forecast = start_forecast(share_row_count(share), share.edges.rows);
    for_each_share_row(share, [&](std::int32_t row) {
        const std::uint8_t t = mtypes[static_cast<std::size_t>(row)];
        if (!built[t]) {
            built[t] = true;
            for (int s = 0; s < 256; ++s) {
                const auto& nodes = columns.nodes[static_cast<std::size_t>(s)];
                // A type whose one node is the row itself pairs with nothing,
                // and its entry may be missing from a ragged table.
                if (nodes.empty() || (s == t && nodes.size() == 1)) {
                    continue;
                }
                const std::uint32_t count =
                    acceptance_count(pathways[t][static_cast<std::size_t>(s)]);
                if (count != 0) {
                    blocks[t].push_back(
                        Block{static_cast<std::uint8_t>(s), count, hazard_of(count)});
                }
            }
        }
        for (const Block& block : blocks[t]) {
            const auto& nodes = columns.nodes[block.column_type];
            walk.run(nodes.size(), block.count, block.hazard, [&](std::uint64_t slot) {
                const std::uint32_t col = nodes[slot];
                if (col != static_cast<std::uint32_t>(row)) {
                    row_cols.push_back(col);
                }
            });
        }
        write_row(share.edges, forecast, row, row_cols, blocks[t].size() <= 1, sorter);
    });
}

}  // namespace

}  // namespace skip

Sbm::SkipLayout Sbm::skip_layout(const Inputs& inputs, std::int32_t n) {
    // A table that connects no pair leaves nothing to lay out (and to draw).
    const bool nothing = n <= 1 || table_connects_nothing(inputs.pathways);
    return skip::group_by_type(inputs.mtypes, nothing ? 0 : n);
}

void Sbm::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    // A single node has no pair, and its type may be missing.
    if (share.n <= 1 || table_connects_nothing(inputs.pathways)) {
        pass_share_rows(share);
        return;
    }
    skip::sbm_share(share, inputs.pathways, inputs.mtypes, layout);
}

}  // namespace linkgen
