#include <array>

#include "models/fast_scan.hpp"
#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void dd2_block_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                      const std::vector<std::vector<BlockParams>>& pathways, NodeIndices& rows,
                      NodeIndices& cols, const std::vector<Point3>& xyz,
                      const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control) {
    // Per row type, made when a row of that type first comes up: the bound's
    // parameters by column type, and the candidate thresholds. Entries past
    // the end of a type's list are needed by no column its rows pair with.
    std::vector<std::array<DecayParams, 256>> params_by_pair;
    std::array<int, 256> params_index;
    params_index.fill(-1);
    TypeColumnTables thresholds;
    scan_distance_rows(
        start, n, step, rows, cols, xyz, state_seed, stream_seed, control,
        [&](std::int32_t row, DistanceRow& description) {
            const std::uint8_t type = mtypes[static_cast<std::size_t>(row)];
            const std::vector<BlockParams>& entries = pathways[type];
            const std::size_t known = std::min<std::size_t>(entries.size(), 256);
            if (params_index[type] < 0) {
                std::array<DecayParams, 256> by_column_type{};
                for (std::size_t other = 0; other < known; ++other) {
                    by_column_type[other] =
                        decay_params(entries[other].first, entries[other].second);
                }
                params_index[type] = static_cast<int>(params_by_pair.size());
                params_by_pair.push_back(by_column_type);
            }
            description.choice = DecayChoice::by_column_type;
            description.by_type =
                params_by_pair[static_cast<std::size_t>(params_index[type])].data();
            description.types = mtypes.data();
            return thresholds_by_type(thresholds, type, mtypes, n, [&] {
                TypeValues by_column_type{};
                for (std::size_t other = 0; other < known; ++other) {
                    by_column_type[other] =
                        candidate_threshold(entries[other].first, entries[other].second);
                }
                return by_column_type;
            });
        },
        [&](std::int32_t row, std::int32_t col) {
            return reference::dd2_block_probability(row, col, pathways, mtypes, xyz);
        });
}

}  // namespace linkgen
