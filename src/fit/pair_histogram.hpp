#pragma once

#include <cstdint>
#include <vector>

namespace linkgen {

// The nodes of a pair histogram: positions sorted so that every group of
// nodes is one contiguous range, group g holding bounds[g] .. bounds[g+1]-1.
struct PairHistogramInput {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* z = nullptr;
    // Optional: with depths, pairs of equal depth (neither smaller) count in
    // class 1 and all others in class 0; without, every pair is class 0.
    const double* depths = nullptr;
    std::vector<std::int64_t> bounds;
    double inv_width = 1.0;
    std::int64_t bins = 1;
};

// Counts of the unordered pairs i < j by (group of i, group of j, class,
// distance bin), laid out in that order; only the blocks g <= h are filled.
// The bin of a pair is floor(d * inv_width), the last bin taking every
// distance beyond it, with d = sqrt((dx*dx + dy*dy) + dz*dz).
std::vector<std::int64_t> unordered_pair_counts(const PairHistogramInput& input, int workers);

}  // namespace linkgen
