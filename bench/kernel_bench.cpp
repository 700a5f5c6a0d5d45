// Times the pair scan of one model inside C++, without Python: the plain
// one-draw-one-evaluation loop (linkgen::plain_share_task) against the
// shipped scan on one thread, and the shipped scan on all shares at once.
//
//   kernel_bench WORKLOAD_FILE THREADS SECONDS RUNS
//   kernel_bench --chain THREADS SECONDS
//
// WORKLOAD_FILE starts with "model NAME" (the model's name in linkgen), then
// holds whitespace-separated sections "name count v1 .. vcount": "n 1
// <nodes>", "types 1 <T>" and one section per parameter of the model, under
// the parameter's name: one value for a number, one per node for a node
// array (three per node for positions), and for a table by type its T rows
// (or T x T entries) in order, each entry one number or an (a, b) pair.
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
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
using linkgen::Point3;

constexpr std::uint64_t SEED1 = 20261220;
constexpr std::uint64_t SEED2 = 7;

// One share of the scan: (start, n, step, buffer, state seed, stream seed).
using Kernel = std::function<void(std::int32_t, std::int32_t, std::int32_t, EdgeBuffer&,
                                  std::uint64_t, std::uint64_t)>;

// A parameter's value from its section: `types` is T, the table's rows.
template <class Value>
struct SectionValue;

template <>
struct SectionValue<double> {
    static double read(const std::vector<double>& values, std::size_t) {
        if (values.size() != 1) {
            throw std::runtime_error("a number's section holds one value");
        }
        return values[0];
    }
};

template <>
struct SectionValue<std::vector<double>> {
    static std::vector<double> read(const std::vector<double>& values, std::size_t) {
        return values;
    }
};

template <>
struct SectionValue<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> read(const std::vector<double>& values, std::size_t) {
        std::vector<std::uint8_t> types;
        for (const double value : values) {
            types.push_back(static_cast<std::uint8_t>(value));
        }
        return types;
    }
};

template <>
struct SectionValue<std::vector<Point3>> {
    static std::vector<Point3> read(const std::vector<double>& values, std::size_t) {
        std::vector<Point3> points;
        for (std::size_t i = 0; i + 2 < values.size(); i += 3) {
            points.push_back({values[i], values[i + 1], values[i + 2]});
        }
        return points;
    }
};

template <>
struct SectionValue<std::vector<BlockParams>> {
    static std::vector<BlockParams> read(const std::vector<double>& values, std::size_t) {
        std::vector<BlockParams> entries;
        for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
            entries.emplace_back(values[i], values[i + 1]);
        }
        return entries;
    }
};

// A table by type pair: T rows of equal length, one after another.
template <class Row>
struct SectionValue<std::vector<std::vector<Row>>> {
    static std::vector<std::vector<Row>> read(const std::vector<double>& values,
                                              std::size_t types) {
        if (types == 0 || values.size() % types != 0) {
            throw std::runtime_error("a table's section holds T rows of one length");
        }
        const std::size_t length = values.size() / types;
        std::vector<std::vector<Row>> rows;
        for (std::size_t t = 0; t < types; ++t) {
            const auto begin = values.begin() + static_cast<std::ptrdiff_t>(t * length);
            rows.push_back(SectionValue<std::vector<Row>>::read(
                std::vector<double>(begin, begin + static_cast<std::ptrdiff_t>(length)), types));
        }
        return rows;
    }
};

// What the workload file says: the model's name, n, T and the sections.
struct WorkloadFile {
    std::string model;
    std::int32_t n = 0;
    std::size_t types = 0;
    std::map<std::string, std::vector<double>> sections;
};

WorkloadFile read_workload_file(const char* path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    WorkloadFile file;
    std::string name;
    if (!(in >> name >> file.model) || name != "model") {
        throw std::runtime_error("a workload starts with \"model NAME\"");
    }
    std::size_t count = 0;
    while (in >> name >> count) {
        std::vector<double>& values = file.sections[name];
        values.resize(count);
        for (double& value : values) {
            if (!(in >> value)) {
                throw std::runtime_error("short section " + name);
            }
        }
    }
    const auto single = [&](const char* key) {
        const auto found = file.sections.find(key);
        if (found == file.sections.end() || found->second.size() != 1) {
            throw std::runtime_error(std::string("missing ") + key);
        }
        return found->second[0];
    };
    file.n = static_cast<std::int32_t>(single("n"));
    file.types = file.sections.count("types") != 0 ? static_cast<std::size_t>(single("types")) : 0;
    return file;
}

