// Degree-preserving rewiring: a Markov chain on the simple directed graphs
// with every node's in- and out-degree of a given graph, optionally kept to
// those with its edges' length histogram, its edge count per ordered type
// pair and its number of reciprocal pairs.
//
// The chain's moves:
// - a double-edge swap: edges a -> b and c -> d become a -> d and c -> b;
// - a triangle reversal: a directed cycle a -> b -> c -> a becomes
//   a -> c -> b -> a (double-edge swaps alone cannot turn some digraphs of a
//   degree sequence into others, such as one 3-cycle into its reverse).
// A move is proposed with the same probability as the move that undoes it
// and is taken only if the result is a simple graph that keeps what is
// asked for (otherwise the chain stays where it is), so the chain's
// stationary law is uniform over the graphs it can reach.
//
// Proposals, each step:
// - with probability 1/16 a triangle: an edge a -> b drawn uniformly, then
//   one of b's out-edges b -> c, closed if c -> a is an edge;
// - otherwise a pair of edges: two edges drawn uniformly (the global pair),
//   or, when distances or types are kept and with probability 15/16, an edge
//   drawn uniformly and a second among the edges whose sources lie in the
//   first one's group: the same spatial cell and/or the same type (a local
//   pair, whose swap far more often keeps what is asked for). Every move
//   keeps each edge's source, so the groups of edges never change, and the
//   local pair is as likely as its reverse.
// Plain C++, no Python: the bindings call it with the interpreter lock
// released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "rewire/edge_set.hpp"

namespace linkgen::rewire {

enum Keep : unsigned {
    KEEP_DISTANCE = 1,  // each edge length's bin, as a histogram
    KEEP_TYPES = 2,  // the edge count of every ordered pair of node types
    KEEP_RECIPROCITY = 4,  // the number of reciprocal pairs
};

// The node data for what is kept, all owned by the caller for the call.
struct KeepInputs {
    unsigned keep = 0;
    // n rows of (x, y, z) and bins + 1 increasing bin edges (KEEP_DISTANCE).
    const double* xyz = nullptr;
    const double* bin_edges = nullptr;
    std::int64_t bins = 0;
    // n type codes below type_count (KEEP_TYPES).
    const std::uint32_t* types = nullptr;
    std::uint32_t type_count = 0;
};

// Called on the calling thread at most every poll interval while a chain
// runs; it may throw to stop the chain, which then ends cleanly and lets the
// exception through.
using Poll = std::function<void()>;

struct RunCounts {
    std::uint64_t tried = 0;  // moves proposed
    std::uint64_t accepted = 0;  // moves taken, swaps and reversals
    std::uint64_t triangles_reversed = 0;  // of them, triangle reversals
    std::uint64_t changed = 0;  // the input's edges not in the result
};

// What every chain on one graph shares: the edges ordered by the group of
// their sources, the groups, the node data and the input's edge set. Built
// once, read by any number of chains at a time.
class Plan {
   public:
    // The edges row[k] -> col[k], k < count, of a graph on n nodes. Throws
    // std::invalid_argument naming the first offending edge when an index
    // lies outside 0 .. n-1, an edge is a self-loop or an edge repeats.
    Plan(std::int64_t n, const std::uint32_t* row, const std::uint32_t* col, std::int64_t count,
         const KeepInputs& keep, int workers);
    Plan(std::int64_t n, const std::int64_t* row, const std::int64_t* col, std::int64_t count,
         const KeepInputs& keep, int workers);

    std::int64_t nodes() const { return n_; }
    std::int64_t edges() const { return static_cast<std::int64_t>(initial_.size()); }
    std::int64_t groups() const { return static_cast<std::int64_t>(group_start_.size()) - 1; }

    // Runs `swaps` steps of the chain from the input graph for the seeds and
    // writes each input edge's new target to col_out[k] (its source stays
    // row[k]). The result depends on the input's edge set, what is kept,
    // the seeds and the steps alone: not on the edges' order, nor on workers
    // (which only share the checks and the copying out).
    RunCounts run(std::uint64_t swaps, std::uint64_t seed1, std::uint64_t seed2, int workers,
                  std::uint32_t* col_out, const Poll& poll,
                  std::chrono::milliseconds poll_interval) const;

    // The distance class of the pair (u, v): its bin's index, -1 below the
    // first bin edge, bins above the last (distances as the statistics
    // compute them).
    std::int64_t distance_class(std::uint32_t u, std::uint32_t v) const;

   private:
    template <typename Index>
    void build(const KeepInputs& keep, const Index* row, const Index* col, std::int64_t count,
               int workers);
    friend class Chain;

    std::int64_t n_ = 0;
    unsigned keep_ = 0;
    std::int64_t bins_ = 0;
    std::vector<double> xyz_;
    std::vector<double> bin_edges_;
    double bin_low_ = 0, bin_scale_ = 0;
    std::vector<std::uint32_t> types_;
    // Edges by slot: source << 32 | target, ordered by the source's group,
    // then source, then target; each node's out-edges take the slots
    // first_slot_[v] .. first_slot_[v] + out_degree_[v] - 1 for good, since
    // every move keeps the sources.
    std::vector<std::uint64_t> initial_;
    std::vector<std::uint32_t> input_index_;  // slot -> position in the input
    std::vector<std::uint32_t> first_slot_, out_degree_;
    std::vector<std::uint32_t> group_start_;  // groups + 1 slot offsets
    EdgeSet initial_set_;
};

}  // namespace linkgen::rewire
