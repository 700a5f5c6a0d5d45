// Times the pair scan of one model inside C++, without Python: the plain
// one-draw-one-evaluation loop (linkgen::reference) against the shipped kernel
// on one thread, and the shipped kernel on all shares at once.
//
//   kernel_bench WORKLOAD_FILE THREADS SECONDS RUNS
//   kernel_bench --chain THREADS SECONDS
//
// WORKLOAD_FILE holds whitespace-separated sections "name count v1 .. vcount":
//   model 1 <index: 0 ER, 1 SBM, 2 DD2, 3 DD3, 4 DD2_block_pre, 5 DD2_block>
//   n 1 <nodes>   types 1 <T>   params k ...   table k ...   mtypes n ...
//   xyz 3n ...    depths n ...
// SECONDS is the time one single-thread measurement should take (the rows
// scanned are spread over the whole matrix to fit it); RUNS is how many
// measurements each figure is the median of.
//
// Prints one line of JSON with pairs per second per thread for both kernels
// (the shipped one on the widest vector path this CPU runs, and on every other
// path it supports), the time of one share alone, of all THREADS shares
// scanned together (the ratio of the two is the parallel efficiency) and of
// the same through the driver, the same ratio for a loop that touches no
// memory at all (the machine's ceiling for that efficiency), the same shares
// through linkgen_tools' share-range runner against the scan alone
// (range_over_scan), and whether the kernels agreed edge for edge on every
// row that was timed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/edge_buffer.hpp"
#include "engine/seeds.hpp"
#include "engine/share_runner.hpp"
#include "models/catalog.hpp"
#include "scan/scan_ops.hpp"
#include "timing.hpp"

namespace {

using bench_timing::median;
using bench_timing::seconds_since;

using linkgen::BlockParams;
using linkgen::EdgeBuffer;
using linkgen::NodeIndices;
using linkgen::Point3;

constexpr std::uint64_t SEED1 = 20261220;
constexpr std::uint64_t SEED2 = 7;

struct Workload {
    int model = 0;
    std::int32_t n = 0;
    std::size_t types = 0;
    std::vector<double> params;
    std::vector<double> table;
    std::vector<std::uint8_t> mtypes;
    std::vector<Point3> xyz;
    std::vector<double> depths;
    // Tables in the shapes the kernels take.
    std::vector<std::vector<double>> sbm_table;
    std::vector<BlockParams> pre_table;
    std::vector<std::vector<BlockParams>> block_table;
};

Workload read_workload(const char* path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    std::map<std::string, std::vector<double>> sections;
    std::string name;
    std::size_t count = 0;
    while (in >> name >> count) {
        std::vector<double>& values = sections[name];
        values.resize(count);
        for (double& value : values) {
            if (!(in >> value)) {
                throw std::runtime_error("short section " + name);
            }
        }
    }
    auto single = [&](const char* key) {
        const std::vector<double>& values = sections[key];
        if (values.size() != 1) {
            throw std::runtime_error(std::string("missing ") + key);
        }
        return values[0];
    };
    Workload w;
    w.model = static_cast<int>(single("model"));
    w.n = static_cast<std::int32_t>(single("n"));
    w.types = sections.count("types") ? static_cast<std::size_t>(single("types")) : 0;
    w.params = sections["params"];
    w.table = sections["table"];
    for (double t : sections["mtypes"]) {
        w.mtypes.push_back(static_cast<std::uint8_t>(t));
    }
    const std::vector<double>& xyz = sections["xyz"];
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
        w.xyz.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
    }
    w.depths = sections["depths"];

    const std::size_t T = w.types;
    if (w.model == 1) {
        for (std::size_t t = 0; t < T; ++t) {
            w.sbm_table.emplace_back(w.table.begin() + static_cast<std::ptrdiff_t>(t * T),
                                     w.table.begin() + static_cast<std::ptrdiff_t>((t + 1) * T));
        }
    } else if (w.model == 4) {
        for (std::size_t t = 0; t < T; ++t) {
            w.pre_table.emplace_back(w.table[2 * t], w.table[2 * t + 1]);
        }
    } else if (w.model == 5) {
        w.block_table.resize(T);
        for (std::size_t t = 0; t < T; ++t) {
            for (std::size_t s = 0; s < T; ++s) {
                const std::size_t at = 2 * (t * T + s);
                w.block_table[t].emplace_back(w.table[at], w.table[at + 1]);
            }
        }
    }
    const auto n = static_cast<std::size_t>(w.n);
    const bool needs_types = w.model == 1 || w.model >= 4;
    const bool needs_xyz = w.model >= 2;
    if ((needs_types && w.mtypes.size() < n) || (needs_xyz && w.xyz.size() < n) ||
        (w.model == 3 && w.depths.size() < n) ||
        w.params.size() <
            std::vector<std::size_t>{1, 0, 2, 4, 0,
                                     0}[static_cast<std::size_t>(std::clamp(w.model, 0, 5))]) {
        throw std::runtime_error("workload is missing inputs for its model");
    }
    return w;
}

