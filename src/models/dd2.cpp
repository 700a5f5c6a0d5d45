#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    reference::dd2_kernel(start, n, step, a, b, rows, cols, xyz, state_seed, stream_seed, control);
}

}  // namespace linkgen
