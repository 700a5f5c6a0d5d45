#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/scan_control.hpp"
#include "engine/share_task.hpp"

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

// The number of rows of a share: its list's, or those of start, start + step,
// ... below n.
inline std::size_t share_row_count(const Share& share) {
    if (share.rows != nullptr) {
        return share.rows->size();
    }
    if (share.start >= share.n || share.step <= 0) {
        return 0;
    }
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(share.n) - 1 - static_cast<std::uint64_t>(share.start)) /
            static_cast<std::uint64_t>(share.step) +
        1);
}

// The share's row number i, i < share_row_count(share).
inline std::int32_t share_row(const Share& share, std::size_t i) {
    if (share.rows != nullptr) {
        return (*share.rows)[i];
    }
    return static_cast<std::int32_t>(static_cast<std::int64_t>(share.start) +
                                     static_cast<std::int64_t>(i) * share.step);
}

// for_each_share_row over a share's rows, its list's where it has one.
template <class ScanRow>
void for_each_share_row(const Share& share, ScanRow&& scan_row) {
    if (share.rows == nullptr) {
        for_each_share_row(share.start, share.n, share.step, share.control, scan_row);
        return;
    }
    for (const std::int32_t row : *share.rows) {
        if (share.control != nullptr && share.control->stop.load(std::memory_order_relaxed)) {
            return;
        }
        scan_row(row);
        if (share.control != nullptr) {
            share.control->rows_done.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// pass_share_rows over a share's rows, its list's where it has one.
inline void pass_share_rows(const Share& share) {
    if (share.control != nullptr) {
        share.control->rows_done.fetch_add(share_row_count(share), std::memory_order_relaxed);
    }
}

}  // namespace linkgen
