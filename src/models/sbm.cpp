#include "models/sbm.hpp"

#include "models/fast_scan.hpp"
#include "models/pair_scan.hpp"

namespace linkgen {

void Sbm::sample(const Inputs& inputs, const Share& share) {
    sbm_kernel(share.start, share.n, share.step, share.edges.rows, share.edges.cols,
               inputs.pathways, inputs.mtypes, share.seeds.state_seed, share.seeds.stream_seed,
               share.control);
}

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
    TypeColumnTables tables;
    scan_threshold_rows(
        start, n, step, rows, cols, state_seed, stream_seed, control, [&](std::int32_t row) {
            const std::uint8_t type = mtypes[static_cast<std::size_t>(row)];
            return thresholds_by_type(tables, type, mtypes, n, [&] {
                // K once per type pair. Entries past the end of the row type's
                // list are needed by no column the row pairs with.
                TypeValues by_column_type{};
                const std::vector<double>& entries = pathways[type];
                for (std::size_t other = 0;
                     other < entries.size() && other < by_column_type.size(); ++other) {
                    by_column_type[other] = acceptance_threshold(entries[other]);
                }
                return by_column_type;
            });
        });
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
