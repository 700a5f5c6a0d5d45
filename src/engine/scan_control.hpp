#pragma once

#include <atomic>
#include <cstdint>

namespace linkgen {

// Lets a caller that runs shares in the background follow their progress and
// stop them early. The scan looks at it at every row and every quarter of a
// million pairs within a row; the linkgen module itself never passes one.
struct ScanControl {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rows_done{0};
};

}  // namespace linkgen
