#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                NodeIndices& cols, const std::vector<std::vector<double>>& pathways,
                const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                std::uint64_t stream_seed, ScanControl* control) {
    reference::sbm_kernel(start, n, step, rows, cols, pathways, mtypes, state_seed, stream_seed,
                          control);
}

}  // namespace linkgen
