/*
 * Turns an edge list into a per-node adjacency where both directions between two nodes share one
 * dyad, then counts triads by class, sums triangle weights per node, estimates peak memory, and
 * bins distances between points. build_adjacency comes first: triads reads the offsets, dyad kinds
 * and degree arrays it fills, and relies on its refusal of self-loops and repeated edges.
 * Triangles are found by search, while open triads come from degree formulas that the triangle
 * counts then correct. Parallel loops write to disjoint slots, per-thread tallies or atomics, so
 * the results do not depend on scheduling. pair_distance_counts shares that pattern but no data
 * with the graph code.
 */
#include "stats/graph_stats.hpp"

#include "engine/index_range.hpp"
#include "engine/task_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace linkgen::stats {

namespace {

// Smallest offending edge index seen by any thread.
class FirstBad {
   public:
    // A failed exchange reloads `seen`, so the loop ends when k is stored or when another thread
    // has put in something no larger. Offers of 9, 4 and 7, in whatever order, leave 4.
    void offer(std::int64_t k) {
        std::int64_t seen = first_.load();
        while (k < seen && !first_.compare_exchange_weak(seen, k)) {
        }
    }
    std::int64_t get() const { return first_.load(); }
    bool any() const { return first_.load() != NONE; }

   private:
    // As the largest value, it loses to a real index without a special case.
    static constexpr std::int64_t NONE = INT64_MAX;
    std::atomic<std::int64_t> first_{NONE};
};

// Caps the number of parts for short edge lists; NODE_CHUNK is the number of nodes one task
// handles in the loops over nodes.
constexpr std::int64_t EDGE_CHUNK = std::int64_t{1} << 16;
constexpr std::int64_t NODE_CHUNK = 256;

// Reads the edges twice, once to check and count and once to place, so row and col must not change
// in between. Each edge makes an entry at both of its ends; these are then sorted and merged per
// node and copied into tight arrays. Errors are reported in a fixed order: bad n, index out of
// range, self-loop, repeated edge.
template <typename Index>
Adjacency build(std::int64_t n, const Index* row, const Index* col, std::int64_t count,
                int workers) {
    // Neighbours are stored in 32 bits, and the search for repeated edges packs source and target
    // into one 64-bit word, so no larger n would fit.
    if (n < 0 || n > (std::int64_t{1} << 32)) {
        throw std::invalid_argument("n must lie between 0 and 2^32, got " + std::to_string(n));
    }
    const auto nodes = static_cast<std::size_t>(n);
    // The edges are split into `parts` runs, each counted and placed by one
    // thread into its own slots: no two threads write one counter or one
    // entry, and the layout does not depend on the thread count's timing.
    // One counter per node and part bounds the parts for large n.
    const std::int64_t tally_limit = std::int64_t{1} << 25;
    // With n = 2^20 the tally limit allows 32 parts. Above 2^25 nodes the quotient is 0 and the
    // outer max leaves one part, as it does when workers is below 1.
    const auto parts = static_cast<std::size_t>(std::max<std::int64_t>(
        1, std::min<std::int64_t>({workers, task_chunks(count, EDGE_CHUNK),
                                   tally_limit / std::max<std::int64_t>(n, 1)})));
    // Counting and placing both use these bounds and must agree on them, since slots are sized
    // from the counts. 200000 edges in 3 parts begin at 0, 66666 and 133333.
    auto part_begin = [&](std::size_t part) {
        return static_cast<std::int64_t>(static_cast<double>(count) * static_cast<double>(part) /
                                         static_cast<double>(parts));
    };
    // The last part ends at count itself, so rounding in the double arithmetic cannot lose an edge
    // at the end.
    auto part_end = [&](std::size_t part) {
        return part + 1 == parts ? count : part_begin(part + 1);
    };
    std::vector<std::int64_t> tally(parts * nodes, 0);
    // Entries per node and part: its out-edges and its in-edges, counted
    // while every index is checked, before anything is written by index.
    FirstBad bad_index, self_loop;
    for_each_task(static_cast<std::int64_t>(parts), workers, [&](std::int64_t task, int) {
        const auto part = static_cast<std::size_t>(task);
        std::int64_t* mine = tally.data() + part * nodes;
        for (std::int64_t k = part_begin(part); k < part_end(part); ++k) {
            // This must come before the counters are touched, as they are indexed by these values.
            // Leaving the part at its first bad edge is enough: k ascends within a part, and the
            // smallest over all parts is reported after the loop.
            if (index_outside(row[k], n) || index_outside(col[k], n)) {
                bad_index.offer(k);
                return;
            }
            if (row[k] == col[k]) {
                // A self-loop does not end the part, because a bad index further on takes
                // precedence in the report and must still be found.
                self_loop.offer(k);
                continue;
            }
            ++mine[static_cast<std::size_t>(row[k])];
            ++mine[static_cast<std::size_t>(col[k])];
        }
    });
    if (bad_index.any()) {
        const auto k = static_cast<std::size_t>(bad_index.get());
        throw std::invalid_argument("edge " + std::to_string(k) + " runs from node " +
                                    std::to_string(row[k]) + " to node " + std::to_string(col[k]) +
                                    ", outside 0 .. " + std::to_string(n - 1));
    }
    if (self_loop.any()) {
        const auto k = static_cast<std::size_t>(self_loop.get());
        throw std::invalid_argument("edge " + std::to_string(k) + " is a self-loop on node " +
                                    std::to_string(row[k]) +
                                    "; these statistics take graphs without self-loops");
    }
    // Each part's counters become the slots where its entries of a node go.
    std::vector<std::int64_t> first(nodes + 1, 0);
    // If node v starts at 10 and two parts hold 3 and 1 of its entries, their slots begin at 10
    // and 13, and node v + 1 starts at 14.
    for (std::size_t v = 0; v < nodes; ++v) {
        std::int64_t at = first[v];
        for (std::size_t part = 0; part < parts; ++part) {
            const std::int64_t entries = tally[part * nodes + v];
            tally[part * nodes + v] = at;
            at += entries;
        }
        first[v + 1] = at;
    }
    // Each entry packs the other node above two bits of direction, so that
    // sorting a node's entries brings both directions of a dyad together.
    // Left unset here, it is first touched by the threads that fill it.
    Buffer<std::uint64_t> packed(static_cast<std::size_t>(first[nodes]));
    for_each_task(static_cast<std::int64_t>(parts), workers, [&](std::int64_t task, int) {
        const auto part = static_cast<std::size_t>(task);
        std::int64_t* slot = tally.data() + part * nodes;
        for (std::int64_t k = part_begin(part); k < part_end(part); ++k) {
            const auto r = static_cast<std::uint64_t>(row[k]);
            const auto c = static_cast<std::uint64_t>(col[k]);
            // The edge is OUT for its source and IN for its target. With node 5 as the other end
            // the entries are 21 and 22. The slots advance as they are used, so the tally is spent
            // after this pass.
            packed[static_cast<std::size_t>(slot[r]++)] = c << 2 | OUT;
            packed[static_cast<std::size_t>(slot[c]++)] = r << 2 | IN;
        }
    });
    // Assigning a new vector gives the memory back, which clear() would not, before the later
    // arrays are allocated.
    tally = std::vector<std::int64_t>();

    // Sort and merge each node's entries in place; `kept` is its dyad count.
    std::vector<std::int64_t> kept(nodes, 0);
    // UINT64_MAX can mean none: as an edge it would run from node 2^32 - 1 to itself, and
    // self-loops have already been refused.
    std::atomic<std::uint64_t> repeated{UINT64_MAX};  // smallest repeated (source << 32 | target)
    for_each_task(task_chunks(n, NODE_CHUNK), workers, [&](std::int64_t task, int) {
        const std::int64_t end = std::min(n, (task + 1) * NODE_CHUNK);
        for (std::int64_t v = task * NODE_CHUNK; v < end; ++v) {
            std::uint64_t* begin = packed.data() + first[static_cast<std::size_t>(v)];
            std::uint64_t* stop = packed.data() + first[static_cast<std::size_t>(v) + 1];
            std::sort(begin, stop);
            std::uint64_t* out = begin;
            for (std::uint64_t* entry = begin; entry < stop; ++entry) {
                if (out > begin && (out[-1] >> 2) == (*entry >> 2)) {
                    // OUT sorts before IN, so 21 and 22 merge into 23, node 5 as MUTUAL. A
                    // repeated edge shows at its source, where the two OUT entries meet before an
                    // IN is merged. At its target, a second IN after an OUT finds MUTUAL and does
                    // not match. Keeping the smallest repeated edge makes the error text
                    // independent of timing.
                    if ((out[-1] & 3) == (*entry & 3)) {
                        const std::uint64_t other = *entry >> 2;
                        const auto self = static_cast<std::uint64_t>(v);
                        const std::uint64_t edge =
                            (*entry & 3) == OUT ? (self << 32 | other) : (other << 32 | self);
                        std::uint64_t seen = repeated.load();
                        while (edge < seen && !repeated.compare_exchange_weak(seen, edge)) {
                        }
                    }
                    out[-1] |= *entry & 3;
                } else {
                    *out++ = *entry;
                }
            }
            // The shortened list stays at its old offset with spare entries behind it, so `first`
            // still locates it for the copy below.
            kept[static_cast<std::size_t>(v)] = out - begin;
        }
    });
    if (repeated.load() != UINT64_MAX) {
        const std::uint64_t edge = repeated.load();
        throw std::invalid_argument(
            "the edge " + std::to_string(edge >> 32) + " -> " + std::to_string(edge & 0xffffffffu) +
            " appears more than once; these statistics take each edge once");
    }

    Adjacency graph;
    graph.n = n;
    graph.start.assign(nodes + 1, 0);
    for (std::size_t v = 0; v < nodes; ++v) {
        // Offsets are rebuilt from the merged counts, which closes the gaps. A mutual pair is two
        // edges but only one entry at each end.
        graph.start[v + 1] = graph.start[v] + kept[v];
    }
    const auto total = static_cast<std::size_t>(graph.start[nodes]);
    graph.neighbour = Buffer<std::uint32_t>(total);
    graph.dyad = Buffer<std::uint8_t>(total);
    graph.out_degree.assign(nodes, 0);
    graph.in_degree.assign(nodes, 0);
    graph.mutual_degree.assign(nodes, 0);
    for_each_task(task_chunks(n, NODE_CHUNK), workers, [&](std::int64_t task, int) {
        const std::int64_t end = std::min(n, (task + 1) * NODE_CHUNK);
        for (std::int64_t v = task * NODE_CHUNK; v < end; ++v) {
            const auto node = static_cast<std::size_t>(v);
            const std::uint64_t* from = packed.data() + first[node];
            std::int64_t out_count = 0, in_count = 0, mutual_count = 0;
            for (std::int64_t k = 0; k < kept[node]; ++k) {
                const auto at = static_cast<std::size_t>(graph.start[node] + k);
                const auto kind = static_cast<std::uint8_t>(from[k] & 3);
                graph.neighbour[at] = static_cast<std::uint32_t>(from[k] >> 2);
                graph.dyad[at] = kind;
                // OUT is bit 1, IN is bit 2 and MUTUAL is both, so a mutual dyad adds one to all
                // three counts. Whoever needs asymmetric degrees must subtract mutual_degree, as
                // triads does.
                out_count += kind & OUT;
                in_count += (kind & IN) >> 1;
                mutual_count += kind == MUTUAL;
            }
            graph.out_degree[node] = out_count;
            graph.in_degree[node] = in_count;
            graph.mutual_degree[node] = mutual_count;
        }
    });
    return graph;
}

// Only a hint to the processor; where the builtin is missing it does nothing and the results stay
// the same.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// The dyad as seen from its other end: OUT (1) and IN (2) change places, MUTUAL (3) stays.
Dyad flip(unsigned dyad) { return static_cast<Dyad>(((dyad & OUT) << 1) | ((dyad & IN) >> 1)); }

// The values index the census, so their order is part of the result. The digits give the numbers
// of mutual, asymmetric and absent dyads, as triad_class assigns them.
enum Triad : int {
    T003,
    T012,
    T102,
    T021D,
    T021U,
    T021C,
    T111D,
    T111U,
    T030T,
    T030C,
    T201,
    T120D,
    T120U,
    T120C,
    T210,
    T300
};

// Class of an open triad (two dyads) from its centre's two dyads.
int open_class(unsigned first, unsigned second) {
    // Ordering the two makes the answer independent of which dyad is passed first. Neither may be
    // 0: beside a mutual dyad, a kind that is not MUTUAL or OUT is taken for IN.
    const unsigned low = std::min(first, second), high = std::max(first, second);
    if (high == MUTUAL) {
        return low == MUTUAL ? T201 : (low == OUT ? T111U : T111D);
    }
    if (low == high) {
        return low == OUT ? T021D : T021U;
    }
    return T021C;
}

}  // namespace

