#include <vector>

#include "models/fast_scan.hpp"
#include "models/kernels.hpp"
#include "models/reference_kernels.hpp"

namespace linkgen {

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    const DecayParams params = decay_params(a, b);
    const int bucket_bits = cut_bucket_bits(n, 1);
    std::vector<DistanceCuts> cuts(std::size_t{1} << bucket_bits);
    build_distance_cuts(a, b, bucket_bits, cuts.data());
    const DecaySet set{a, b};
    CoarseCuts coarse;
    const bool has_coarse = build_coarse_cuts(&set, 1, squared_distance_sample(xyz, n), coarse);
    scan_distance_rows<OnePairRow>(
        start, n, step, rows, cols, xyz, state_seed, stream_seed, control,
        [&](std::int32_t, OnePairRow& description) {
            description.pair = params;
            description.cuts = cuts.data();
            description.bucket_bits = bucket_bits;
            description.coarse = has_coarse ? &coarse : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) {
            return reference::dd2_probability(row, col, a, b, xyz);
        });
}

}  // namespace linkgen
