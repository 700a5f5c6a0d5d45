#pragma once

#include <cstdint>

struct P1Summary {
    std::uint64_t pairs = 0;  // pairs sampled by the fast scan, all paths
    std::uint64_t bound_checks = 0;  // squared distances checked against their bounds
    int passed = 0;
    int failed = 0;
};

// The p1 variant's scan against its plain form on random cases of every
// model, about pair_budget pairs in all, on every dispatch path this CPU
// supports; and the pair bounds it settles pairs with against the rules.
P1Summary run_p1_checks(std::uint64_t pair_budget, int threads);