// Both overloads run the same template, so the two index types get the same checks and the same
// layout.
Adjacency build_adjacency(std::int64_t n, const std::uint32_t* row, const std::uint32_t* col,
                          std::int64_t count, int workers) {
    return build(n, row, col, count, workers);
}

// Signed indices can be negative; build checks the range before it casts them to unsigned.
Adjacency build_adjacency(std::int64_t n, const std::int64_t* row, const std::int64_t* col,
                          std::int64_t count, int workers) {
    return build(n, row, col, count, workers);
}

// Bits 0 to 5 are the edges 0->1, 1->0, 1->2, 2->1, 0->2 and 2->0, the packing triads uses for u,
// v, w. Code 37 (bits 0, 2, 5) is a cycle with one out-edge per node and gives T030C; code 21
// (bits 0, 2, 4) has a node with two out-edges and gives T030T.
int triad_class(unsigned edges) {
    bool adj[3][3] = {};
    adj[0][1] = edges & 1;
    adj[1][0] = edges >> 1 & 1;
    adj[1][2] = edges >> 2 & 1;
    adj[2][1] = edges >> 3 & 1;
    adj[0][2] = edges >> 4 & 1;
    adj[2][0] = edges >> 5 & 1;
    const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    int mutual = 0, asymmetric = 0;
    for (const auto& p : pairs) {
        const int count = adj[p[0]][p[1]] + adj[p[1]][p[0]];
        mutual += count == 2;
        asymmetric += count == 1;
    }
    // Out-edges of each node along the asymmetric dyads only.
    int asym_out[3] = {0, 0, 0};
    int asym_in[3] = {0, 0, 0};
    for (const auto& p : pairs) {
        const int a = p[0], b = p[1];
        if (adj[a][b] != adj[b][a]) {
            const int from = adj[a][b] ? a : b, to = adj[a][b] ? b : a;
            ++asym_out[from];
            ++asym_in[to];
        }
    }
    const int most_out = std::max({asym_out[0], asym_out[1], asym_out[2]});
    const int most_in = std::max({asym_in[0], asym_in[1], asym_in[2]});
    if (mutual == 0) {
        if (asymmetric == 0) return T003;
        if (asymmetric == 1) return T012;
        if (asymmetric == 2) return most_out == 2 ? T021D : (most_in == 2 ? T021U : T021C);
        return most_out == 1 && most_in == 1 ? T030C : T030T;
    }
    if (mutual == 1) {
        if (asymmetric == 0) return T102;
        if (asymmetric == 1) {
            // Centre: the node in both dyads; its asymmetric edge points in (D) or out (U).
            for (int v = 0; v < 3; ++v) {
                if (asym_in[v] + asym_out[v] == 1) {
                    int mutual_partners = 0;
                    for (int u = 0; u < 3; ++u) {
                        mutual_partners += u != v && adj[u][v] && adj[v][u];
                    }
                    if (mutual_partners == 1) {
                        return asym_in[v] == 1 ? T111D : T111U;
                    }
                }
            }
        }
        // Two asymmetric dyads remain here: a single one shares exactly one node with the mutual
        // dyad, so the loop above has returned for it.
        return most_out == 2 ? T120D : (most_in == 2 ? T120U : T120C);
    }
    if (mutual == 2) {
        return asymmetric == 0 ? T201 : T210;
    }
    return T300;
}

