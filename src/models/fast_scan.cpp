#include "models/fast_scan.hpp"

#include <algorithm>
#include <cmath>

#include "engine/huge_pages.hpp"

namespace linkgen {

// A draw is u = k 2^-24 with k an integer in 0 .. 2^24 - 1, exact in double.
// Multiplying by 2^24 is exact and preserves order (for subnormal q too, and
// no finite q overflows below 1), so q > u  <=>  q 2^24 > k  <=>  k < q 2^24
// <=>  k < ceil(q 2^24), the last step because k is an integer. For
// 0 < q < 1, ceil(q 2^24) lies in 1 .. 2^24. For q >= 1 (infinity included)
// every k qualifies, K = 2^24; for q <= 0 none does, and a NaN q compares
// false with every draw: K = 0.
std::uint32_t acceptance_threshold(double q) {
    if (!(q > 0)) {
        return 0;
    }
    if (q >= 1) {
        return DRAW_RANGE;
    }
    return static_cast<std::uint32_t>(std::ceil(q * 0x1p24));
}

namespace {

// A set connects no pair when p = exp(t) * a can never exceed a draw: with a
// <= 0 (exp is never negative, so p <= 0 or NaN), a NaN amplitude, or a NaN
// rate (t and so p are NaN).
bool never_connects(double amplitude, double rate) {
    return !(amplitude > 0) || std::isnan(rate);
}

// Above this amplitude the vector bound's products could overflow; such sets
// are left to the rule as written.
constexpr double LARGEST_BOUNDED_AMPLITUDE = 1024.0;

}  // namespace

DecayParams decay_params(double amplitude, double rate) {
    if (never_connects(amplitude, rate)) {
        // Rejected by the bound whenever it looks at them, which is right.
        return DecayParams{0.0, 0.0};
    }
    if (!(amplitude <= LARGEST_BOUNDED_AMPLITUDE)) {
        return DecayParams{std::nan(""), -rate};
    }
    return DecayParams{amplitude, -rate};
}

// With rate b >= 0 the exponent t = d (-b) is <= 0 or NaN for every distance
// d >= 0 (or NaN). Taking the library's exp to be within 2^-51 of e^t
// relatively, exp(t) <= 1 + 2^-51, so p = round(exp(t) a) <= a (1 + 2^-51)
// (1 + 2^-53) < a (1 + 2^-49) for a > 0, or p is NaN; and a_up =
// round(a (1 + 2^-48)) >= a (1 + 2^-48)(1 - 2^-53) > a (1 + 2^-49). So a draw
// u >= a_up has p < u or p NaN: no edge. By acceptance_threshold, u >= a_up
// is exactly k >= K(a_up). Equal depths in the three-way rule give p =
// round(round(exp(t) a1a2) 0.5), bounded the same way with a = a1a2 0.5.
std::uint32_t candidate_threshold(double amplitude, double rate) {
    if (never_connects(amplitude, rate)) {
        return 0;
    }
    if (rate >= 0) {
        return acceptance_threshold(amplitude * (1.0 + 0x1p-48));
    }
    return DRAW_RANGE;
}

const std::uint32_t* find_column_table(const TypeColumnTables& tables, std::uint8_t type) {
    const std::vector<std::uint32_t>& table = tables.by_type[type];
    return table.empty() ? nullptr : table.data();
}

const std::uint32_t* build_column_table(TypeColumnTables& tables, std::uint8_t type,
                                        const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                        const TypeValues& by_column_type) {
    constexpr std::size_t BUDGET = std::size_t{1} << 24;
    const auto size = static_cast<std::size_t>(n);
    if (tables.entries + size > BUDGET) {
        for (std::vector<std::uint32_t>& other : tables.by_type) {
            other = std::vector<std::uint32_t>();
        }
        tables.entries = 0;
    }
    std::vector<std::uint32_t>& table = tables.by_type[type];
    table.resize(size);
    for (std::size_t col = 0; col < size; ++col) {
        table[col] = by_column_type[mtypes[col]];
    }
    tables.entries += size;
    return table.data();
}

namespace {

// Room for `more` entries: at least half as much again, or what the forecast
// expects, allocated on huge pages (see reserve_on_huge_pages).
void make_room(NodeIndices& indices, std::size_t more, std::size_t expected) {
    if (indices.capacity() - indices.size() >= more) {
        return;
    }
    const std::size_t grown = indices.capacity() + indices.capacity() / 2;
    reserve_on_huge_pages(indices,
                          std::max({grown, indices.size() + more, expected, std::size_t{1} << 12}));
}

// The stretch of a buffer faulted in ahead of its end at a time: one huge
// page, so that little more memory is held than is used.
constexpr std::size_t PREFAULT_ENTRIES = (std::size_t{1} << 21) / sizeof(std::uint32_t);

// Faults in the storage for `more` entries past the end of indices, and a
// stretch beyond, unless that is done already.
void prefault_ahead(const NodeIndices& indices, std::size_t more, PrefaultMark& mark) {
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
    EdgeForecast forecast;
    if (start < n && step > 0) {
        forecast.share_rows = static_cast<std::size_t>((n - 1 - start) / step) + 1;
    }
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
    rows.insert(rows.end(), count, static_cast<std::uint32_t>(row));
    cols.insert(cols.end(), row_cols, row_cols + count);
}

void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first,
                           std::size_t count, std::uint32_t* out) {
    const TypeValues& by_type = *thresholds.by_type;
    const std::uint8_t* types = thresholds.types + first;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = by_type[types[i]];
    }
}

}  // namespace linkgen
