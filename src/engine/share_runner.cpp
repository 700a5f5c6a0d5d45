#include "engine/share_runner.hpp"

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/huge_pages.hpp"

namespace linkgen {

void check_share_count(std::int32_t threads) {
    if (threads < 1) {
        throw std::length_error("vector too long");
    }
}

namespace {

void merge_into_first(std::vector<EdgeBuffer>& buffers) {
    std::size_t total = 0;
    for (const EdgeBuffer& buffer : buffers) {
        total += buffer.rows.size();
    }
    EdgeBuffer& merged = buffers.front();
    reserve_on_huge_pages(merged.rows, total);
    reserve_on_huge_pages(merged.cols, total);
    for (std::size_t share = 1; share < buffers.size(); ++share) {
        EdgeBuffer& part = buffers[share];
        merged.rows.insert(merged.rows.end(), part.rows.begin(), part.rows.end());
        merged.cols.insert(merged.cols.end(), part.cols.begin(), part.cols.end());
        part.rows = std::vector<std::uint32_t>();
        part.cols = std::vector<std::uint32_t>();
    }
}

}  // namespace

EdgeBuffer sample_shares(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task) {
    std::vector<EdgeBuffer> buffers = sample_share_buffers(n, threads, seed1, seed2, task);
    merge_into_first(buffers);
    return std::move(buffers.front());
}

std::vector<EdgeBuffer> sample_share_buffers(std::int32_t n, std::int32_t threads,
                                             std::uint64_t seed1, std::uint64_t seed2,
                                             const ShareTask& task) {
    check_share_count(threads);
    const auto share_count = static_cast<std::size_t>(threads);
    std::vector<std::thread> workers;
    workers.reserve(share_count - 1);
    std::vector<EdgeBuffer> buffers(share_count);
    std::vector<std::exception_ptr> failures(share_count);
    const std::vector<SeedPair> seeds = make_seed_pairs(seed1, seed2, threads);

    auto run_share = [&](std::int32_t share) noexcept {
        // The C++ runtime sets up a thread's exception state on first use;
        // doing it now, while memory is still free, lets a share that later
        // exhausts memory (or the result lists after it) report that instead
        // of aborting in the runtime.
        const volatile int pending_exceptions = std::uncaught_exceptions();
        static_cast<void>(pending_exceptions);
        try {
            task(share, n, threads, buffers[static_cast<std::size_t>(share)],
                 seeds[static_cast<std::size_t>(share)]);
        } catch (...) {
            failures[static_cast<std::size_t>(share)] = std::current_exception();
        }
    };

    std::exception_ptr start_failure;
    try {
        for (std::int32_t share = 0; share < threads - 1; ++share) {
            workers.emplace_back(run_share, share);
        }
    } catch (...) {
        start_failure = std::current_exception();
    }
    if (!start_failure) {
        run_share(threads - 1);
    }

    std::exception_ptr join_failure;
    for (std::thread& worker : workers) {
        try {
            worker.join();
        } catch (...) {
            if (!join_failure) {
                join_failure = std::current_exception();
            }
        }
    }
    if (join_failure) {
        // A worker that could not be joined may still write its buffer:
        // ending the process is the only way not to free memory under it.
        for (std::thread& worker : workers) {
            if (worker.joinable()) {
                std::terminate();
            }
        }
        std::rethrow_exception(join_failure);
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    return buffers;
}

}  // namespace linkgen
