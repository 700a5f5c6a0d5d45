/*
 * Checks the degree-preserving edge rewiring, its hash set of edges and the simplex counts, each
 * against an independent answer: a standard set, properties recomputed from the edge lists, or the
 * same work on another thread count. Each test builds its own input from fixed seeds, so a failure
 * repeats. Results go through check into one file-level summary, which run_rewire_checks returns
 * after calling the tests in turn. A failed check is printed and counted but stops nothing, so
 * later tests still run.
 */
#include "rewire_checks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "rewire/edge_set.hpp"
#include "rewire/rewire.hpp"
#include "stats/graph_stats.hpp"
#include "stats/simplex_counts.hpp"

namespace {

// Touched only from the thread that runs the tests, so it needs no lock; keep check out of worker
// threads.
SkipSummary summary;

void check(bool ok, const char* what) {
    if (ok) {
        ++summary.passed;
    } else {
        ++summary.failed;
        std::printf("FAILED: %s\n", what);
    }
}

// Inserts and erases at random in a table with long runs (keys drawn from a
// few hundred, a quarter of the slots or more in use, runs wrapping past the
// table's end) against std::unordered_set.
void test_edge_set_matches_a_standard_set() {
    std::mt19937_64 random(7);
    bool same = true;
    // Once false, same stays false: the && chains then skip further calls on the set, and the
    // round loop ends.
    for (int round = 0; round < 20 && same; ++round) {
        linkgen::rewire::EdgeSet set(64);
        std::unordered_set<std::uint64_t> expected;
        for (int step = 0; step < 20000; ++step) {
            // 20 x 20 endpoints give 400 possible keys, so the same key soon comes back to be
            // found, erased or inserted again.
            const std::uint64_t key = linkgen::rewire::edge_key(random() % 20, random() % 20);
            const bool present = expected.count(key) != 0;
            same = same && set.contains(key) == present;
            if (present && random() % 2 == 0) {
                set.erase(key);
                expected.erase(key);
            } else if (expected.size() < 120) {
                same = same && set.insert(key) == !present;
                expected.insert(key);
            }
        }
        // Looks up all 400 keys, to catch one lost or left behind by an erase that the random
        // steps did not happen to ask for again.
        for (std::uint64_t s = 0; s < 20; ++s) {
            for (std::uint64_t t = 0; t < 20; ++t) {
                const std::uint64_t key = linkgen::rewire::edge_key(s, t);
                same = same && set.contains(key) == (expected.count(key) != 0);
            }
        }
    }
    check(same, "the edge set answers as a standard set after random inserts and erases");
}

struct Graph {
    std::int64_t n = 0;
    std::vector<std::uint32_t> row, col;
};

// Draws each ordered pair a != b once, so the edges are directed, free of self-loops and repeats,
// and sorted by row, then column.
Graph random_graph(std::int64_t n, double p, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Graph graph;
    graph.n = n;
    for (std::int64_t a = 0; a < n; ++a) {
        for (std::int64_t b = 0; b < n; ++b) {
            if (a != b && uniform(random) < p) {
                graph.row.push_back(static_cast<std::uint32_t>(a));
                graph.col.push_back(static_cast<std::uint32_t>(b));
            }
        }
    }
    return graph;
}

std::set<std::pair<std::uint32_t, std::uint32_t>> edges_of(const std::vector<std::uint32_t>& row,
                                                           const std::vector<std::uint32_t>& col) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::size_t k = 0; k < row.size(); ++k) {
        edges.insert({row[k], col[k]});
    }
    return edges;
}