// One share of the scan: (start, n, step, buffer, state seed, stream seed).
using Kernel = std::function<void(std::int32_t, std::int32_t, std::int32_t, EdgeBuffer&,
                                  std::uint64_t, std::uint64_t)>;

// The model's kernel bound to the workload's parameters; `plain` selects the
// reference loop.
Kernel bind_kernel(const Workload& w, bool plain) {
    const std::vector<double>& p = w.params;
    switch (w.model) {
    case 0:
        return [plain, q = p[0]](std::int32_t start, std::int32_t n, std::int32_t step,
                                 EdgeBuffer& e, std::uint64_t s1, std::uint64_t s2) {
            (plain ? linkgen::reference::er_kernel : linkgen::er_kernel)(start, n, step, q, e.rows,
                                                                         e.cols, s1, s2, nullptr);
        };
    case 1:
        return [&w, plain](std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& e,
                           std::uint64_t s1, std::uint64_t s2) {
            (plain ? linkgen::reference::sbm_kernel : linkgen::sbm_kernel)(
                start, n, step, e.rows, e.cols, w.sbm_table, w.mtypes, s1, s2, nullptr);
        };
    case 2:
        return [&w, plain](std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& e,
                           std::uint64_t s1, std::uint64_t s2) {
            (plain ? linkgen::reference::dd2_kernel : linkgen::dd2_kernel)(
                start, n, step, w.params[0], w.params[1], e.rows, e.cols, w.xyz, s1, s2, nullptr);
        };
    case 3:
        return [&w, plain](std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& e,
                           std::uint64_t s1, std::uint64_t s2) {
            (plain ? linkgen::reference::dd3_kernel : linkgen::dd3_kernel)(
                start, n, step, w.params[0], w.params[1], w.params[2], w.params[3], e.rows, e.cols,
                w.xyz, w.depths, s1, s2, nullptr);
        };
    case 4:
        return [&w, plain](std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& e,
                           std::uint64_t s1, std::uint64_t s2) {
            (plain ? linkgen::reference::dd2_block_pre_kernel : linkgen::dd2_block_pre_kernel)(
                start, n, step, w.pre_table, e.rows, e.cols, w.xyz, w.mtypes, s1, s2, nullptr);
        };
    case 5:
        return [&w, plain](std::int32_t start, std::int32_t n, std::int32_t step, EdgeBuffer& e,
                           std::uint64_t s1, std::uint64_t s2) {
            (plain ? linkgen::reference::dd2_block_kernel : linkgen::dd2_block_kernel)(
                start, n, step, w.block_table, e.rows, e.cols, w.xyz, w.mtypes, s1, s2, nullptr);
        };
    default: throw std::runtime_error("unknown model index");
    }
}

// Seconds for one share (start 0, the given step) of `kernel`, and its edges.
double time_share(const Kernel& kernel, std::int32_t n, std::int32_t step, EdgeBuffer& edges) {
    edges = EdgeBuffer();
    const auto begin = std::chrono::steady_clock::now();
    kernel(0, n, step, edges, SEED1, SEED2);
    return seconds_since(begin);
}

std::int64_t rows_of_share(std::int32_t n, std::int32_t step) {
    return (static_cast<std::int64_t>(n) + step - 1) / step;
}

// A chain of 64-bit multiply-adds (the stream's own step) that never leaves
// the registers: what one core computes when no memory is involved.
std::uint64_t register_chain(std::uint64_t steps, std::uint64_t state) {
    for (std::uint64_t step = 0; step < steps; ++step) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    return state;
}

