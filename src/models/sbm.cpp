#include "models/sbm.hpp"

#include "models/fast_scan.hpp"
#include "models/pair_scan.hpp"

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
            return thresholds_of_type(tables.thresholds,
                                      mtypes[static_cast<std::size_t>(row)], mtypes);
        },
        tables.no_pair_connects);
}

void sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                NodeIndices& cols, const std::vector<std::vector<double>>& pathways,
                const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                std::uint64_t stream_seed, ScanControl* control) {
    sbm_share_kernel(prepare_sbm(pathways, mtypes, n), start, n, step, rows, cols, mtypes,
                     state_seed, stream_seed, control);
}

void reference::sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                           NodeIndices& rows, NodeIndices& cols,
                           const std::vector<std::vector<double>>& pathways,
                           const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                           std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return pathways[mtypes[static_cast<std::size_t>(row)]]
                                  [mtypes[static_cast<std::size_t>(col)]];
               });
}

}  // namespace linkgen
