// Side-by-side timing of every kernel against the plain loop, on one thread,
// for each dispatch path this CPU supports, in one run: positions uniform in a
// 1000^3 box, five node types, the settings of the benchmark tables.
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
#include <random>
#include <string>
#include <vector>

#include "models/catalog.hpp"
#include "scan/scan_ops.hpp"

namespace {

using linkgen::BlockParams;
using linkgen::NodeIndices;
using linkgen::Point3;
using Kernel = std::function<void(NodeIndices&, NodeIndices&)>;

double run_seconds(const Kernel& kernel, NodeIndices& rows, NodeIndices& cols) {
    rows = NodeIndices();
    cols = NodeIndices();
    const auto start = std::chrono::steady_clock::now();
    kernel(rows, cols);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::int32_t n = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> box(0.0, 1000.0);
    std::vector<Point3> xyz(static_cast<std::size_t>(n));
    for (Point3& point : xyz) {
        point = {box(random), box(random), box(random)};
    }
    std::vector<std::uint8_t> mtypes(static_cast<std::size_t>(n));
    std::vector<double> depths(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < mtypes.size(); ++i) {
        mtypes[i] = static_cast<std::uint8_t>(random() % 5);
        depths[i] = static_cast<double>(static_cast<int>(xyz[i][2] / 10.0));
    }
    // The benchmark's SBM population: five types with shares of 35, 25, 20,
    // 12 and 8 %, its dense table and that table over 25.
    std::vector<std::uint8_t> shared_types(static_cast<std::size_t>(n));
    std::discrete_distribution<int> shares({35, 25, 20, 12, 8});
    for (std::uint8_t& type : shared_types) {
        type = static_cast<std::uint8_t>(shares(random));
    }
    std::vector<std::vector<double>> sbm_dense = {{0.30, 0.20, 0.10, 0.35, 0.15},
                                                  {0.25, 0.40, 0.15, 0.10, 0.20},
                                                  {0.10, 0.15, 0.50, 0.20, 0.30},
                                                  {0.35, 0.10, 0.20, 0.30, 0.25},
                                                  {0.15, 0.20, 0.30, 0.25, 0.40}};
    std::vector<std::vector<double>> sbm_sparse = sbm_dense;
    for (std::vector<double>& line : sbm_sparse) {
        for (double& q : line) {
            q /= 25.0;
        }
    }
    std::vector<std::vector<double>> sbm(5, std::vector<double>(5));
    std::vector<BlockParams> pre(5);
    std::vector<std::vector<BlockParams>> block(5, std::vector<BlockParams>(5));
    for (int t = 0; t < 5; ++t) {
        pre[static_cast<std::size_t>(t)] = {0.3 - 0.04 * t, 0.005 + 0.0005 * t};
        for (int s = 0; s < 5; ++s) {
            sbm[static_cast<std::size_t>(t)][static_cast<std::size_t>(s)] = 0.002 * (1 + t + s);
            block[static_cast<std::size_t>(t)][static_cast<std::size_t>(s)] = {
                0.3 - 0.02 * (t + s), 0.005 + 0.0003 * (t + s)};
        }
    }

    struct Row {
        std::string name;
        Kernel plain;
        Kernel fast;
        linkgen::ScanNeeds needs = linkgen::THRESHOLD_SCAN_NEEDS;
    };
    std::vector<Row> table;
    namespace ref = linkgen::reference;
    for (double p : {0.001, 0.01, 0.3}) {
        table.push_back({"ER p=" + std::to_string(p).substr(0, 5),
                         [=](auto& r, auto& c) { ref::er_kernel(0, n, 1, p, r, c, 1, 2); },
                         [=](auto& r, auto& c) { linkgen::er_kernel(0, n, 1, p, r, c, 1, 2); }});
    }
    table.push_back(
        {"SBM 5 types",
         [&](auto& r, auto& c) { ref::sbm_kernel(0, n, 1, r, c, sbm, mtypes, 1, 2); },
         [&](auto& r, auto& c) { linkgen::sbm_kernel(0, n, 1, r, c, sbm, mtypes, 1, 2); }});
    for (const std::vector<std::vector<double>>* setting : {&sbm_sparse, &sbm_dense}) {
        table.push_back({setting == &sbm_sparse ? "SBM bench sparse" : "SBM bench dense",
                         [&, setting](auto& r, auto& c) {
                             ref::sbm_kernel(0, n, 1, r, c, *setting, shared_types, 1, 2);
                         },
                         [&, setting](auto& r, auto& c) {
                             linkgen::sbm_kernel(0, n, 1, r, c, *setting, shared_types, 1, 2);
                         }});
    }
    table.push_back(
        {"DD2 a=0.3 b=0.005",
         [&](auto& r, auto& c) { ref::dd2_kernel(0, n, 1, 0.3, 0.005, r, c, xyz, 1, 2); },
         [&](auto& r, auto& c) { linkgen::dd2_kernel(0, n, 1, 0.3, 0.005, r, c, xyz, 1, 2); },
         linkgen::DISTANCE_SCAN_NEEDS});
    table.push_back({"DD3",
                     [&](auto& r, auto& c) {
                         ref::dd3_kernel(0, n, 1, 0.3, 0.005, 0.15, 0.004, r, c, xyz, depths, 1, 2);
                     },
                     [&](auto& r, auto& c) {
                         linkgen::dd3_kernel(0, n, 1, 0.3, 0.005, 0.15, 0.004, r, c, xyz, depths, 1,
                                             2);
                     },
                     linkgen::DISTANCE_SCAN_NEEDS});
    table.push_back({"DD2_block_pre",
                     [&](auto& r, auto& c) {
                         ref::dd2_block_pre_kernel(0, n, 1, pre, r, c, xyz, mtypes, 1, 2);
                     },
                     [&](auto& r, auto& c) {
                         linkgen::dd2_block_pre_kernel(0, n, 1, pre, r, c, xyz, mtypes, 1, 2);
                     },
                     linkgen::DISTANCE_SCAN_NEEDS});
    table.push_back(
        {"DD2_block",
         [&](auto& r, auto& c) { ref::dd2_block_kernel(0, n, 1, block, r, c, xyz, mtypes, 1, 2); },
         [&](auto& r, auto& c) {
             linkgen::dd2_block_kernel(0, n, 1, block, r, c, xyz, mtypes, 1, 2);
         },
         linkgen::DISTANCE_SCAN_NEEDS});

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
