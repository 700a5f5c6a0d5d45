#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control) {
    reference::er_kernel(start, n, step, p, rows, cols, state_seed, stream_seed, control);
}

}  // namespace linkgen
