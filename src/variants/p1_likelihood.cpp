/*
 * Turns a list of directed edges into two offset-indexed neighbour lists, one by source and one by
 * target. Packing each edge into one integer lets a single sort expose repeats and fix the fill
 * order. The likelihood's row walk depends on that order, since it binary-searches each list and
 * then steps through it beside the columns.
 */
#include "variants/p1_likelihood.hpp"

#include <string>

namespace linkgen::p1 {

ObservedGraph observed_graph(std::int32_t n, const std::vector<std::uint32_t>& rows,
                             const std::vector<std::uint32_t>& cols) {
    if (rows.size() != cols.size()) {
        throw std::invalid_argument("the observed rows and columns differ in length");
    }
    // A negative n counts as zero nodes: an edge is then rejected, and an empty list gives the
    // single offset 0.
    const auto count = static_cast<std::size_t>(std::max(n, 0));
    std::vector<std::uint64_t> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= count || cols[i] >= count) {
            throw std::invalid_argument("observed edge " + std::to_string(i) + " names node " +
                                        std::to_string(std::max(rows[i], cols[i])) +
                                        ", beyond n = " + std::to_string(n));
        }
        if (rows[i] == cols[i]) {
            throw std::invalid_argument("observed edge " + std::to_string(i) + " is a self-loop");
        }
        // With the row in the high half, 2 -> 5 sorts after 2 -> 3 and before 3 -> 0.
        keys.push_back((std::uint64_t{rows[i]} << 32) | cols[i]);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ObservedGraph graph;
    graph.out_begin.assign(count + 1, 0);
    graph.in_begin.assign(count + 1, 0);
    for (const std::uint64_t key : keys) {
        // Counting one place up lets the running sum yield starts: out-degrees 2, 0, 1 are stored
        // as 0, 2, 0, 1 and become 0, 2, 2, 3.
        ++graph.out_begin[(key >> 32) + 1];
        ++graph.in_begin[(key & 0xFFFFFFFFu) + 1];
    }
    for (std::size_t i = 0; i < count; ++i) {
        graph.out_begin[i + 1] += graph.out_begin[i];
        graph.in_begin[i + 1] += graph.in_begin[i];
    }
    graph.out_nodes.resize(keys.size());
    graph.in_nodes.resize(keys.size());
    // The cursors are copies because filling advances them, while the offsets must stay put; the
    // final offset starts no list.
    std::vector<std::int64_t> out_fill(graph.out_begin.begin(), graph.out_begin.end() - 1);
    std::vector<std::int64_t> in_fill(graph.in_begin.begin(), graph.in_begin.end() - 1);
    // Keys run by row, then column: every out-list and every in-list fills in order.
    for (const std::uint64_t key : keys) {
        const auto row = static_cast<std::uint32_t>(key >> 32);
        const auto col = static_cast<std::uint32_t>(key);
        graph.out_nodes[static_cast<std::size_t>(out_fill[row]++)] = col;
        graph.in_nodes[static_cast<std::size_t>(in_fill[col]++)] = row;
    }
    return graph;
}

}  // namespace linkgen::p1
