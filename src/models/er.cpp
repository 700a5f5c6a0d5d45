/*
 * Connects every ordered pair of distinct nodes with the same probability p, either by scanning
 * all draws against one threshold or by skipping along each row from hit to hit.
 */
#include "models/er.hpp"

#include "scan/fast_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

double Er::probability(const Inputs& inputs, std::int32_t, std::int32_t) { return inputs.p; }

void Er::sample(const Inputs& inputs, const Share& share) {
    RowThresholds thresholds;
    // A draw k connects when k < ceil(p * 2^24), so p = 0.5 gives 8388608; zero, negative or NaN p
    // gives 0.
    thresholds.flat = acceptance_threshold(inputs.p);
    scan_threshold_rows(
        share, scan_needs, [&thresholds](std::int32_t) { return thresholds; },
        thresholds.flat == 0);
}

Er::PairBounds Er::pair_bounds(const Inputs& inputs, std::int32_t) {
    return PairBounds{acceptance_threshold(inputs.p)};
}

Er::SkipLayout Er::skip_layout(const Inputs&, std::int32_t) { return skip::NoLayout{}; }

void Er::skip_sample(const Inputs& inputs, const SkipLayout&, const Share& share) {
    const std::uint32_t count = skip::acceptance_count(inputs.p);
    if (count == 0) {
        pass_share_rows(share);
        return;
    }
    skip::Walk walk(share.seeds);
    const double hazard = skip::hazard_of(count);
    const std::int32_t n = share.n;
    EdgeForecast forecast = start_forecast(share_row_count(share), share.edges.rows);
    std::vector<std::uint32_t> row_cols;
    for_each_share_row(share, [&](std::int32_t row) {
        // The walk covers all n columns, the diagonal included, so a hit on the row itself is
        // dropped here rather than shifting later columns.
        walk.run(static_cast<std::uint64_t>(n), count, hazard, [&](std::uint64_t col) {
            if (col != static_cast<std::uint64_t>(row)) {
                row_cols.push_back(static_cast<std::uint32_t>(col));
            }
        });
        // In column order already: the walk goes along the row.
        ++forecast.rows_begun;
        // append_row takes rows_begun - 1 as the number of finished rows, so the count must
        // already include this row.
        append_row(share.edges.rows, share.edges.cols, row, row_cols.data(), row_cols.size(),
                   forecast);
        row_cols.clear();
    });
}

}  // namespace linkgen
