#pragma once

// What the fast-against-plain checks share: a digest of a share's edges and
// a loop over numbered cases on worker threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/edge_buffer.hpp"
#include "engine/share_task.hpp"

namespace check_support {

// A digest of a share's edges in order, so that the reference's edges need
// not be kept while every path is checked.
inline std::uint64_t digest(const linkgen::NodeIndices& rows, const linkgen::NodeIndices& cols) {
    std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t edge = (std::uint64_t{rows[i]} << 32) | cols[i];
        hash = (hash ^ edge) * 0x100000001b3ULL;
        hash ^= hash >> 29;
    }
    return hash;
}

// The digest of one share of `task` as the case lays it out (its first row,
// n, step and seeds).
template <class Case>
std::uint64_t sample_digest(const linkgen::ShareTask& task, const Case& c) {
    linkgen::EdgeBuffer edges;
    task(linkgen::Share{c.start, c.n, c.step, edges, c.seeds, nullptr});
    return digest(edges.rows, edges.cols);
}

// Runs body(i) for i in 0 .. count - 1 on `threads` threads.
inline void parallel_for(std::size_t count, int threads,
                         const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                body(i);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

}  // namespace check_support
