#pragma once

#include <cstddef>
#include <cstdint>

struct ExactnessSummary {
    std::uint64_t pairs = 0;  // pair checks through the kernels, all paths
    std::uint64_t bound_pairs = 0;  // pairs given to the bound with draws at their probability
    std::size_t cases = 0;
    int paths = 0;
    int passed = 0;
    int failed = 0;
};

// Compares every fast kernel with the reference on random cases, about
// pair_budget pair checks in all, on every dispatch path this CPU supports.
ExactnessSummary run_exactness_checks(std::uint64_t pair_budget, int threads);
