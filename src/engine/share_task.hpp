#pragma once

#include <cstdint>
#include <functional>

#include "engine/edge_buffer.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"

namespace linkgen {

// Samples one share: rows start, start + step, ... below n, appending its
// edges to the buffer and drawing from a stream seeded with the pair. A
// caller that follows or stops the scan passes a control, which the scan
// watches row by row; the others pass nullptr.
using ShareTask =
    std::function<void(std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& edges,
                       const SeedPair& seeds, ScanControl* control)>;

}  // namespace linkgen
