// Side-by-side timing of every model's fast scan against the plain loop, on
// one thread, for each dispatch path this CPU supports, in one run: the
// settings of each model's row in model_cases.hpp (positions uniform in a
// 1000^3 box, five node types, the settings of the benchmark tables).
//
//   kernel_timing [n] [model]   (default 10000; rows whose name starts with
//                                model only)
//
// Prints the median of five runs per row and checks that each fast kernel
// gave the plain loop's edges, and that the path each model is dispatched to
// (marked *) is the fastest of the paths within NOISE: it fails loudly when
// another path beats it by more.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model_cases.hpp"
#include "models/catalog.hpp"
#include "scan/scan_ops.hpp"

namespace {

using linkgen::NodeIndices;
using Kernel = std::function<void(NodeIndices&, NodeIndices&)>;

// Both arrays are replaced by empty ones before the clock starts, so a run has to grow its storage
// from nothing and gains nothing from the capacity a previous run left behind. Freeing the old
// edges is outside the timed span too. The edges of the run stay in rows and cols, where main
// compares them.
double run_seconds(const Kernel& kernel, NodeIndices& rows, NodeIndices& cols) {
    rows = NodeIndices();
    cols = NodeIndices();
    const auto start = std::chrono::steady_clock::now();
    kernel(rows, cols);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy, so sorting leaves the caller's list in run order. Five times give index 2,
// the middle one; an even count would give the upper of the two middle ones. The list must hold at
// least one time.
double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The whole graph as one share, on one thread, by `task`.
Kernel whole_graph(linkgen::ShareTask task, std::int32_t n) {
    return [task = std::move(task), n](NodeIndices& rows, NodeIndices& cols) {
        linkgen::EdgeBuffer edges;
        const linkgen::SeedPair seeds{1, 2};
        task(linkgen::Share{0, n, 1, edges, seeds, nullptr});
        rows = std::move(edges.rows);
        cols = std::move(edges.cols);
    };
}

struct Row {
    std::string name;
    Kernel plain;
    Kernel fast;
    linkgen::ScanNeeds needs;
};

}  // namespace

int main(int argc, char** argv) {
    const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 10000;
    const model_cases::TimingPopulation population(n);
    // Every model's settings; the inputs live as long as the table.
    std::vector<std::shared_ptr<const void>> inputs_kept;
    std::vector<Row> table;
    model_cases::for_each_model([&](auto tag) {
        using Model = typename decltype(tag)::Model;
        for (auto& setting : model_cases::Cases<Model>::timed(population)) {
            const auto inputs =
                std::make_shared<const typename Model::Inputs>(std::move(setting.inputs));
            inputs_kept.push_back(inputs);
            // The fast scan makes its tables in every run, as a lone share does.
            table.push_back({setting.label,
                             whole_graph(linkgen::plain_share_task<Model>(*inputs), n),
                             whole_graph(linkgen::standalone_share_task<Model>(*inputs), n),
                             Model::scan_needs});
        }
    });

    std::vector<linkgen::SimdPath> paths;
    for (auto path :
         {linkgen::SimdPath::portable, linkgen::SimdPath::avx2, linkgen::SimdPath::avx512}) {
        if (linkgen::simd_path_supported(path)) {
            paths.push_back(path);
        }
    }
    // A dispatched path this much slower than the fastest counts as noise
    // (the runs take turns, so a change of load falls on every path alike).
    constexpr double NOISE = 0.10;
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1);
    std::printf(
        "n = %d, one thread, median of 5; pairs/s per thread (M); "
        "* the path the model is dispatched to\n",
        n);
    std::printf("%-20s %10s", "model", "plain");
    for (auto path : paths) {
        std::printf(" %11s %6s", linkgen::simd_path_name(path), "ratio");
    }
    std::printf("\n");
    bool all_same = true;
    std::vector<std::string> slower;
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Row& row : table) {
        if (row.name.compare(0, only.size(), only) != 0) {
            continue;
        }
        // The runs of the plain loop and of each path take turns, so that a
        // change in the machine's load falls on all of them alike.
        NodeIndices plain_rows, plain_cols, rows, cols;
        std::vector<double> plain_times;
        std::vector<std::vector<double>> path_times(paths.size());
        for (int run = 0; run < 5; ++run) {
            plain_times.push_back(run_seconds(row.plain, plain_rows, plain_cols));
            for (std::size_t path = 0; path < paths.size(); ++path) {
                linkgen::force_simd_path(paths[path]);
                path_times[path].push_back(run_seconds(row.fast, rows, cols));
                all_same = all_same && rows == plain_rows && cols == plain_cols;
            }
        }
        linkgen::clear_forced_simd_path();
        const linkgen::SimdPath dispatched = linkgen::dispatched_simd_path(row.needs);
        const double plain = median(plain_times);
        double fastest = plain;
        double dispatched_time = plain;
        std::printf("%-20s %10.0f", row.name.c_str(), pairs / plain / 1e6);
        for (std::size_t path = 0; path < paths.size(); ++path) {
            const double fast = median(path_times[path]);
            fastest = std::min(fastest, fast);
            if (paths[path] == dispatched) {
                dispatched_time = fast;
            }
            std::printf(" %10.0f%s %5.1fx", pairs / fast / 1e6,
                        paths[path] == dispatched ? "*" : " ", plain / fast);
        }
        std::printf("\n");
        if (dispatched_time > fastest * (1.0 + NOISE)) {
            slower.push_back(row.name);
        }
    }
    std::printf(all_same ? "every fast kernel gave the plain loop's edges\n"
                         : "MISMATCH between a fast kernel and the plain loop\n");
    for (const std::string& name : slower) {
        std::printf(
            "SLOWER: %s is dispatched to a path more than %.0f %% slower than the "
            "fastest\n",
            name.c_str(), 100 * NOISE);
    }
    return all_same && slower.empty() ? 0 : 1;
}
