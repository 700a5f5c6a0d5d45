#include "models/kernels.hpp"
#include "models/pair_scan.hpp"

namespace linkgen {

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [p](std::int32_t, std::int32_t) { return p; });
}

}  // namespace linkgen
