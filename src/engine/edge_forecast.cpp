#include "engine/edge_forecast.hpp"

#include <algorithm>

#include "engine/huge_pages.hpp"

namespace linkgen {

namespace {

// Room for `more` entries: at least half as much again, or what the forecast
// expects, allocated on huge pages (see reserve_on_huge_pages).
void make_room(NodeIndices& indices, std::size_t more, std::size_t expected) {
    if (indices.capacity() - indices.size() >= more) {
        return;
    }
    const std::size_t grown = indices.capacity() + indices.capacity() / 2;
    reserve_on_huge_pages(indices,
                          std::max({grown, indices.size() + more, expected, std::size_t{1} << 8}));
}

// The stretch of a buffer faulted in ahead of its end at a time: one huge
// page, so that little more memory is held than is used.
constexpr std::size_t PREFAULT_ENTRIES = (std::size_t{1} << 21) / sizeof(std::uint32_t);

// Faults in the storage for `more` entries past the end of indices, and a
// stretch beyond, unless that is done already or the buffer is too small
// for it to pay: a few pages fault in one by one for less than the call.
void prefault_ahead(const NodeIndices& indices, std::size_t more, PrefaultMark& mark) {
    if (indices.capacity() < PREFAULT_ENTRIES) {
        return;
    }
    if (indices.data() != mark.data) {
        // New storage: what it holds was faulted in as it was copied.
        mark.data = indices.data();
        mark.end = indices.size();
    }
    const std::size_t needed = indices.size() + more;
    if (needed <= mark.end) {
        return;
    }
    const std::size_t end = std::min(indices.capacity(), needed + PREFAULT_ENTRIES);
    prefault_pages(const_cast<std::uint32_t*>(indices.data()) + mark.end,
                   (end - mark.end) * sizeof(std::uint32_t));
    mark.end = end;
}

}  // namespace

EdgeForecast start_forecast(std::int32_t start, std::int32_t n, std::int32_t step,
                            const NodeIndices& rows) {
    return start_forecast(
        start < n && step > 0 ? static_cast<std::size_t>((n - 1 - start) / step) + 1 : 0, rows);
}

EdgeForecast start_forecast(std::size_t share_rows, const NodeIndices& rows) {
    EdgeForecast forecast;
    forecast.share_rows = share_rows;
    forecast.initial_edges = rows.size();
    return forecast;
}

void append_row(NodeIndices& rows, NodeIndices& cols, std::int32_t row,
                const std::uint32_t* row_cols, std::size_t count, EdgeForecast& forecast) {
    if (row != forecast.current_row) {
        forecast.current_row = row;
        forecast.edges_before_row = rows.size();
    }
    std::size_t expected = 0;
    const std::size_t finished_rows = forecast.rows_begun != 0 ? forecast.rows_begun - 1 : 0;
    if (finished_rows != 0 && rows.capacity() - rows.size() < count) {
        // The finished rows scaled to the share, with a tenth to spare. The
        // current row is left out: a part of it would stand for a whole row,
        // and the first row's first chunk for the whole share.
        const double per_row =
            static_cast<double>(forecast.edges_before_row - forecast.initial_edges) /
            static_cast<double>(finished_rows);
        const double share_edges = per_row * static_cast<double>(forecast.share_rows);
        expected = forecast.initial_edges + static_cast<std::size_t>(share_edges * 1.1);
    }
    make_room(rows, count, expected);
    make_room(cols, count, expected);
    prefault_ahead(rows, count, forecast.rows_mark);
    prefault_ahead(cols, count, forecast.cols_mark);
    rows.append(count, static_cast<std::uint32_t>(row));
    cols.append(row_cols, count);
}

}  // namespace linkgen
