#pragma once

struct SkipSummary {
    int passed = 0;
    int failed = 0;
};

// The skip sampler's counts and bounds against the scan's rule, pair by pair.
SkipSummary run_skip_checks();
