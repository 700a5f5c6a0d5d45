#include "engine/share_range.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "engine/huge_pages.hpp"
#include "engine/share_runner.hpp"

namespace linkgen {

namespace {

// Copies span [begin, end) of the concatenated pieces to target + begin, and
// gives the pages copied from back to the system a block at a time, so that
// the copy never holds the span twice.
void copy_span(std::uint32_t* target, const std::vector<IndexPiece>& pieces, std::size_t begin,
               std::size_t end) {
    constexpr std::size_t BLOCK = (std::size_t{1} << 21) / sizeof(std::uint32_t);
    std::size_t offset = 0;
    for (const IndexPiece& piece : pieces) {
        const std::size_t from = std::max(begin, offset);
        const std::size_t to = std::min(end, offset + piece.size);
        for (std::size_t block = from; block < to; block += BLOCK) {
            const std::size_t count = std::min(BLOCK, to - block);
            const std::uint32_t* source = piece.data + (block - offset);
            std::memcpy(target + block, source, count * sizeof(std::uint32_t));
            release_pages(source, count * sizeof(std::uint32_t));
        }
        offset += piece.size;
    }
}

// Gives the unused tail of a buffer back to the system: what was faulted in
// ahead of its end, while it waits to be copied.
void release_unused_tail(const std::vector<std::uint32_t>& indices) {
    release_pages(indices.data() + indices.size(),
                  (indices.capacity() - indices.size()) * sizeof(std::uint32_t));
}

// A copy of hundreds of MB is bound by page faults on the target more than
// by bandwidth; split over threads, both scale.
void copy_pieces(std::uint32_t* target, const std::vector<IndexPiece>& pieces, std::size_t total,
                 std::int32_t threads) {
    constexpr std::size_t LEAST_PER_THREAD = std::size_t{1} << 20;
    const std::size_t parts = std::max<std::size_t>(
        1, std::min(static_cast<std::size_t>(std::max(threads, 1)), total / LEAST_PER_THREAD));
    const std::size_t chunk = (total + parts - 1) / parts;
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    std::size_t handed_out = chunk;  // the first chunk is this thread's
    try {
        for (; handed_out < total; handed_out += chunk) {
            const std::size_t end = std::min(total, handed_out + chunk);
            helpers.emplace_back([&pieces, target, begin = handed_out, end] {
                copy_span(target, pieces, begin, end);
            });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: this thread copies the rest.
    }
    copy_span(target, pieces, 0, std::min(chunk, total));
    copy_span(target, pieces, handed_out, total);
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

}  // namespace

void IndexArray::append(const std::vector<IndexPiece>& pieces, std::int32_t threads) {
    std::size_t count = 0;
    for (const IndexPiece& piece : pieces) {
        count += piece.size;
    }
    if (count == 0) {
        return;
    }
    if (count > capacity - size) {
        // Large blocks are mapped pages: growing them with realloc moves no
        // data, and the untouched tail costs no memory until it is written.
        // It still counts against a limit on address space (ulimit -v), so
        // the block grows by a quarter at a time, not by doubling.
        const std::size_t wanted = std::max(size + count, capacity + capacity / 4);
        void* grown = std::realloc(data.get(), wanted * sizeof(std::uint32_t));
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        static_cast<void>(data.release());
        data.reset(static_cast<std::uint32_t*>(grown));
        capacity = wanted;
        advise_huge_pages(data.get(), capacity * sizeof(std::uint32_t));
    }
    copy_pieces(data.get() + size, pieces, count, threads);
    size += count;
}

void IndexArray::shrink_to_fit() {
    if (size == capacity) {
        return;
    }
    if (size == 0) {
        data.reset();
        capacity = 0;
        return;
    }
    void* shrunk = std::realloc(data.get(), size * sizeof(std::uint32_t));
    if (shrunk != nullptr) {
        static_cast<void>(data.release());
        data.reset(static_cast<std::uint32_t*>(shrunk));
        capacity = size;
    }
}

namespace {

void check_range(std::int32_t shares, std::int32_t first, std::int32_t last, std::int32_t workers,
                 std::uint64_t seed1, std::uint64_t seed2) {
    check_share_count(shares);
    if (first < 0 || last < first || last > shares) {
        throw std::invalid_argument("share_range (" + std::to_string(first) + ", " +
                                    std::to_string(last) + ") is not within 0 .. " +
                                    std::to_string(shares));
    }
    if (workers < 1) {
        throw std::invalid_argument("workers must be at least 1, got " + std::to_string(workers));
    }
    if (seed1 == SEED_AUTO || seed2 == SEED_AUTO) {
        throw std::invalid_argument("a share range needs two explicit seeds");
    }
}

// What the workers and the calling thread share during one call.
struct RangeRun {
    std::int32_t n;
    std::int32_t shares;
    std::int32_t first;
    std::int32_t count;
    std::int32_t workers;
    std::uint64_t seed1;
    std::uint64_t seed2;
    ShareSeeds share_seeds;
    const ShareTask& task;

    ScanControl control;
    std::atomic<std::int32_t> next_share{0};

    std::mutex mutex;
    std::condition_variable share_finished;
    std::condition_variable share_collected;
    std::vector<EdgeBuffer> finished;  // by position in the range
    std::vector<bool> is_finished;
    std::int32_t finished_count = 0;
    std::int32_t collected_count = 0;
    std::exception_ptr failure;
    bool ending = false;  // every worker is to stop, with or without a failure
    std::chrono::steady_clock::time_point next_poll;  // the collecting thread's own

    RangeRun(std::int32_t n_nodes, std::int32_t share_count, std::int32_t first_share,
             std::int32_t range_count, std::int32_t worker_count, std::uint64_t first_seed,
             std::uint64_t second_seed, ShareSeeds seeds_of_share, const ShareTask& share_task)
        : n(n_nodes),
          shares(share_count),
          first(first_share),
          count(range_count),
          workers(worker_count),
          seed1(first_seed),
          seed2(second_seed),
          share_seeds(seeds_of_share),
          task(share_task),
          finished(static_cast<std::size_t>(range_count)),
          is_finished(static_cast<std::size_t>(range_count), false) {}

    void fail(std::exception_ptr error) {
        control.stop.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ending = true;
            if (!failure) {
                failure = std::move(error);
            }
        }
        share_finished.notify_all();
        share_collected.notify_all();
    }

    // Stops the workers at their next row, wakes the ones that wait, and
    // joins them all.
    void stop_and_join(std::vector<std::thread>& threads) {
        fail(nullptr);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Shares are collected in order, so one slow share holds back all that
    // finish after it. Beyond one waiting share per worker, a worker waits
    // for the collector instead of piling up more edges in memory.
    void wait_for_room() {
        std::unique_lock<std::mutex> lock(mutex);
        share_collected.wait(lock,
                             [&] { return ending || finished_count - collected_count < workers; });
    }

    void work() {
        while (!control.stop.load(std::memory_order_relaxed)) {
            wait_for_room();
            const std::int32_t position = next_share.fetch_add(1, std::memory_order_relaxed);
            if (position >= count) {
                return;
            }
            const std::int32_t share = first + position;
            EdgeBuffer edges;
            const SeedPair seeds = share_seeds(seed1, seed2, share);
            try {
                task(Share{share, n, shares, edges, seeds, &control});
#if defined(__GLIBCXX__)
            } catch (const abi::__forced_unwind&) {
                // This thread is being ended (cancelled): its share is lost,
                // so the call fails, and the unwinding must go on.
                fail(std::make_exception_ptr(std::runtime_error("a worker thread was cancelled")));
                throw;
#endif
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            release_unused_tail(edges.rows);
            release_unused_tail(edges.cols);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                finished[static_cast<std::size_t>(position)] = std::move(edges);
                is_finished[static_cast<std::size_t>(position)] = true;
                ++finished_count;
            }
            share_finished.notify_all();
        }
    }

    // Appends finished shares to the result in share order as they come in,
    // so that each share's buffer is released as early as possible. All the
    // shares that are ready go in one batch, copied on several threads.
    void collect(RangeEdges& result, const RangePoll& poll, std::chrono::milliseconds interval) {
        next_poll = std::chrono::steady_clock::now() + interval;
        std::vector<EdgeBuffer> batch;
        while (collected_count < count) {
            RangeProgress progress{};
            {
                std::unique_lock<std::mutex> lock(mutex);
                share_finished.wait_until(lock, next_poll, [&] {
                    return ending || is_finished[static_cast<std::size_t>(collected_count)];
                });
                if (ending) {
                    return;
                }
                while (collected_count < count &&
                       is_finished[static_cast<std::size_t>(collected_count)]) {
                    batch.push_back(std::move(finished[static_cast<std::size_t>(collected_count)]));
                    ++collected_count;
                }
                progress.shares_done = finished_count;
            }
            if (!batch.empty()) {
                share_collected.notify_all();
                append_batch(result, batch, [&] { poll_if_due(poll, interval, progress); });
                batch.clear();
            }
            poll_if_due(poll, interval, progress);
        }
    }

    void poll_if_due(const RangePoll& poll, std::chrono::milliseconds interval,
                     RangeProgress& progress) {
        if (poll && std::chrono::steady_clock::now() >= next_poll) {
            progress.rows_done = control.rows_done.load(std::memory_order_relaxed);
            poll(progress);
            next_poll = std::chrono::steady_clock::now() + interval;
        }
    }

    // Copies a batch group by group, each group's buffers released before
    // the next is copied, so that the copies never hold much twice. Between
    // groups the caller may poll, so that a long batch can be interrupted too.
    template <class BetweenGroups>
    void append_batch(RangeEdges& result, std::vector<EdgeBuffer>& batch,
                      BetweenGroups between_groups) const {
        constexpr std::size_t GROUP_SIZE = std::size_t{1} << 23;
        std::vector<IndexPiece> pieces;
        for (std::size_t begin = 0; begin < batch.size();) {
            std::size_t end = begin + 1;
            std::size_t group = batch[begin].rows.size();
            while (end < batch.size() && group + batch[end].rows.size() <= GROUP_SIZE) {
                group += batch[end].rows.size();
                ++end;
            }
            for (auto member : {&EdgeBuffer::rows, &EdgeBuffer::cols}) {
                pieces.clear();
                for (std::size_t share = begin; share < end; ++share) {
                    const std::vector<std::uint32_t>& indices = batch[share].*member;
                    pieces.push_back(IndexPiece{indices.data(), indices.size()});
                }
                (member == &EdgeBuffer::rows ? result.rows : result.cols).append(pieces, workers);
                for (std::size_t share = begin; share < end; ++share) {
                    batch[share].*member = std::vector<std::uint32_t>();
                }
            }
            begin = end;
            between_groups();
        }
    }
};

}  // namespace

RangeEdges sample_share_range(std::int32_t n, std::int32_t shares, std::int32_t first,
                              std::int32_t last, std::uint64_t seed1, std::uint64_t seed2,
                              std::int32_t workers, const ShareTask& task, const RangePoll& poll,
                              std::chrono::milliseconds poll_interval, ShareSeeds share_seeds) {
    check_range(shares, first, last, workers, seed1, seed2);
    RangeEdges result;
    // Shares that start at n or later have no rows: they add nothing and need
    // neither a thread nor a buffer, however many of them there are.
    const std::int32_t count = std::min(last, std::max(n, 0)) - first;
    if (count <= 0) {
        return result;
    }
    const std::int32_t thread_count = std::min(workers, count);
    RangeRun run(n, shares, first, count, thread_count, seed1, seed2, share_seeds, task);

    std::vector<std::thread> threads;
    try {
        threads.reserve(static_cast<std::size_t>(thread_count));
        for (std::int32_t worker = 0; worker < thread_count; ++worker) {
            try {
                threads.emplace_back([&run] { run.work(); });
            } catch (const std::system_error&) {
                // The graph does not depend on the worker count: carry on
                // with the workers the system gave, if it gave any.
                if (threads.empty()) {
                    throw;
                }
                break;
            }
        }
        run.collect(result, poll, poll_interval);
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        // The calling thread is being ended, not failing: an interpreter
        // that exits ends its daemon threads so when they ask for its lock
        // back in the poll. The unwinding must go on once the workers, which
        // use this frame, are joined; swallowing it aborts the process.
        run.stop_and_join(threads);
        throw;
#endif
    } catch (...) {
        run.fail(std::current_exception());
    }
    run.control.stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (run.failure) {
        std::rethrow_exception(run.failure);
    }
    result.rows.shrink_to_fit();
    result.cols.shrink_to_fit();
    return result;
}

}  // namespace linkgen
