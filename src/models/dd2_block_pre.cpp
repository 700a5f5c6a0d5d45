#include <array>

#include "models/fast_scan.hpp"
#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control) {
    // Types without an entry belong to no row node (the entries were checked).
    std::array<DecayParams, 256> params_by_type{};
    std::array<std::uint32_t, 256> threshold_by_type{};
    for (std::size_t type = 0; type < pathways.size() && type < params_by_type.size(); ++type) {
        params_by_type[type] = decay_params(pathways[type].first, pathways[type].second);
        threshold_by_type[type] = candidate_threshold(pathways[type].first, pathways[type].second);
    }
    scan_distance_rows(
        start, n, step, rows, cols, xyz, state_seed, stream_seed, control,
        [&](std::int32_t row, DistanceRow& description) {
            RowThresholds thresholds;
            const std::uint8_t type = mtypes[static_cast<std::size_t>(row)];
            description.choice = DecayChoice::same_for_row;
            description.same = params_by_type[type];
            thresholds.flat = threshold_by_type[type];
            return thresholds;
        },
        [&](std::int32_t row, std::int32_t col) {
            return reference::dd2_block_pre_probability(row, col, pathways, mtypes, xyz);
        });
}

}  // namespace linkgen
