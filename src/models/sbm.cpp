#include "models/kernels.hpp"
#include "models/pair_scan.hpp"

namespace linkgen {

void sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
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
