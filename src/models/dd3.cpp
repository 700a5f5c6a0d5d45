#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

double dd3_probability(std::int32_t r, std::int32_t c, double a1, double b1, double a2, double b2,
                       const std::vector<Point3>& xyz, const std::vector<double>& depths) {
    return reference::dd3_probability(r, c, a1, b1, a2, b2, xyz, depths);
}

void dd3_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a1, double b1,
                double a2, double b2, NodeIndices& rows, NodeIndices& cols,
                const std::vector<Point3>& xyz, const std::vector<double>& depths,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    reference::dd3_kernel(start, n, step, a1, b1, a2, b2, rows, cols, xyz, depths, state_seed,
                          stream_seed, control);
}

}  // namespace linkgen
