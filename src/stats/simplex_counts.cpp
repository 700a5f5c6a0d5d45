/*
 * Counts directed simplices by a depth-first search from each node with at least two
 * out-neighbours. out_lists reduces the adjacency to sorted runs of out-neighbours; the threads
 * then take chunks of source nodes, largest out-degree first, and extend a prefix of nodes by
 * intersecting candidate sets, as bit rows up to bitset_limit out-neighbours and as sorted lists
 * above. Each thread adds into a Counter of its own, so counting needs no locks, and the Counters
 * are summed after the threads are done. They share one stop flag, raised when the caller's poll
 * throws.
 */
#include "stats/simplex_counts.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "engine/task_runner.hpp"

// Popcounts are a third of the bit rows' work: they are compiled once for
// the base instruction set and once with the popcount instruction, picked
// at run time, so that the default build runs on any x86-64 CPU.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define LINKGEN_POPCNT_DISPATCH 1
#define LINKGEN_POPCNT_TARGET __attribute__((target("popcnt")))
#else
#define LINKGEN_POPCNT_DISPATCH 0
#define LINKGEN_POPCNT_TARGET
#endif

namespace linkgen::stats {

namespace {

// Source nodes per task: n = 40 gives (40 + 15) / 16 = 3 tasks, for places 0-15, 16-31 and 32-39
// of the sorted order.
constexpr std::int64_t NODE_CHUNK = 16;
// Simplices visited between two looks at the clock or the stop flag.
constexpr std::uint64_t POLL_VISITS = std::uint64_t{1} << 12;

// Each node's out-neighbours by increasing index.
struct OutLists {
    std::vector<std::int64_t> start;
    // Each run must stay sorted, because set_intersection in count_with_lists needs sorted input.
    Buffer<std::uint32_t> node;

    std::int64_t degree(std::size_t v) const { return start[v + 1] - start[v]; }
    const std::uint32_t* begin(std::size_t v) const {
        return node.data() + static_cast<std::size_t>(start[v]);
    }
};

// Fixes all offsets first, so that the tasks then write disjoint ranges without locking. This
// relies on out_degree[v] being exactly the number of entries with the OUT bit in v's run; with
// one entry more, the writes would spill into the next node's range.
OutLists out_lists(const Adjacency& graph, int workers) {
    const std::int64_t n = graph.n;
    const auto nodes = static_cast<std::size_t>(n);
    OutLists lists;
    lists.start.assign(nodes + 1, 0);
    for (std::size_t v = 0; v < nodes; ++v) {
        lists.start[v + 1] = lists.start[v] + graph.out_degree[v];
    }
    lists.node = Buffer<std::uint32_t>(static_cast<std::size_t>(lists.start[nodes]));
    constexpr std::int64_t CHUNK = 1024;
    for_each_task((n + CHUNK - 1) / CHUNK, workers, [&](std::int64_t task, int) {
        const std::int64_t end = std::min(n, (task + 1) * CHUNK);
        for (auto v = static_cast<std::size_t>(task * CHUNK); v < static_cast<std::size_t>(end);
             ++v) {
            auto at = static_cast<std::size_t>(lists.start[v]);
            for (auto k = graph.start[v]; k < graph.start[v + 1]; ++k) {
                // MUTUAL (3) contains the OUT bit too, so reciprocal neighbours are kept and just
                // the IN (2) ones dropped. The scan preserves the increasing order.
                if (graph.dyad[static_cast<std::size_t>(k)] & OUT) {
                    lists.node[at++] = graph.neighbour[static_cast<std::size_t>(k)];
                }
            }
        }
    });
    return lists;
}

// What one thread counts with: the simplices per dimension it has found,
// and its scratch space, kept from one source node to the next.
struct Counter {
    const OutLists* lists = nullptr;
    std::int64_t max_dim = 0;  // the highest dimension counted
    // Indexed by dimension; entries 0 and 1 stay 0, since nodes and edges are counted without a
    // search.
    std::vector<std::uint64_t> counts;
    // Holds -1 for every other node, and for all nodes between two sources.
    std::vector<std::int32_t> position;  // a node's index among the source's out-neighbours
    std::vector<std::uint64_t> rows;  // one bit row per out-neighbour
    std::vector<std::uint64_t> levels;  // the candidates of each level of the search
    std::vector<std::vector<std::uint32_t>> lists_by_level;
    std::uint64_t visits = 0;
    // Looks at the clock (thread 0) or the stop flag (the others) now and then;
    // false once the count is to stop.
    std::function<bool()> keep_going;