// Builds forward lists, searches them for triangles in parallel, then derives the census from
// degrees and triangle counts. Ordering by degree keeps the lists short even at hubs: a node with
// f forward neighbours has f nodes of degree at least f, so f * f cannot exceed twice the number
// of dyads.
TriadResult triads(const Adjacency& graph, bool with_triangle_weights, int workers) {
    const std::int64_t n = graph.n;
    const auto nodes = static_cast<std::size_t>(n);
    auto degree = [&](std::size_t v) { return graph.start[v + 1] - graph.start[v]; };
    // Each triangle is found once, from its lowest node in the order of
    // (degree, index), along the dyads that lead to higher nodes.
    auto precedes = [&](std::size_t a, std::size_t b) {
        return degree(a) < degree(b) || (degree(a) == degree(b) && a < b);
    };
    std::vector<std::int64_t> forward_start(nodes + 1, 0);
    for_each_task(task_chunks(n, NODE_CHUNK), workers, [&](std::int64_t task, int) {
        const std::int64_t end = std::min(n, (task + 1) * NODE_CHUNK);
        for (auto v = static_cast<std::size_t>(task * NODE_CHUNK);
             v < static_cast<std::size_t>(end); ++v) {
            std::int64_t count = 0;
            for (auto k = graph.start[v]; k < graph.start[v + 1]; ++k) {
                count += precedes(v, graph.neighbour[static_cast<std::size_t>(k)]);
            }
            // Stored one place on, so that the running sum below turns counts into offsets in
            // place.
            forward_start[v + 1] = count;
        }
    });
    for (std::size_t v = 0; v < nodes; ++v) {
        forward_start[v + 1] += forward_start[v];
    }
    // Each dyad is held once, at its lower end, and forward_dyad keeps the kind as seen from that
    // end.
    Buffer<std::uint32_t> forward(static_cast<std::size_t>(forward_start[nodes]));
    Buffer<std::uint8_t> forward_dyad(forward.size());
    for_each_task(task_chunks(n, NODE_CHUNK), workers, [&](std::int64_t task, int) {
        const std::int64_t end = std::min(n, (task + 1) * NODE_CHUNK);
        for (auto v = static_cast<std::size_t>(task * NODE_CHUNK);
             v < static_cast<std::size_t>(end); ++v) {
            auto at = static_cast<std::size_t>(forward_start[v]);
            for (auto k = graph.start[v]; k < graph.start[v + 1]; ++k) {
                const std::uint32_t u = graph.neighbour[static_cast<std::size_t>(k)];
                if (precedes(v, u)) {
                    forward[at] = u;
                    forward_dyad[at] = graph.dyad[static_cast<std::size_t>(k)];
                    ++at;
                }
            }
        }
    });

    std::unique_ptr<std::atomic<std::int64_t>[]> weight;
    if (with_triangle_weights) {
        weight.reset(new std::atomic<std::int64_t>[nodes]);
        for (std::size_t v = 0; v < nodes; ++v) {
            // Before C++20 a default-constructed atomic has no defined value, hence the explicit
            // zero. Relaxed order suffices because only the sums matter and they are read after
            // the parallel loop.
            weight[v].store(0, std::memory_order_relaxed);
        }
    }
    // The forward neighbours of the node being visited are marked twice: a
    // bit per node, small enough to stay in the first-level cache for the
    // many lookups that miss, and the dyad's kind, read on a hit only.
    struct Local {
        std::vector<std::uint64_t> marked;
        std::vector<std::uint8_t> mark;
        // Indexed by a code of two bits for each of uv, vw and uw, which makes 64. Counting per
        // thread spares an atomic add per triangle.
        std::array<std::int64_t, 64> triangles{};
    };
    const std::int64_t node_tasks = task_chunks(n, NODE_CHUNK);
    std::vector<Local> locals(static_cast<std::size_t>(task_thread_count(node_tasks, workers)));
    // Directed edges in a dyad, indexed by kind: none, OUT, IN, MUTUAL.
    constexpr std::int64_t edge_count[4] = {0, 1, 1, 2};
    for_each_task(node_tasks, workers, [&](std::int64_t task, int thread) {
        Local& local = locals[static_cast<std::size_t>(thread)];
        // Sized on a thread's first task, so that thread touches the memory first and a thread
        // without tasks allocates nothing.
        if (local.mark.empty()) {
            local.mark.assign(nodes, 0);
            local.marked.assign(nodes / 64 + 1, 0);
        }
        std::uint8_t* mark = local.mark.data();
        std::uint64_t* marked = local.marked.data();
        const std::int64_t end = std::min(n, (task + 1) * NODE_CHUNK);
        for (auto u = static_cast<std::size_t>(task * NODE_CHUNK);
             u < static_cast<std::size_t>(end); ++u) {
            const auto first = static_cast<std::size_t>(forward_start[u]);
            const auto last = static_cast<std::size_t>(forward_start[u + 1]);
            for (std::size_t k = first; k < last; ++k) {
                mark[forward[k]] = forward_dyad[k];
                marked[forward[k] >> 6] |= std::uint64_t{1} << (forward[k] & 63);
            }
            std::int64_t weight_u = 0;
            for (std::size_t k = first; k < last; ++k) {
                // The next neighbours' lists lie anywhere in memory: ask for
                // them ahead, while this one is scanned.
                if (k + 2 < last) {
                    prefetch(&forward_start[forward[k + 2]]);
                }
                if (k + 1 < last) {
                    // This offset was asked for one step earlier. Sixteen 4-byte neighbours
                    // further on is the next 64 bytes of the list.
                    const auto next = static_cast<std::size_t>(forward_start[forward[k + 1]]);
                    prefetch(forward.data() + next);
                    prefetch(forward.data() + next + 16);
                    prefetch(forward_dyad.data() + next);
                }
                const std::uint32_t v = forward[k];
                const unsigned uv = forward_dyad[k];
                const auto v_last = static_cast<std::size_t>(forward_start[v + 1]);
                for (auto l = static_cast<std::size_t>(forward_start[v]); l < v_last; ++l) {
                    const std::uint32_t w = forward[l];
                    // A hit means that w follows both u and v, so the three form a triangle. With
                    // u lowest and v before w, no other pair of loop positions finds it.
                    if (marked[w >> 6] >> (w & 63) & 1) {
                        const unsigned uw = mark[w];
                        const unsigned vw = forward_dyad[l];
                        // uv and uw are seen from u, and vw from v, as triad_class expects.
                        ++local.triangles[uv | vw << 2 | uw << 4];
                        if (with_triangle_weights) {
                            // The number of ways to take one directed edge from each dyad: 1 for
                            // three asymmetric dyads, 8 for three mutual ones. Other threads may
                            // add to v and w at the same time; the share of u is gathered in
                            // weight_u and added once.
                            const std::int64_t edge_weight =
                                edge_count[uv] * edge_count[vw] * edge_count[uw];
                            weight_u += edge_weight;
                            weight[v].fetch_add(edge_weight, std::memory_order_relaxed);
                            weight[w].fetch_add(edge_weight, std::memory_order_relaxed);
                        }
                    }
                }
            }
            if (with_triangle_weights) {
                weight[u].fetch_add(weight_u, std::memory_order_relaxed);
            }
            // Both arrays must be all zero before the next u, or stale marks would count as
            // triangles. Clearing along the list costs its length, not n, and a whole word may be
            // zeroed because the bits set in it all belong to this list.
            for (std::size_t k = first; k < last; ++k) {
                mark[forward[k]] = 0;
                marked[forward[k] >> 6] = 0;
            }
        }
    });

    TriadResult result;
    auto& census = result.census;
    // Open triads: every pair of a node's neighbours, by the two dyads'
    // kinds; the pairs that close a triangle are taken out again below.
    std::int64_t asym_dyads_twice = 0, mutual_dyads_twice = 0, asym_degree_sum = 0,
                 mutual_degree_sum = 0;
    for (std::size_t v = 0; v < nodes; ++v) {
        const std::int64_t mu = graph.mutual_degree[v];
        // Taking off the mutual dyads leaves the asymmetric ones. A node with 3 of them going out
        // is the centre of 3 * 2 / 2 = 3 pairs of class T021D.
        const std::int64_t o = graph.out_degree[v] - mu;
        const std::int64_t i = graph.in_degree[v] - mu;
        const std::int64_t d = degree(v);
        census[T021D] += o * (o - 1) / 2;
        census[T021U] += i * (i - 1) / 2;
        census[T021C] += o * i;
        census[T111U] += mu * o;
        census[T111D] += mu * i;
        census[T201] += mu * (mu - 1) / 2;
        // A dyad is met at both ends, so these counts are halved below. The sums weighted by d
        // need no halving: they add d_a + d_b once per dyad.
        asym_dyads_twice += o + i;
        mutual_dyads_twice += mu;
        asym_degree_sum += d * (o + i);
        mutual_degree_sum += d * mu;
    }
    // A dyad's triads with one dyad: the third nodes adjacent to neither end,
    // n - d_a - d_b plus the triangles on the dyad.
    census[T012] = n * (asym_dyads_twice / 2) - asym_degree_sum;
    census[T102] = n * (mutual_dyads_twice / 2) - mutual_degree_sum;
    std::array<std::int64_t, 64> triangles{};
    for (const Local& local : locals) {
        for (std::size_t c = 0; c < 64; ++c) {
            triangles[c] += local.triangles[c];
        }
    }
    for (unsigned code = 0; code < 64; ++code) {
        const std::int64_t count = triangles[code];
        // This also keeps codes with an absent dyad, which no triangle has, away from open_class.
        if (count == 0) {
            continue;
        }
        const unsigned uv = code & 3, vw = code >> 2 & 3, uw = code >> 4 & 3;
        // Each corner was counted as the centre of an open pair, so three pairs come off, with
        // flip turning a dyad to face its centre. For the 3-cycle, code 37 adds one T030C, takes
        // T021C from 3 to 0 and brings T012 from -3 back to 0.
        census[static_cast<std::size_t>(triad_class(code))] += count;
        census[static_cast<std::size_t>(open_class(uv, uw))] -= count;
        census[static_cast<std::size_t>(open_class(flip(uv), vw))] -= count;
        census[static_cast<std::size_t>(open_class(flip(uw), flip(vw)))] -= count;
        const std::int64_t mutual = (uv == MUTUAL) + (vw == MUTUAL) + (uw == MUTUAL);
        census[T102] += count * mutual;
        census[T012] += count * (3 - mutual);
    }
    if (with_triangle_weights) {
        result.triangle_weight.resize(nodes);
        for (std::size_t v = 0; v < nodes; ++v) {
            result.triangle_weight[v] = weight[v].load(std::memory_order_relaxed);
        }
    }
    return result;
}

