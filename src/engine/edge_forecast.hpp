#pragma once

// Edge-buffer forecasting and prefaulting: what a share's buffers will need,
// judged from the rows begun so far, so that they grow to about their final
// size at once instead of doubling through fresh memory (which costs more
// than the sampling for dense graphs), faulted in a stretch ahead of their
// end. Both samplers, the scan and the skip sampler, write their rows so.

#include <cstddef>
#include <cstdint>

#include "engine/edge_buffer.hpp"

namespace linkgen {

// How far a buffer's storage (while it stays at `data`) is faulted in.
struct PrefaultMark {
    const std::uint32_t* data = nullptr;
    std::size_t end = 0;
};

struct EdgeForecast {
    std::size_t share_rows = 0;
    std::size_t rows_begun = 0;
    std::size_t initial_edges = 0;
    // The row last appended to, and the share's edge count when it began.
    std::int32_t current_row = -1;
    std::size_t edges_before_row = 0;
    PrefaultMark rows_mark;
    PrefaultMark cols_mark;
};

EdgeForecast start_forecast(std::int32_t start, std::int32_t n, std::int32_t step,
                            const NodeIndices& rows);

// The forecast of a share of `share_rows` rows.
EdgeForecast start_forecast(std::size_t share_rows, const NodeIndices& rows);

// Appends `count` edges row -> row_cols[i].
void append_row(NodeIndices& rows, NodeIndices& cols, std::int32_t row,
                const std::uint32_t* row_cols, std::size_t count, EdgeForecast& forecast);

}  // namespace linkgen
