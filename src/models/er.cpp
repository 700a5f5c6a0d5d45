#include "models/fast_scan.hpp"
#include "models/kernels.hpp"

namespace linkgen {

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control) {
    RowThresholds thresholds;
    thresholds.flat = acceptance_threshold(p);
    scan_threshold_rows(start, n, step, rows, cols, state_seed, stream_seed, control,
                        [&thresholds](std::int32_t) { return thresholds; },
                        thresholds.flat == 0);
}

}  // namespace linkgen
