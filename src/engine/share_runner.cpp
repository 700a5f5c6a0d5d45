#include "engine/share_runner.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace linkgen {

void check_share_count(std::int32_t threads) {
    if (threads < 1) {
        throw std::length_error("vector too long");
    }
}

std::int32_t copy_thread_count(std::int32_t threads) {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) {
        return std::max(threads, 1);
    }
    const auto most = static_cast<std::int32_t>(
        std::min<unsigned>(cores, std::numeric_limits<std::int32_t>::max()));
    return std::clamp(threads, 1, most);
}

std::int32_t threads_for_pairs(std::uint64_t pairs, std::int32_t most) {
    const std::uint64_t by_work = std::max<std::uint64_t>(1, pairs / PAIRS_PER_THREAD);
    return static_cast<std::int32_t>(
        std::min(by_work, static_cast<std::uint64_t>(std::max(1, most))));
}

std::uint64_t pairs_of_rows(std::uint64_t rows, std::int32_t n) {
    return n > 1 ? rows * static_cast<std::uint64_t>(n - 1) : 0;
}

RangeEdges sample_shares(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task) {
    std::vector<EdgeBuffer> buffers = sample_share_buffers(n, threads, seed1, seed2, task);
    // Each column is copied on up to `threads` threads, one per core at
    // most, into memory that each of them touches first; the shares' column
    // is released before the next is copied.
    const std::int32_t copiers = copy_thread_count(threads);
    RangeEdges merged;
    std::vector<IndexPiece> pieces;
    for (const auto column : {&EdgeBuffer::rows, &EdgeBuffer::cols}) {
        pieces.clear();
        for (const EdgeBuffer& buffer : buffers) {
            const NodeIndices& indices = buffer.*column;
            pieces.push_back(IndexPiece{indices.data(), indices.size()});
        }
        append_pieces(column == &EdgeBuffer::rows ? merged.rows : merged.cols, pieces, copiers);
        for (EdgeBuffer& buffer : buffers) {
            buffer.*column = NodeIndices();
        }
    }
    return merged;
}

std::vector<EdgeBuffer> sample_share_buffers(std::int32_t n, std::int32_t threads,
                                             std::uint64_t seed1, std::uint64_t seed2,
                                             const ShareTask& task) {
    check_share_count(threads);
    const auto share_count = static_cast<std::size_t>(threads);
    const std::int32_t thread_count =
        threads_for_pairs(pairs_of_rows(static_cast<std::uint64_t>(std::max(n, 0)), n), threads);
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(thread_count - 1));
    std::vector<EdgeBuffer> buffers(share_count);
    std::vector<std::exception_ptr> failures(share_count);
    const std::vector<SeedPair> seeds = make_seed_pairs(seed1, seed2, threads);
    std::atomic<std::int32_t> next_share{0};

    auto run_shares = [&]() noexcept {
        // The C++ runtime sets up a thread's exception state on first use;
        // doing it now, while memory is still free, lets a share that later
        // exhausts memory (or the result lists after it) report that instead
        // of aborting in the runtime.
        const volatile int pending_exceptions = std::uncaught_exceptions();
        static_cast<void>(pending_exceptions);
        for (;;) {
            const std::int32_t share = next_share.fetch_add(1, std::memory_order_relaxed);
            if (share >= threads) {
                return;
            }
            const auto index = static_cast<std::size_t>(share);
            try {
                task(Share{share, n, threads, buffers[index], seeds[index], nullptr});
            } catch (...) {
                failures[index] = std::current_exception();
            }
        }
    };

    std::exception_ptr start_failure;
    try {
        for (std::int32_t worker = 1; worker < thread_count; ++worker) {
            workers.emplace_back(run_shares);
        }
    } catch (...) {
        // The call fails: no share is taken any more, and the workers that
        // started are joined first.
        start_failure = std::current_exception();
        next_share.store(threads, std::memory_order_relaxed);
    }
    if (!start_failure) {
        run_shares();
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