// Estimates the peak in bytes as the larger of two moments, building and counting. Doubles avoid
// integer overflow for huge inputs, negative sizes count as 0, and the added 1 covers the extra
// element of the offset arrays.
double graph_stats_bytes(std::int64_t n, std::int64_t edges, bool triangles, int workers) {
    const double nodes = static_cast<double>(std::max<std::int64_t>(n, 0)) + 1;
    const double m = static_cast<double>(std::max<std::int64_t>(edges, 0));
    constexpr double word = sizeof(std::int64_t);
    // build: the offsets `first` and the dyad counts `kept` (n words each),
    // two packed entries per edge, then the adjacency (its offsets, three
    // degree arrays, a neighbour and a dyad kind per entry) while they live;
    // the per-part counters are freed before, and never exceed these.
    const double adjacency =
        4 * word * nodes + 2 * m * (sizeof(std::uint32_t) + sizeof(std::uint8_t));
    const double building = 2 * word * nodes + 2 * m * sizeof(std::uint64_t) + adjacency;
    // The bindings copy the three degree arrays.
    const double copies = 3 * word * nodes;
    double peak = building + copies;
    if (triangles) {
        // triads: the forward offsets, at most one forward entry per edge
        // with its dyad kind, the atomic weights, per thread a mark per node
        // and a bit per node, and the weights returned with their copy.
        const double marks = static_cast<double>(std::max(workers, 1)) * nodes * (1.0 + 1.0 / 8);
        const double counting = adjacency + copies + word * nodes +
                                m * (sizeof(std::uint32_t) + sizeof(std::uint8_t)) + word * nodes +
                                marks + 2 * word * nodes;
        // With nodes = 10^6, m = 10^7 and 8 workers, building and copies need 332 MB and counting
        // 247 MB, so building decides. Counting can take over when edges are few or workers many.
        peak = std::max(peak, counting);
    }
    return peak;
}