// Seconds for `threads` threads each running the chain at once, started and
// joined the way the scan's shares are: the ceiling of parallel efficiency
// that the machine itself sets (shared cores, frequency, the hypervisor).
double time_register_chains(std::int32_t threads, std::uint64_t steps) {
    std::vector<std::uint64_t> results(static_cast<std::size_t>(threads));
    const auto begin = std::chrono::steady_clock::now();
    if (threads == 1) {
        results[0] = register_chain(steps, 1);
    } else {
        std::vector<std::thread> workers;
        for (std::int32_t thread = 0; thread < threads; ++thread) {
            workers.emplace_back([&results, steps, thread] {
                const auto at = static_cast<std::size_t>(thread);
                results[at] = register_chain(steps, at + 1);
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    const double seconds = seconds_since(begin);
    std::uint64_t all = 0;
    for (const std::uint64_t result : results) {
        all ^= result;
    }
    // The chains' results are used, so no step can be left out.
    if (all == 0x5EED) {
        std::fprintf(stderr, "kernel_bench: chain result %llu\n",
                     static_cast<unsigned long long>(all));
    }
    return seconds;
}

}  // namespace

// kernel_bench --chain THREADS SECONDS: the register chain alone, once on one
// thread and once on THREADS threads at once, each chain about SECONDS long;
// prints {"chain_alone_seconds", "chain_all_seconds", "machine_ceiling"}, for
// a caller that interleaves it with calls of its own.
int chain_only(int threads, double seconds) {
    std::uint64_t steps = std::uint64_t{1} << 20;
    double alone = time_register_chains(1, steps);
    while (alone < seconds / 4) {
        steps *= 2;
        alone = time_register_chains(1, steps);
    }
    steps = static_cast<std::uint64_t>(static_cast<double>(steps) * seconds / alone);
    alone = time_register_chains(1, steps);
    const double all = time_register_chains(threads, steps);
    std::printf(
        "{\"chain_alone_seconds\": %.6g, \"chain_all_seconds\": %.6g, "
        "\"machine_ceiling\": %.4f}\n",
        alone, all, alone / all);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--chain") {
        return chain_only(std::max(1, std::atoi(argv[2])), std::max(1e-3, std::atof(argv[3])));
    }
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s WORKLOAD_FILE THREADS SECONDS RUNS\n", argv[0]);
        return 2;
    }
    try {
        const Workload w = read_workload(argv[1]);
        const int threads = std::max(1, std::atoi(argv[2]));
        const double budget = std::max(1e-3, std::atof(argv[3]));
        const int runs = std::max(1, std::atoi(argv[4]));
        const std::int32_t n = w.n;
        if (n < 2) {
            throw std::runtime_error("n must be at least 2");
        }
        const Kernel plain = bind_kernel(w, true);
        const Kernel fast = bind_kernel(w, false);

        // Calibrate on one row of the plain loop, then spread the rows that fit
        // the budget evenly over the matrix (start 0, a fixed step), so the
        // timed rows see the whole range of columns and row types.
        EdgeBuffer plain_edges;
        EdgeBuffer fast_edges;
        const double one_row = std::max(1e-7, time_share(plain, n, n, plain_edges));
        const auto wanted_rows = static_cast<std::int64_t>(std::ceil(budget / one_row));
        const auto step = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(n / std::max<std::int64_t>(1, wanted_rows), 1, n));
        const double pairs = static_cast<double>(rows_of_share(n, step)) * (n - 1);

        std::vector<double> plain_times;
        std::vector<double> fast_times;
        bool identical = true;
        for (int run = 0; run < runs; ++run) {
            plain_times.push_back(time_share(plain, n, step, plain_edges));
            fast_times.push_back(time_share(fast, n, step, fast_edges));
            identical = identical && plain_edges.rows == fast_edges.rows &&
                        plain_edges.cols == fast_edges.cols;
        }
        const std::size_t sample_edges = fast_edges.rows.size();

        // The same rows on each vector path this CPU supports; afterwards the
        // default path again, so the runs below use the one a caller gets.
        const linkgen::SimdPath best_path = linkgen::active_simd_path();
        std::string path_rates;
        for (const linkgen::SimdPath path :
             {linkgen::SimdPath::portable, linkgen::SimdPath::avx2, linkgen::SimdPath::avx512}) {
            if (!linkgen::force_simd_path(path)) {
                continue;
            }
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                times.push_back(time_share(fast, n, step, fast_edges));
                identical = identical && plain_edges.rows == fast_edges.rows &&
                            plain_edges.cols == fast_edges.cols;
            }
            char entry[96];
            std::snprintf(entry, sizeof entry, "%s\"%s\": %.6g", path_rates.empty() ? "" : ", ",
                          linkgen::simd_path_name(path), pairs / median(times));
            path_rates += entry;
        }
        linkgen::clear_forced_simd_path();
        plain_edges = EdgeBuffer();
        fast_edges = EdgeBuffer();

        // Parallel efficiency of the scan: share 0 of `threads` shares alone,
        // against all shares at once, each on its own thread into its own
        // buffer. The driver's time adds what it does after the scan: merging
        // the shares' buffers into one.
        const std::vector<linkgen::SeedPair> share_seeds =
            linkgen::make_seed_pairs(SEED1, SEED2, threads);
        std::vector<double> alone_times;
        std::vector<double> scan_times;
        std::vector<double> all_times;
        std::size_t total_edges = 0;
        const linkgen::ShareTask task =
            [&fast](std::int32_t start, std::int32_t nodes, std::int32_t share_step,
                    EdgeBuffer& edges, const linkgen::SeedPair& seeds, linkgen::ScanControl*) {
                fast(start, nodes, share_step, edges, seeds.state_seed, seeds.stream_seed);
            };
        // The register chain, long enough to time (at least 0.05 s alone).
        std::vector<double> chain_alone_times;
        std::vector<double> chain_all_times;
        std::vector<double> range_times;
        const linkgen::ShareTask range_task =
            [&fast](std::int32_t start, std::int32_t nodes, std::int32_t share_step,
                    EdgeBuffer& edges, const linkgen::SeedPair& seeds, linkgen::ScanControl*) {
                fast(start, nodes, share_step, edges, seeds.state_seed, seeds.stream_seed);
            };
        std::uint64_t chain_steps = std::uint64_t{1} << 20;
        while (time_register_chains(1, chain_steps) < 0.05) {
            chain_steps *= 2;
        }
        for (int run = 0; run < runs; ++run) {
            chain_alone_times.push_back(time_register_chains(1, chain_steps));
            chain_all_times.push_back(time_register_chains(threads, chain_steps));
            alone_times.push_back(time_share(fast, n, threads, fast_edges));
            fast_edges = EdgeBuffer();
            {
                std::vector<EdgeBuffer> buffers(static_cast<std::size_t>(threads));
                std::vector<std::thread> workers;
                const auto scan_begin = std::chrono::steady_clock::now();
                for (std::int32_t share = 0; share < threads; ++share) {
                    workers.emplace_back([&, share] {
                        const auto at = static_cast<std::size_t>(share);
                        fast(share, n, threads, buffers[at], share_seeds[at].state_seed,
                             share_seeds[at].stream_seed);
                    });
                }
                for (std::thread& worker : workers) {
                    worker.join();
                }
                scan_times.push_back(seconds_since(scan_begin));
            }
            const auto begin = std::chrono::steady_clock::now();
            const linkgen::RangeEdges all = linkgen::sample_shares(n, threads, SEED1, SEED2, task);
            all_times.push_back(seconds_since(begin));
            total_edges = all.rows.size;
            // The same shares as linkgen_tools samples them: the range runner,
            // one share per worker, merged as they finish.
            const auto range_begin = std::chrono::steady_clock::now();
            const linkgen::RangeEdges range =
                linkgen::sample_share_range(n, threads, 0, threads, SEED1, SEED2, threads,
                                            range_task, nullptr, std::chrono::milliseconds(50));
            range_times.push_back(seconds_since(range_begin));
            identical = identical && range.rows.size == all.rows.size &&
                        std::equal(range.rows.data.get(), range.rows.data.get() + range.rows.size,
                                   all.rows.data.get()) &&
                        std::equal(range.cols.data.get(), range.cols.data.get() + range.cols.size,
                                   all.cols.data.get());
        }

        const double plain_s = median(plain_times);
        const double fast_s = median(fast_times);
        const double alone_s = median(alone_times);
        const double all_s = median(all_times);
        const double scan_s = median(scan_times);
        const double range_s = median(range_times);
        const double chain_alone_s = median(chain_alone_times);
        const double chain_all_s = median(chain_all_times);
        const double all_pairs = static_cast<double>(n) * (n - 1);
        std::printf(
            "{\"n\": %d, \"threads\": %d, \"runs\": %d, \"timed_rows\": %lld, "
            "\"timed_pairs\": %.0f, \"sample_edges\": %zu, \"identical\": %s, "
            "\"plain_seconds\": %.6g, \"kernel_seconds\": %.6g, "
            "\"plain_pairs_per_s\": %.6g, \"kernel_pairs_per_s\": %.6g, "
            "\"share_alone_seconds\": %.6g, \"all_shares_seconds\": %.6g, "
            "\"all_shares_pairs_per_s\": %.6g, \"parallel_scan_seconds\": %.6g, "
            "\"parallel_efficiency\": %.4f, \"driver_efficiency\": %.4f, "
            "\"chain_alone_seconds\": %.6g, \"chain_all_seconds\": %.6g, "
            "\"machine_ceiling\": %.4f, "
            "\"range_seconds\": %.6g, \"range_over_scan\": %.4f, "
            "\"edges\": %zu, \"simd_path\": \"%s\", \"path_pairs_per_s\": {%s}}\n",
            n, threads, runs, static_cast<long long>(rows_of_share(n, step)), pairs, sample_edges,
            identical ? "true" : "false", plain_s, fast_s, pairs / plain_s, pairs / fast_s, alone_s,
            all_s, all_pairs / all_s, scan_s, alone_s / scan_s, alone_s / all_s, chain_alone_s,
            chain_all_s, chain_alone_s / chain_all_s, range_s, range_s / scan_s, total_edges,
            linkgen::simd_path_name(best_path), path_rates.c_str());
        return identical ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kernel_bench: %s\n", error.what());
        return 2;
    }
}
