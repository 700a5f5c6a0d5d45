#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control) {
    reference::dd2_block_pre_kernel(start, n, step, pathways, rows, cols, xyz, mtypes, state_seed,
                                    stream_seed, control);
}

}  // namespace linkgen