void test_chains_keep_degrees_and_repeat_on_any_thread() {
    const Graph graph = random_graph(300, 0.05, 3);
    std::vector<double> xyz(3 * 300);
    std::mt19937_64 random(4);
    for (double& value : xyz) {
        value = std::uniform_real_distribution<double>(0.0, 10.0)(random);
    }
    // Four edges make three bins. Coordinates lie in 0 .. 10, so no distance exceeds 10 * sqrt(3),
    // about 17.3, and the last edge at 20 covers every pair.
    const std::vector<double> bins = {0.0, 4.0, 8.0, 20.0};
    linkgen::rewire::KeepInputs keep;
    keep.keep = linkgen::rewire::KEEP_DISTANCE | linkgen::rewire::KEEP_RECIPROCITY;
    // Raw pointers: xyz and bins must outlive their use through keep and must not be resized
    // meanwhile.
    keep.xyz = xyz.data();
    keep.bin_edges = bins.data();
    keep.bins = 3;
    const linkgen::rewire::Plan plan(graph.n, graph.row.data(), graph.col.data(),
                                     static_cast<std::int64_t>(graph.row.size()), keep, 3);
    const std::uint64_t steps = 50 * graph.row.size();
    std::vector<std::uint32_t> first(graph.row.size()), second(graph.row.size()),
        third(graph.row.size());
    linkgen::rewire::RunCounts counts_first, counts_second;
    // Two chains on one plan at a time, and one more after them on one thread.
    std::thread other([&] {
        // The two concurrent runs share only the const plan; each has its own output buffer and
        // counts.
        counts_first =
            plan.run(steps, 5, 6, 2, first.data(), nullptr, std::chrono::milliseconds(50));
    });
    counts_second = plan.run(steps, 5, 6, 4, second.data(), nullptr, std::chrono::milliseconds(50));
    // Must come before first and counts_first are read, since the other thread writes them.
    other.join();
    plan.run(steps, 5, 6, 1, third.data(), nullptr, std::chrono::milliseconds(50));
    check(first == second && second == third && counts_first.accepted == counts_second.accepted,
          "chains from the same seeds give the same graph at once and on any thread count");
    std::vector<std::int64_t> in_before(300, 0), in_after(300, 0);
    for (std::size_t k = 0; k < graph.row.size(); ++k) {
        ++in_before[graph.col[k]];
        // Entry k of the output is the new column of edge k, whose row stays graph.row[k].
        // Out-degrees therefore hold by construction, and only in-degrees need counting.
        ++in_after[first[k]];
    }
    const auto after = edges_of(graph.row, first);
    // The set drops repeats, so a size equal to the edge count means there are none; the loop
    // below rules out self-loops.
    bool simple = after.size() == graph.row.size();
    for (std::size_t k = 0; k < graph.row.size(); ++k) {
        simple = simple && graph.row[k] != first[k];
    }
    // A chain that never moved would pass the other conditions, hence the demand for more accepted
    // moves than edges, out of 50 steps per edge.
    check(in_before == in_after && simple && counts_first.accepted > graph.row.size(),
          "a chain keeps in-degrees, makes no self-loop or repeat, and moves");
    std::int64_t reciprocal_before = 0, reciprocal_after = 0;
    const auto before = edges_of(graph.row, graph.col);
    for (const auto& [a, b] : before) {
        // Counts a mutual pair from both ends: edges 1-2, 2-1 and 1-3 give 2. Both totals are
        // doubled alike, so comparing them is still right.
        reciprocal_before += before.count({b, a});
    }
    for (const auto& [a, b] : after) {
        reciprocal_after += after.count({b, a});
    }
    check(reciprocal_before == reciprocal_after, "a chain keeps the reciprocal pairs asked for");
}

void test_bad_plans_are_refused() {
    // The edges are 0-1, 1-0 and 1-0 again. Only the third is at fault: 0-1 with 1-0 is a
    // reciprocal pair, not a repeat.
    const std::vector<std::int64_t> row = {0, 1, 1}, col = {1, 0, 0};
    bool refused = false;
    try {
        const linkgen::rewire::Plan plan(3, row.data(), col.data(), 3, {}, 1);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    check(refused, "a repeated edge is refused");
}

void test_simplex_counts_on_any_thread_count() {
    const Graph graph = random_graph(400, 0.1, 9);
    const linkgen::stats::Adjacency adjacency =
        linkgen::stats::build_adjacency(graph.n, graph.row.data(), graph.col.data(),
                                        static_cast<std::int64_t>(graph.row.size()), 4);
    const auto one =
        linkgen::stats::simplex_counts(adjacency, -1, 1, nullptr, std::chrono::milliseconds(50));
    const auto many =
        linkgen::stats::simplex_counts(adjacency, -1, 7, nullptr, std::chrono::milliseconds(50));
    const auto lists =
        linkgen::stats::simplex_counts(adjacency, -1, 7, nullptr, std::chrono::milliseconds(50), 0);
    // Agreement alone could hide an error common to all three runs, so entry 1 is also compared
    // with the known number of edges, and at least four entries are required.
    check(one == many && many == lists && one.size() >= 4 && one[1] == graph.row.size(),
          "simplex counts on one thread, many, and by sorted lists agree");
    bool stopped = false;
    try {
        int polls = 0;
        linkgen::stats::simplex_counts(
            adjacency, -1, 4,
            [&polls] {
                // Throws on the first poll only. If the count swallowed that exception it would
                // run on to its end, stopped would stay false and the check would fail.
                if (++polls == 1) {
                    throw std::runtime_error("stop");
                }
            },
            std::chrono::milliseconds(0));
    } catch (const std::runtime_error&) {
        stopped = true;
    }
    check(stopped, "a poll that throws stops the simplex count, its exception let through");
}

}  // namespace

// The counters are not reset here, so a second call in one process would return the totals of
// both.
SkipSummary run_rewire_checks() {
    test_edge_set_matches_a_standard_set();
    test_chains_keep_degrees_and_repeat_on_any_thread();
    test_bad_plans_are_refused();
    test_simplex_counts_on_any_thread_count();
    return summary;
}