// The model's inputs, read parameter by parameter from the sections named
// for them, then checked as the modules check a call's.
template <class Model, std::size_t... I>
typename Model::Inputs read_inputs(const WorkloadFile& file, std::index_sequence<I...>) {
    typename Model::Inputs inputs;
    const auto section = [&](const char* name) -> const std::vector<double>& {
        const auto found = file.sections.find(name);
        if (found == file.sections.end()) {
            throw std::runtime_error(std::string("the workload has no section ") + name + " for " +
                                     Model::name);
        }
        return found->second;
    };
    ((linkgen::parameter_value<Model, I>(inputs) =
          SectionValue<linkgen::ParameterType<Model, I>>::read(
              section(linkgen::parameter_name<Model, I>()), file.types)),
     ...);
    linkgen::check_inputs<Model>(inputs, file.n);
    return inputs;
}

Kernel as_kernel(linkgen::ShareTask task) {
    return [task = std::move(task)](std::int32_t start, std::int32_t n, std::int32_t step,
                                    EdgeBuffer& edges, std::uint64_t s1, std::uint64_t s2) {
        const linkgen::SeedPair seeds{s1, s2};
        task(linkgen::Share{start, n, step, edges, seeds, nullptr});
    };
}

// The workload's model with its inputs: the plain loop, and the shipped
// scan, which makes its tables for every share it is given.
struct Workload {
    std::int32_t n = 0;
    std::shared_ptr<const void> inputs;
    Kernel plain;
    Kernel fast;
};

template <class Model>
void bind_workload(const WorkloadFile& file, Workload& workload) {
    const auto inputs = std::make_shared<const typename Model::Inputs>(
        read_inputs<Model>(file, std::make_index_sequence<linkgen::parameter_count<Model>>{}));
    workload.n = file.n;
    workload.inputs = inputs;
    workload.plain = as_kernel(linkgen::plain_share_task<Model>(*inputs));
    workload.fast = as_kernel(linkgen::standalone_share_task<Model>(*inputs));
}

template <class... Models>
Workload read_workload(const char* path, linkgen::ModelList<Models...>) {
    const WorkloadFile file = read_workload_file(path);
    Workload workload;
    bool known = false;
    ((file.model == Models::name ? (bind_workload<Models>(file, workload), known = true) : false),
     ...);
    if (!known) {
        throw std::runtime_error("unknown model " + file.model);
    }
    return workload;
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
        const Workload w = read_workload(argv[1], linkgen::Models{});
        const int threads = std::max(1, std::atoi(argv[2]));
        const double budget = std::max(1e-3, std::atof(argv[3]));
        const int runs = std::max(1, std::atoi(argv[4]));
        const std::int32_t n = w.n;
        if (n < 2) {
            throw std::runtime_error("n must be at least 2");
        }
        const Kernel& plain = w.plain;
        const Kernel& fast = w.fast;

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
        const linkgen::ShareTask task = [&fast](const linkgen::Share& share) {
            fast(share.start, share.n, share.step, share.edges, share.seeds.state_seed,
                 share.seeds.stream_seed);
        };
        // The register chain, long enough to time (at least 0.05 s alone).
        std::vector<double> chain_alone_times;
        std::vector<double> chain_all_times;
        std::vector<double> range_times;
        const linkgen::ShareTask& range_task = task;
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
            total_edges = all.rows.size();
            // The same shares as linkgen_tools samples them: the range runner,
            // one share per worker, merged as they finish.
            const auto range_begin = std::chrono::steady_clock::now();
            const linkgen::RangeEdges range =
                linkgen::sample_share_range(n, threads, 0, threads, SEED1, SEED2, threads,
                                            range_task, nullptr, std::chrono::milliseconds(50));
            range_times.push_back(seconds_since(range_begin));
            identical = identical && range.rows == all.rows && range.cols == all.cols;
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
