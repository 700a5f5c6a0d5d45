#include "models/distance_rule.hpp"
#include "models/kernels.hpp"
#include "models/pair_scan.hpp"

namespace linkgen {

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   const double d = pair_distance(xyz[static_cast<std::size_t>(row)],
                                                  xyz[static_cast<std::size_t>(col)]);
                   return distance_decay(a, b, d);
               });
}

}  // namespace linkgen
