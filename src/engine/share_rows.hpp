#pragma once

#include <atomic>
#include <cstdint>

#include "engine/scan_control.hpp"

namespace linkgen {

// Calls scan_row(row) for the share's rows start, start + step, ... below n,
// in order. With a control, counts finished rows and ends early once asked
// to stop (looked at once per row here; the fast scan also looks within
// rows).
template <class ScanRow>
void for_each_share_row(std::int32_t start, std::int32_t n, std::int32_t step, ScanControl* control,
                        ScanRow&& scan_row) {
    for (std::int32_t row = start; row < n;) {
        if (control != nullptr && control->stop.load(std::memory_order_relaxed)) {
            return;
        }
        scan_row(row);
        if (control != nullptr) {
            control->rows_done.fetch_add(1, std::memory_order_relaxed);
        }
        // row + step may not fit in 32 bits; n - row always does.
        if (step >= n - row) {
            break;
        }
        row += step;
    }
}

// A share none of whose pairs can connect has nothing to draw: its rows
// start, start + step, ... below n only count as done, all at once.
inline void pass_share_rows(std::int32_t start, std::int32_t n, std::int32_t step,
                            ScanControl* control) {
    if (control != nullptr && start < n) {
        const auto rows = (static_cast<std::uint64_t>(n) - 1 - static_cast<std::uint64_t>(start)) /
                              static_cast<std::uint64_t>(step) +
                          1;
        control->rows_done.fetch_add(rows, std::memory_order_relaxed);
    }
}

}  // namespace linkgen
