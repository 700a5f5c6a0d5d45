#include "models/fast_scan.hpp"
#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    const DecayParams params = decay_params(a, b);
    const std::uint32_t threshold = candidate_threshold(a, b);
    scan_distance_rows(
        start, n, step, rows, cols, xyz, state_seed, stream_seed, control,
        [&](std::int32_t, DistanceRow& description) {
            RowThresholds thresholds;
            description.choice = DecayChoice::same_for_row;
            description.same = params;
            thresholds.flat = threshold;
            return thresholds;
        },
        [&](std::int32_t row, std::int32_t col) {
            return reference::dd2_probability(row, col, a, b, xyz);
        });
}

}  // namespace linkgen