    // Grows counts on demand, since without a dimension limit the highest one is not known
    // beforehand. Adding 0 grows it too; simplex_counts trims such trailing zeros.
    void add(std::int64_t dim, std::uint64_t count) {
        if (counts.size() <= static_cast<std::size_t>(dim)) {
            counts.resize(static_cast<std::size_t>(dim) + 1, 0);
        }
        counts[static_cast<std::size_t>(dim)] += count;
    }

    // keep_going runs only when visits reaches a multiple of POLL_VISITS, so that the usual visit
    // costs one increment and one test.
    bool tick() { return ++visits % POLL_VISITS != 0 || keep_going(); }
};

// The simplices that start at source v, its out-neighbours as bit rows:
// row i holds the out-neighbours of the i-th out-neighbour among them. A
// level's candidates are the out-neighbours that every node of the prefix
// points to; each of them extends the prefix by one dimension.
[[gnu::always_inline]] inline bool count_with_bits(Counter& counter, std::size_t v) {
    const OutLists& lists = *counter.lists;
    const auto degree = static_cast<std::size_t>(lists.degree(v));
    const std::uint32_t* out = lists.begin(v);
    // Rounded up to whole words: 70 out-neighbours take 133 / 64 = 2 words.
    const std::size_t words = (degree + 63) / 64;
    // Renumbers the out-neighbours 0 .. degree - 1, so that a row needs degree bits instead of n.
    for (std::size_t i = 0; i < degree; ++i) {
        counter.position[out[i]] = static_cast<std::int32_t>(i);
    }
    counter.rows.assign(degree * words, 0);
    for (std::size_t i = 0; i < degree; ++i) {
        std::uint64_t* row = counter.rows.data() + i * words;
        const std::uint32_t* next = lists.begin(out[i]);
        const auto next_degree = static_cast<std::size_t>(lists.degree(out[i]));
        for (std::size_t k = 0; k < next_degree; ++k) {
            const std::int32_t at = counter.position[next[k]];
            if (at >= 0) {
                // Position 69 lands in word 69 >> 6 = 1, bit 69 & 63 = 5.
                row[static_cast<std::size_t>(at) >> 6] |= std::uint64_t{1} << (at & 63);
            }
        }
    }
    // Resets just the entries set above, in degree steps rather than n. Doing it before the search
    // means that an early return leaves the table ready as well.
    for (std::size_t i = 0; i < degree; ++i) {
        counter.position[out[i]] = -1;
    }
    // Level L holds the candidates after a prefix of L + 1 nodes, v included:
    // each is an (L + 1)-simplex. Words lo .. hi - 1 are the only nonzero ones.
    const std::int64_t deepest =
        std::min<std::int64_t>(counter.max_dim - 1, static_cast<std::int64_t>(degree));
    // A place in the search: word is the one being read, and bits are its members not yet visited.
    struct Level {
        std::size_t lo, hi, word;
        std::uint64_t bits;
    };
    // Sized for the deepest level up front, as top below is a reference into it that a
    // reallocation would break.
    std::vector<Level> stack(static_cast<std::size_t>(std::max<std::int64_t>(deepest, 1)) + 1);
    // Row 0 goes unused, since this search starts at level 1. Old contents are not cleared, so a
    // level may be read only within the lo .. hi - 1 words written for it.
    counter.levels.resize(static_cast<std::size_t>(deepest + 1) * words);
    std::uint64_t* level_bits = counter.levels.data();
    // Each out-neighbour in turn is the second node of the prefix, and its row is the set of
    // possible third nodes. With edges 0->1, 0->2 and 1->2 and source 0, node 1's row has bit 1
    // set (node 2), which is one 2-simplex, and node 2's row is empty.
    for (std::size_t first = 0; first < degree; ++first) {
        const std::uint64_t* row = counter.rows.data() + first * words;
        std::size_t lo = 0, hi = words;
        while (lo < hi && row[lo] == 0) ++lo;
        while (hi > lo && row[hi - 1] == 0) --hi;
        std::uint64_t found = 0;
        for (std::size_t w = lo; w < hi; ++w) {
            level_bits[words + w] = row[w];
            found += static_cast<std::uint64_t>(__builtin_popcountll(row[w]));
        }
        counter.add(2, found);
        // An empty row has lo == hi and so no word to start from; with deepest below 2, dimension
        // 2 was the last one wanted.
        if (found == 0 || deepest < 2) {
            continue;
        }
        std::int64_t level = 1;
        stack[1] = Level{lo, hi, lo, level_bits[words + lo]};
        while (level >= 1) {
            Level& top = stack[static_cast<std::size_t>(level)];
            while (top.bits == 0 && top.word + 1 < top.hi) {
                ++top.word;
                top.bits = level_bits[static_cast<std::size_t>(level) * words + top.word];
            }
            if (top.bits == 0) {
                --level;
                continue;
            }
            const std::size_t member =
                top.word * 64 + static_cast<std::size_t>(__builtin_ctzll(top.bits));
            // Clears the lowest set bit, the member just taken: binary 1100 becomes 1000.
            top.bits &= top.bits - 1;
            if (!counter.tick()) {
                return false;
            }
            const std::uint64_t* candidates = level_bits + static_cast<std::size_t>(level) * words;
            const std::uint64_t* member_row = counter.rows.data() + member * words;
            std::uint64_t* next = level_bits + static_cast<std::size_t>(level + 1) * words;
            // Starts as an empty range with its ends crossed; the first nonzero word sets next_lo
            // and later ones move next_hi. An AND sets no new bits, so the range never outgrows
            // its parent's.
            std::size_t next_lo = top.hi, next_hi = top.lo;
            std::uint64_t next_found = 0;
            for (std::size_t w = top.lo; w < top.hi; ++w) {
                const std::uint64_t both = candidates[w] & member_row[w];
                next[w] = both;
                if (both) {
                    next_lo = std::min(next_lo, w);
                    next_hi = w + 1;
                    next_found += static_cast<std::uint64_t>(__builtin_popcountll(both));
                }
            }
            counter.add(level + 2, next_found);
            // With max_dim 3 and 10 out-neighbours, deepest is 2: level 1 has just counted
            // dimension 3, so level 2 is not entered.
            if (next_found != 0 && level + 1 < deepest) {
                ++level;
                stack[static_cast<std::size_t>(level)] =
                    Level{next_lo, next_hi, next_lo, next[next_lo]};
            }
        }
    }
    return true;
}

// Inlining count_with_bits here compiles its body for this function's target, which turns the
// builtin popcounts into the popcnt instruction. Call it only after the CPU check in
// simplex_counts.
LINKGEN_POPCNT_TARGET bool count_with_bits_popcnt(Counter& counter, std::size_t v) {
    return count_with_bits(counter, v);
}

bool count_with_bits_base(Counter& counter, std::size_t v) { return count_with_bits(counter, v); }

// The same search over sorted lists, for sources with many out-neighbours.
bool count_with_lists(Counter& counter, std::size_t v) {
    const OutLists& lists = *counter.lists;
    const std::int64_t deepest = std::min<std::int64_t>(counter.max_dim - 1, lists.degree(v));
    if (counter.lists_by_level.size() < static_cast<std::size_t>(deepest) + 2) {
        // Grown before the loop, which holds references to two of these lists at a time.
        counter.lists_by_level.resize(static_cast<std::size_t>(deepest) + 2);
    }
    // Levels mean the same as in count_with_bits, but the search starts one higher, at the
    // out-neighbours themselves; these 1-simplices are already counted as edges.
    auto& level0 = counter.lists_by_level[0];
    level0.assign(lists.begin(v), lists.begin(v) + lists.degree(v));
    // Candidates at level L - 1 intersected with the out-neighbours of each
    // of them in turn give level L.
    struct Frame {
        std::size_t next;
    };
    std::vector<Frame> stack(static_cast<std::size_t>(deepest) + 1, Frame{0});
    std::int64_t level = 0;
    while (level >= 0) {
        auto& candidates = counter.lists_by_level[static_cast<std::size_t>(level)];
        Frame& frame = stack[static_cast<std::size_t>(level)];
        // All candidates are visited: go back to the parent level, whose frame remembers where it
        // stopped.
        if (frame.next == candidates.size()) {
            --level;
            continue;
        }
        const std::uint32_t member = candidates[frame.next++];
        if (!counter.tick()) {
            return false;
        }
        auto& next = counter.lists_by_level[static_cast<std::size_t>(level) + 1];
        next.clear();
        const std::uint32_t* other = lists.begin(member);
        const std::uint32_t* other_end = other + lists.degree(member);
        // The output is sorted like its inputs, so it can serve as the candidates of the next
        // level.
        std::set_intersection(candidates.begin(), candidates.end(), other, other_end,
                              std::back_inserter(next));
        counter.add(level + 2, next.size());
        if (!next.empty() && level + 1 < deepest) {
            ++level;
            stack[static_cast<std::size_t>(level)] = Frame{0};
        }
    }
    return true;
}

}  // namespace

std::vector<std::uint64_t> simplex_counts(const Adjacency& graph, std::int64_t max_dim, int workers,
                                          const CountPoll& poll,
                                          std::chrono::milliseconds poll_interval,
                                          std::int64_t bitset_limit) {
    if (workers < 1) {
        throw std::invalid_argument("workers must be at least 1");
    }
    const std::int64_t n = graph.n;
    const auto nodes = static_cast<std::size_t>(n);
    // No limit becomes the largest value, so that max_dim - 1 in the searches leaves the
    // out-degree as the bound.
    const std::int64_t top = max_dim < 0 ? std::numeric_limits<std::int64_t>::max() : max_dim;
    std::vector<std::uint64_t> total(1, static_cast<std::uint64_t>(n));
    std::uint64_t edges = 0;
    for (std::size_t v = 0; v < nodes; ++v) {
        edges += static_cast<std::uint64_t>(graph.out_degree[v]);
    }
    if (top >= 1 && (edges > 0 || max_dim >= 1)) {
        total.push_back(edges);
    }
    if (top >= 2 && edges > 0) {
        const OutLists lists = out_lists(graph, workers);
        // The sources with most out-neighbours first, so that no long one is left for last.
        std::vector<std::uint32_t> order(nodes);
        std::iota(order.begin(), order.end(), 0u);
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return lists.degree(a) > lists.degree(b);
        });
        const std::int64_t tasks = (n + NODE_CHUNK - 1) / NODE_CHUNK;
        // One per thread, indexed by the thread number that for_each_task passes to the task.
        std::vector<Counter> counters(static_cast<std::size_t>(task_thread_count(tasks, workers)));
        std::atomic<bool> stop{false};
        std::exception_ptr stopped_by;
        auto last_poll = std::chrono::steady_clock::now();
#if LINKGEN_POPCNT_DISPATCH
        const bool popcnt = __builtin_cpu_supports("popcnt");
#endif
        for (std::size_t t = 0; t < counters.size(); ++t) {
            Counter& counter = counters[t];
            counter.lists = &lists;
            counter.max_dim = top;
            counter.counts.assign(3, 0);
            if (t == 0) {
                counter.keep_going = [&]() {
                    if (stop.load(std::memory_order_relaxed)) {
                        return false;
                    }
                    const auto now = std::chrono::steady_clock::now();
                    if (poll && now - last_poll >= poll_interval) {
                        last_poll = now;
                        try {
                            poll();
                        } catch (...) {
                            // Kept rather than thrown from inside a task: the flag first brings
                            // the other threads to an end, and the exception is rethrown after
                            // for_each_task.
                            stopped_by = std::current_exception();
                            stop = true;
                            return false;
                        }
                    }
                    return true;
                };
            } else {
                // Relaxed order is enough, as the flag publishes no other data and seeing it late
                // costs just a few more visits.
                counter.keep_going = [&]() { return !stop.load(std::memory_order_relaxed); };
            }
        }
        for_each_task(tasks, workers, [&](std::int64_t task, int thread) {
            Counter& counter = counters[static_cast<std::size_t>(thread)];
            // Allocated at a thread's first task, so a thread that gets none holds no table of n
            // entries.
            if (counter.position.empty()) {
                counter.position.assign(nodes, -1);
            }
            const std::int64_t end = std::min(n, (task + 1) * NODE_CHUNK);
            for (std::int64_t k = task * NODE_CHUNK; k < end && !stop.load(); ++k) {
                const std::size_t v = order[static_cast<std::size_t>(k)];
                const std::int64_t degree = lists.degree(v);
                // The first node of a 2-simplex points to both others, so fewer than two
                // out-neighbours give none.
                if (degree < 2) {
                    continue;
                }
                bool going;
                if (degree > bitset_limit) {
                    going = count_with_lists(counter, v);
                } else {
#if LINKGEN_POPCNT_DISPATCH
                    going = popcnt ? count_with_bits_popcnt(counter, v)
                                   : count_with_bits_base(counter, v);
#else
                    going = count_with_bits_base(counter, v);
#endif
                }
                if (!going) {
                    return;
                }
            }
        });
        // Comes before the summing, so that partial counts are never returned.
        if (stopped_by) {
            std::rethrow_exception(stopped_by);
        }
        for (const Counter& counter : counters) {
            if (total.size() < counter.counts.size()) {
                total.resize(counter.counts.size(), 0);
            }
            for (std::size_t d = 2; d < counter.counts.size(); ++d) {
                total[d] += counter.counts[d];
            }
        }
    }
    if (max_dim >= 0) {
        // Pads with zeros: max_dim 5 gives 6 entries even when nothing above dimension 2 occurs.
        total.resize(static_cast<std::size_t>(max_dim) + 1, 0);
    } else {
        // Entry 0 is kept even when it is 0, so an empty graph gives [0].
        while (total.size() > 1 && total.back() == 0) {
            total.pop_back();
        }
    }
    return total;
}

}  // namespace linkgen::stats
