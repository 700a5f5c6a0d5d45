#include "models/sbm.hpp"

#include "scan/fast_scan.hpp"
#include "scan/pair_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

SbmTables Sbm::prepare(const Inputs& inputs, std::int32_t n) {
    return prepare_sbm(inputs.pathways, inputs.mtypes, n);
}

void Sbm::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    sbm_share_kernel(prepared, share.start, share.n, share.step, share.edges.rows, share.edges.cols,
                     inputs.mtypes, share.seeds.state_seed, share.seeds.stream_seed, share.control);
}

SbmTables prepare_sbm(const std::vector<std::vector<double>>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    SbmTables tables;
    tables.no_pair_connects = table_connects_nothing(pathways);
    // A lone node pairs with nothing, and its type may be missing.
    if (n <= 1 || tables.no_pair_connects) {
        return tables;
    }
    tables.thresholds = prepare_type_tables(mtypes, n, [&](std::uint8_t type) {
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

void sbm_share_kernel(const SbmTables& tables, std::int32_t start, std::int32_t n,
                      std::int32_t step, NodeIndices& rows, NodeIndices& cols,
                      const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control) {
    scan_threshold_rows(
        start, n, step, rows, cols, state_seed, stream_seed, control,
        [&](std::int32_t row) {
            return thresholds_of_type(tables.thresholds, mtypes[static_cast<std::size_t>(row)],
                                      mtypes);
        },
        tables.no_pair_connects);
}

namespace skip {

namespace {

void sbm_share(std::int32_t start, std::int32_t n, std::int32_t step,
               const std::vector<std::vector<double>>& pathways,
               const std::vector<std::uint8_t>& mtypes, const TypeColumns& columns,
               EdgeBuffer& edges, const SeedPair& seeds, ScanControl* control) {
    Walk walk(seeds);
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
    for_each_share_row(start, n, step, control, [&](std::int32_t row) {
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
        append_row(edges, row, row_cols, blocks[t].size() <= 1, sorter);
    });
}

}  // namespace

}  // namespace skip

Sbm::SkipLayout Sbm::skip_layout(const Inputs& inputs, std::int32_t n) {
    return skip::group_by_type(inputs.mtypes, n > 1 ? n : 0);
}

void Sbm::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    skip::sbm_share(share.start, share.n, share.step, inputs.pathways, inputs.mtypes, layout,
                    share.edges, share.seeds, share.control);
}

void sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                NodeIndices& cols, const std::vector<std::vector<double>>& pathways,
                const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                std::uint64_t stream_seed, ScanControl* control) {
    sbm_share_kernel(prepare_sbm(pathways, mtypes, n), start, n, step, rows, cols, mtypes,
                     state_seed, stream_seed, control);
}

void reference::sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                           NodeIndices& cols, const std::vector<std::vector<double>>& pathways,
                           const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                           std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return pathways[mtypes[static_cast<std::size_t>(row)]]
                                  [mtypes[static_cast<std::size_t>(col)]];
               });
}

}  // namespace linkgen
