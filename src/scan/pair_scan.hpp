#pragma once

#include <cstdint>
#include <vector>

#include "engine/pcg32.hpp"
#include "engine/share_rows.hpp"
#include "engine/share_task.hpp"

namespace linkgen {

// The scan every model runs over one share, in its plain form: per row the
// columns 0 .. n-1 except the row itself, one draw per pair, and the edge
// row -> col recorded when the pair's probability exceeds the draw.
// `probability(row, col)` returns that probability as a double.
template <class Probability>
void scan_pairs(const Share& share, Probability&& probability) {
    const std::int32_t n = share.n;
    NodeIndices& rows = share.edges.rows;
    NodeIndices& cols = share.edges.cols;
    Pcg32 stream(share.seeds.state_seed, share.seeds.stream_seed);
    for_each_share_row(share.start, n, share.step, share.control, [&](std::int32_t row) {
        for (std::int32_t col = 0; col < n; ++col) {
            if (col == row) {
                continue;
            }
            const double draw = stream.next_uniform();
            if (probability(row, col) > draw) {
                rows.push_back(static_cast<std::uint32_t>(row));
                cols.push_back(static_cast<std::uint32_t>(col));
            }
        }
    });
}

}  // namespace linkgen
