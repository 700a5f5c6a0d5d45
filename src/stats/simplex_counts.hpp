// The directed simplices of a simple directed graph: a k-simplex is a
// sequence of k + 1 distinct nodes (v0, ..., vk) with an edge vi -> vj for
// every i < j. Dimension 0 counts the nodes, 1 the edges (the two edges of a
// reciprocal pair are two 1-simplices), 2 the ordered triples (a, b, c) with
// a -> b, a -> c, b -> c (a transitive triad is one, three nodes joined every
// way are six), and so on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "stats/graph_stats.hpp"

namespace linkgen::stats {

// Called on the calling thread at most every poll interval while the count
// runs; it may throw to stop the count, which then lets the exception through
// once every thread has been joined.
using CountPoll = std::function<void()>;

// A source's out-neighbours are intersected as bit rows up to this many of
// them, as sorted lists above (the rows take out-degree² / 8 bytes).
constexpr std::int64_t SIMPLEX_BITSET_LIMIT = 4096;

// Counts of the simplices of dimensions 0 .. max_dim, or, for max_dim < 0,
// of every dimension up to the largest that occurs (just [0] for no nodes).
// Each simplex is found once, from its first node, on `workers` threads.
std::vector<std::uint64_t> simplex_counts(const Adjacency& graph, std::int64_t max_dim, int workers,
                                          const CountPoll& poll,
                                          std::chrono::milliseconds poll_interval,
                                          std::int64_t bitset_limit = SIMPLEX_BITSET_LIMIT);

}  // namespace linkgen::stats