// Counts each unordered pair of points once. xyz holds n consecutive triples and edges holds bins
// + 1 values; distances outside the edges are dropped. The work grows with the square of n.
std::vector<std::int64_t> pair_distance_counts(const double* xyz, std::int64_t n,
                                               const double* edges, std::int64_t bins,
                                               int workers) {
    if (bins < 1) {
        throw std::invalid_argument("at least one distance bin is needed");
    }
    for (std::int64_t k = 0; k < bins; ++k) {
        // Written as a negation so that NaN, which compares false, is refused too.
        if (!(edges[k] < edges[k + 1]) || !std::isfinite(edges[k]) ||
            !std::isfinite(edges[k + 1])) {
            throw std::invalid_argument("bin edges must be finite and increasing");
        }
    }
    const double low = edges[0], high = edges[bins];
    const double scale = static_cast<double>(bins) / (high - low);
    auto bin_of = [&](double d) -> std::int64_t {
        if (!(d >= low && d <= high)) {
            return -1;
        }
        // Bins include their lower edge and not their upper one, except the last, which also takes
        // d == high.
        if (d == high) {
            return bins - 1;
        }
        // Equal bins are found by one product; any others by bisection.
        const double guess = (d - low) * scale;
        // Rounding can lift the product to bins, hence the cap, and the guess is then tested
        // against the real edges. With edges 0, 1, 10 and d = 3, the product 3 * 0.2 = 0.6
        // suggests bin 0, the test fails, and bisection finds bin 1.
        std::int64_t k =
            guess < static_cast<double>(bins) ? static_cast<std::int64_t>(guess) : bins - 1;
        if (edges[k] <= d && d < edges[k + 1]) {
            return k;
        }
        // The first edge above d closes its bin, so one less is the bin's index. It stays within 0
        // .. bins - 1 because low <= d < high here.
        return (std::upper_bound(edges, edges + bins + 1, d) - edges) - 1;
    };
    // Rows get shorter as i grows, so small tasks even out the load: of 1000 points, the first 16
    // rows hold 15864 pairs and the last 8 hold 28.
    constexpr std::int64_t ROWS = 16;
    const std::int64_t tasks = task_chunks(n, ROWS);
    std::vector<std::vector<std::int64_t>> counts(
        static_cast<std::size_t>(task_thread_count(tasks, workers)),
        std::vector<std::int64_t>(static_cast<std::size_t>(bins), 0));
    for_each_task(tasks, workers, [&](std::int64_t task, int thread) {
        std::int64_t* mine = counts[static_cast<std::size_t>(thread)].data();
        const std::int64_t end = std::min(n, (task + 1) * ROWS);
        for (std::int64_t i = task * ROWS; i < end; ++i) {
            const double* a = xyz + 3 * i;
            for (std::int64_t j = i + 1; j < n; ++j) {
                const double* b = xyz + 3 * j;
                const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
                const std::int64_t k = bin_of(std::sqrt(dx * dx + dy * dy + dz * dz));
                if (k >= 0) {
                    ++mine[k];
                }
            }
        }
    });
    // Integer sums come out the same whichever thread counted a pair.
    std::vector<std::int64_t> total(static_cast<std::size_t>(bins), 0);
    for (const auto& part : counts) {
        for (std::size_t k = 0; k < total.size(); ++k) {
            total[k] += part[k];
        }
    }
    return total;
}

}  // namespace linkgen::stats
