#include "models/distance_rule.hpp"
#include "models/kernels.hpp"
#include "models/pair_scan.hpp"

namespace linkgen {

void dd2_block_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                      const std::vector<std::vector<BlockParams>>& pathways, NodeIndices& rows,
                      NodeIndices& cols, const std::vector<Point3>& xyz,
                      const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   const auto r = static_cast<std::size_t>(row);
                   const auto c = static_cast<std::size_t>(col);
                   const BlockParams& params = pathways[mtypes[r]][mtypes[c]];
                   const double d = pair_distance(xyz[r], xyz[c]);
                   return distance_decay(params.first, params.second, d);
               });
}

}  // namespace linkgen
