// What a share's setup costs, on DD2: the same calls through linkgen_tools'
// share-range runner, once with the tables made by every share for itself
// and once with them made once per call (as the modules sample), timed
// interleaved, for several node counts, share counts and worker counts.
//
//   share_setup_bench RUNS
//
// Prints one line of JSON per setting: the median seconds of both, the
// worker time saved per share ((difference) * workers / shares), and
// whether both gave the same edges.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/share_range.hpp"
#include "models/catalog.hpp"
#include "timing.hpp"

namespace {

using bench_timing::median;
using bench_timing::seconds_since;

bool same_edges(const linkgen::RangeEdges& one, const linkgen::RangeEdges& other) {
    return one.rows == other.rows && one.cols == other.cols;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    constexpr std::uint64_t SEED1 = 20261220;
    constexpr std::uint64_t SEED2 = 7;
    for (const std::int32_t n : {17000, 40000}) {
        linkgen::Dd2::Inputs inputs;
        inputs.a = 0.5;
        inputs.b = 0.01;
        std::mt19937_64 random(n);
        std::uniform_real_distribution<double> box(0.0, 1000.0);
        inputs.xyz.resize(static_cast<std::size_t>(n));
        for (linkgen::Point3& point : inputs.xyz) {
            point = {box(random), box(random), box(random)};
        }
        // Every share makes its own tables, as a lone share does.
        const linkgen::ShareTask per_share = linkgen::standalone_share_task<linkgen::Dd2>(inputs);
        for (const std::int32_t shares : {15, 120, 1000}) {
            for (const std::int32_t workers : {1, 15}) {
                std::vector<double> per_share_times;
                std::vector<double> per_call_times;
                bool identical = true;
                std::size_t edges = 0;
                for (int run = 0; run < runs; ++run) {
                    auto begin = std::chrono::steady_clock::now();
                    const linkgen::RangeEdges old_way = linkgen::sample_share_range(
                        n, shares, 0, shares, SEED1, SEED2, workers, per_share, nullptr,
                        std::chrono::milliseconds(50));
                    per_share_times.push_back(seconds_since(begin));
                    begin = std::chrono::steady_clock::now();
                    const linkgen::ShareTask per_call =
                        linkgen::share_task<linkgen::Dd2>(inputs, n);
                    const linkgen::RangeEdges new_way = linkgen::sample_share_range(
                        n, shares, 0, shares, SEED1, SEED2, workers, per_call, nullptr,
                        std::chrono::milliseconds(50));
                    per_call_times.push_back(seconds_since(begin));
                    identical = identical && same_edges(old_way, new_way);
                    edges = new_way.rows.size();
                }
                const double old_s = median(per_share_times);
                const double new_s = median(per_call_times);
                std::printf(
                    "{\"n\": %d, \"shares\": %d, \"workers\": %d, \"runs\": %d, "
                    "\"edges\": %zu, \"tables_per_share_s\": %.4f, "
                    "\"tables_per_call_s\": %.4f, \"ratio\": %.3f, "
                    "\"saved_worker_ms_per_share\": %.3f, \"identical\": %s}\n",
                    n, shares, workers, runs, edges, old_s, new_s, old_s / new_s,
                    1e3 * (old_s - new_s) * workers / shares, identical ? "true" : "false");
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
