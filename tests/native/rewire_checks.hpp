#pragma once

#include "skip_checks.hpp"

// The rewiring chain's edge set against a standard set, and its invariants,
// determinism and concurrent runs; the simplex counts on any thread count.
SkipSummary run_rewire_checks();
