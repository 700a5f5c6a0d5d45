// Times the building of linkgen's result lists apart from the scan: ER graphs
// are sampled into share buffers once, and the dict {"row": [...], "col": [...]}
// is built from copies of them, again and again, inside an embedded
// interpreter. One row per graph and thread count, side by side:
//
//   list_bench RUNS THREADS...
//
// e.g. `list_bench 7 1 15`. Each figure is the median of RUNS builds; the
// time to free the dict (one reference dropped per element) is shown beside
// it, as is the whole call through the driver.

#include <pybind11/embed.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bindings/linkgen/result_dict.hpp"
#include "engine/share_runner.hpp"
#include "models/er.hpp"
#include "timing.hpp"

namespace py = pybind11;

namespace {

using bench_timing::median;
using bench_timing::seconds_since;

struct Graph {
    std::int32_t n;
    double p;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS THREADS...\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    std::vector<std::int32_t> thread_counts;
    for (int arg = 2; arg < argc; ++arg) {
        thread_counts.push_back(std::max(1, std::atoi(argv[arg])));
    }
    const py::scoped_interpreter interpreter;

    std::printf(
        "| n | p | threads | edges | lists built [s] | ns per edge | freed [ns per edge] "
        "| whole call [s] |\n|---|---|---|---|---|---|---|---|\n");
    for (const Graph graph : {Graph{10000, 0.3}, Graph{10000, 0.01}, Graph{30000, 0.01}}) {
        const double p = graph.p;
        for (const std::int32_t threads : thread_counts) {
            const linkgen::ShareTask task = [p](const linkgen::Share& share) {
                linkgen::Er::sample({p}, share);
            };
            const std::vector<linkgen::EdgeBuffer> sampled =
                linkgen::sample_share_buffers(graph.n, threads, 20261220, 7, task);
            std::size_t edges = 0;
            for (const linkgen::EdgeBuffer& share : sampled) {
                edges += share.rows.size();
            }
            std::vector<double> build_times;
            std::vector<double> free_times;
            std::vector<double> call_times;
            for (int run = 0; run < runs; ++run) {
                std::vector<linkgen::EdgeBuffer> shares = sampled;
                auto begin = std::chrono::steady_clock::now();
                py::dict result = linkgen::result_from_shares(graph.n, threads, shares);
                build_times.push_back(seconds_since(begin));
                begin = std::chrono::steady_clock::now();
                result = py::dict();
                free_times.push_back(seconds_since(begin));

                begin = std::chrono::steady_clock::now();
                result = linkgen::sample_parallel(graph.n, threads, 20261220, 7, task);
                call_times.push_back(seconds_since(begin));
            }
            const double per_edge = 1e9 / static_cast<double>(std::max<std::size_t>(edges, 1));
            std::printf("| %d | %g | %d | %zu | %.4f | %.2f | %.2f | %.4f |\n", graph.n, p, threads,
                        edges, median(build_times), median(build_times) * per_edge,
                        median(free_times) * per_edge, median(call_times));
            std::fflush(stdout);
        }
    }
    return 0;
}
