#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/edge_buffer.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"

namespace linkgen {

// One share of a call, as the engine hands it to a task: the rows start,
// start + step, ... below n, their edges appended to `edges`, drawn from a
// stream seeded with `seeds`; `control`, when not null, is watched row by
// row (see ScanControl).
struct Share {
    std::int32_t start;
    std::int32_t n;
    std::int32_t step;
    EdgeBuffer& edges;
    const SeedPair& seeds;
    ScanControl* control;
    // When not null, the share's rows are these instead, ascending and below
    // n: the skip samplers take them (share_rows.hpp), so that a sampler
    // built on them can draw some rows more often than others.
    const std::vector<std::int32_t>* rows = nullptr;
};

// Samples one share. A caller that follows or stops the scan gives the
// share a control; the others leave it null.
using ShareTask = std::function<void(const Share& share)>;

}  // namespace linkgen
