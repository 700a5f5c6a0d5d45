#include "engine/share_range.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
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
            // Less than a block is freed soon enough with its buffer.
            if (count == BLOCK) {
                release_pages(source, count * sizeof(std::uint32_t));
            }
        }
        offset += piece.size;
    }
}

// Gives the unused tail of a buffer back to the system: what was faulted in
// ahead of its end, while it waits to be copied. A tail below a huge page
// is not worth the call.
void release_unused_tail(const IndexBuffer& indices) {
    const std::size_t bytes = (indices.capacity() - indices.size()) * sizeof(std::uint32_t);
    if (bytes >= (std::size_t{1} << 21)) {
        release_pages(indices.data() + indices.size(), bytes);
    }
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

std::uint32_t* extend_result(IndexBuffer& result, std::size_t count) {
    if (count > result.capacity() - result.size()) {
        const std::size_t wanted =
            std::max(result.size() + count, result.capacity() + result.capacity() / 4);
        result.reserve(wanted);
        advise_huge_pages(result.data(), result.capacity() * sizeof(std::uint32_t));
    }
    return result.extend(count);
}

void append_pieces(IndexBuffer& result, const std::vector<IndexPiece>& pieces,
                   std::int32_t threads) {
    std::size_t count = 0;
    for (const IndexPiece& piece : pieces) {
        count += piece.size;
    }
    if (count == 0) {
        return;
    }
    copy_pieces(extend_result(result, count), pieces, count, threads);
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

// A group of finished shares being copied into the result: the pieces of
// both columns, their targets, and the chunks handed out and finished.
// Whoever is free copies a chunk: the thread that collects and every worker
// that waits (for room, or because no share is left), so that the copy
// takes as many threads as are idle and never more than the call has.
struct GroupCopy {
    std::vector<IndexPiece> pieces[2];
    std::uint32_t* targets[2] = {nullptr, nullptr};
    std::size_t total = 0;
    std::size_t chunks_per_column = 0;
    std::size_t chunks = 0;  // 0: no copy under way
    std::size_t handed_out = 0;  // these under the run's mutex
    std::size_t finished = 0;

    // Entries per chunk: about a hundred microseconds of copying, so that
    // all but the smallest groups have a chunk for every worker.
    static constexpr std::size_t CHUNK = std::size_t{1} << 18;

    void start(std::size_t column_total) {
        total = column_total;
        chunks_per_column = (total + CHUNK - 1) / CHUNK;
        chunks = 2 * chunks_per_column;
        handed_out = 0;
        finished = 0;
    }

    bool has_chunks() const { return handed_out < chunks; }

    void copy(std::size_t chunk) const {
        const std::size_t column = chunk / chunks_per_column;
        const std::size_t begin = (chunk % chunks_per_column) * CHUNK;
        copy_span(targets[column], pieces[column], begin, std::min(total, begin + CHUNK));
    }
};

// What the workers and the calling thread share during one call.
//
// Finished shares are appended to the result in share order by whichever
// thread holds the collector's part: the calling thread, which otherwise
// only polls, or a worker that has no share to take meanwhile (none left,
// or no room), so that the last shares of a call are copied by the worker
// that finished them, without waiting for the calling thread to be woken.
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
    RangeEdges& result;  // written only by the collector

    ScanControl control;
    std::atomic<std::int32_t> next_share{0};

    std::mutex mutex;
    // The calling thread may go on: a share finished, the collector is done,
    // or the call is ending.
    std::condition_variable caller_wakes;
    // A worker may go on: room for another share, a copy to help with, a
    // share to collect, or the call is ending.
    std::condition_variable worker_wakes;
    // The last chunk of the group being copied is done.
    std::condition_variable copy_finished;
    std::vector<EdgeBuffer> finished;  // by position in the range
    std::vector<bool> is_finished;
    std::int32_t finished_count = 0;
    std::int32_t collected_count = 0;  // taken by the collector, in order
    bool collecting = false;  // a thread holds the collector's part
    GroupCopy group;
    std::exception_ptr failure;
    bool ending = false;  // every worker is to stop, with or without a failure
    std::chrono::steady_clock::time_point next_poll;  // the calling thread's own

    RangeRun(std::int32_t n_nodes, std::int32_t share_count, std::int32_t first_share,
             std::int32_t range_count, std::int32_t worker_count, std::uint64_t first_seed,
             std::uint64_t second_seed, ShareSeeds seeds_of_share, const ShareTask& share_task,
             RangeEdges& edges)
        : n(n_nodes),
          shares(share_count),
          first(first_share),
          count(range_count),
          workers(worker_count),
          seed1(first_seed),
          seed2(second_seed),
          share_seeds(seeds_of_share),
          task(share_task),
          result(edges),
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
        caller_wakes.notify_all();
        worker_wakes.notify_all();
    }

    // Ends the workers, which wait for more to copy or collect once no share
    // is left.
    void finish() { fail(nullptr); }

    // Stops the workers at their next row, wakes the ones that wait, and
    // joins them all.
    void stop_and_join(std::vector<std::thread>& threads) {
        fail(nullptr);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    bool next_share_finished() const {
        return collected_count < count && is_finished[static_cast<std::size_t>(collected_count)];
    }

    bool all_collected() const { return collected_count == count && !collecting; }

    // Copies chunks of the current group while there are any to take; the
    // lock is held on entry and on return, and released while copying.
    void copy_chunks(std::unique_lock<std::mutex>& lock) {
        while (group.has_chunks()) {
            const std::size_t chunk = group.handed_out++;
            lock.unlock();
            group.copy(chunk);
            lock.lock();
            if (++group.finished == group.chunks) {
                copy_finished.notify_all();
            }
        }
    }

    // As the collector (the lock held on entry and on return, and nobody
    // else collecting): appends the finished shares to the result in order
    // while the next one is finished, calling between_groups() without the
    // lock between groups of them.
    template <class BetweenGroups>
    void collect(std::unique_lock<std::mutex>& lock, BetweenGroups&& between_groups) {
        collecting = true;
        std::vector<EdgeBuffer> batch;
        try {
            while (!ending && next_share_finished()) {
                while (next_share_finished()) {
                    batch.push_back(std::move(finished[static_cast<std::size_t>(collected_count)]));
                    ++collected_count;
                }
                lock.unlock();
                // Room for more shares.
                worker_wakes.notify_all();
                append_batch(batch, between_groups);
                batch.clear();
                lock.lock();
            }
        } catch (...) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            collecting = false;
            throw;
        }
        collecting = false;
        caller_wakes.notify_all();
        // Workers with nothing left to do end.
        worker_wakes.notify_all();
    }

    // Copies a batch group by group, each group's buffers released before
    // the next is copied, so that the copies never hold much twice. Stops
    // early once the call is stopped.
    template <class BetweenGroups>
    void append_batch(std::vector<EdgeBuffer>& batch, BetweenGroups& between_groups) {
        constexpr std::size_t GROUP_SIZE = std::size_t{1} << 23;
        for (std::size_t begin = 0; begin < batch.size();) {
            if (control.stop.load(std::memory_order_relaxed)) {
                return;
            }
            std::size_t end = begin + 1;
            std::size_t total = batch[begin].rows.size();
            while (end < batch.size() && total + batch[end].rows.size() <= GROUP_SIZE) {
                total += batch[end].rows.size();
                ++end;
            }
            copy_group(batch, begin, end, total);
            for (std::size_t share = begin; share < end; ++share) {
                batch[share] = EdgeBuffer();
            }
            begin = end;
            between_groups();
        }
    }

    // Shares begin .. end-1 of the batch, `total` edges, appended to the
    // result with the help of the workers that are free. The first share's
    // buffers become the result's when the result has nothing yet: they are
    // moved, not copied, and the rest is appended after them (a range of
    // one share is its buffers, as they were written).
    void copy_group(std::vector<EdgeBuffer>& batch, std::size_t begin, std::size_t end,
                    std::size_t total) {
        if (result.rows.capacity() == 0 && result.cols.capacity() == 0) {
            total -= batch[begin].rows.size();
            result.rows = std::move(batch[begin].rows);
            result.cols = std::move(batch[begin].cols);
            ++begin;
        }
        if (total == 0) {
            return;
        }
        std::uint32_t* const targets[2] = {extend_result(result.rows, total),
                                           extend_result(result.cols, total)};
        std::unique_lock<std::mutex> lock(mutex);
        std::size_t column = 0;
        for (auto member : {&EdgeBuffer::rows, &EdgeBuffer::cols}) {
            std::vector<IndexPiece>& pieces = group.pieces[column];
            pieces.clear();
            for (std::size_t share = begin; share < end; ++share) {
                const NodeIndices& indices = batch[share].*member;
                pieces.push_back(IndexPiece{indices.data(), indices.size()});
            }
            group.targets[column] = targets[column];
            ++column;
        }
        group.start(total);
        worker_wakes.notify_all();
        copy_chunks(lock);
        copy_finished.wait(lock, [&] { return group.finished == group.chunks; });
        group.chunks = 0;
    }

    // Waits for what a worker is to do next, helping to copy and collect
    // meanwhile: beyond one finished share per worker that waits to be
    // collected, a worker takes no more shares (shares are collected in
    // order, so one slow share holds back all that finish after it, and
    // their edges would pile up in memory). Returns whether the worker is to
    // take another share; false once every share is in the result or the
    // call ends.
    bool wait_for_share() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            copy_chunks(lock);
            if (ending || all_collected()) {
                return false;
            }
            if (next_share.load(std::memory_order_relaxed) < count &&
                finished_count - collected_count < workers) {
                return true;
            }
            if (!collecting && next_share_finished()) {
                collect(lock, [] {});
                continue;
            }
            worker_wakes.wait(lock);
        }
    }

    void work() {
        try {
            while (!control.stop.load(std::memory_order_relaxed) && wait_for_share()) {
                const std::int32_t position = next_share.fetch_add(1, std::memory_order_relaxed);
                if (position < count) {
                    sample(position);
                }
            }
#if defined(__GLIBCXX__)
        } catch (const abi::__forced_unwind&) {
            // This thread is being ended (cancelled): its share is lost, so
            // the call fails, and the unwinding must go on.
            fail(std::make_exception_ptr(std::runtime_error("a worker thread was cancelled")));
            throw;
#endif
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void sample(std::int32_t position) {
        const std::int32_t share = first + position;
        EdgeBuffer edges;
        const SeedPair seeds = share_seeds(seed1, seed2, share);
        task(Share{share, n, shares, edges, seeds, &control});
        release_unused_tail(edges.rows);
        release_unused_tail(edges.cols);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            finished[static_cast<std::size_t>(position)] = std::move(edges);
            is_finished[static_cast<std::size_t>(position)] = true;
            ++finished_count;
        }
        caller_wakes.notify_all();
        worker_wakes.notify_all();
    }

    // The whole range on the calling thread, for one too small to pay for a
    // thread: each share sampled and collected in turn, with a poll after
    // each once the interval has passed.
    void run_on_calling_thread(const RangePoll& poll, std::chrono::milliseconds interval) {
        next_poll = std::chrono::steady_clock::now() + interval;
        for (std::int32_t position = 0; position < count; ++position) {
            sample(position);
            std::unique_lock<std::mutex> lock(mutex);
            collect(lock, [] {});
            lock.unlock();
            poll_if_due(poll, interval);
        }
    }

    // The calling thread's part: collects when no worker does, and polls
    // every interval, until every share is in the result or the call ends.
    void run_calling_thread(const RangePoll& poll, std::chrono::milliseconds interval) {
        next_poll = std::chrono::steady_clock::now() + interval;
        std::unique_lock<std::mutex> lock(mutex);
        while (!ending && !all_collected()) {
            if (!collecting && next_share_finished()) {
                collect(lock, [&] { poll_if_due(poll, interval); });
                continue;
            }
            caller_wakes.wait_until(lock, next_poll);
            if (std::chrono::steady_clock::now() >= next_poll) {
                lock.unlock();
                poll_if_due(poll, interval);
                lock.lock();
            }
        }
    }

    void poll_if_due(const RangePoll& poll, std::chrono::milliseconds interval) {
        if (std::chrono::steady_clock::now() < next_poll) {
            return;
        }
        if (poll) {
            RangeProgress progress{};
            {
                const std::lock_guard<std::mutex> lock(mutex);
                progress.shares_done = finished_count;
            }
            progress.rows_done = control.rows_done.load(std::memory_order_relaxed);
            poll(progress);
        }
        next_poll = std::chrono::steady_clock::now() + interval;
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
    // The range's rows: those of shares first .. last-1, each share i having
    // the rows r < n with r % shares == i.
    const auto rows_below = [&](std::int32_t share) {
        return static_cast<std::uint64_t>(n / shares) * static_cast<std::uint64_t>(share) +
               static_cast<std::uint64_t>(std::min(n % shares, share));
    };
    const std::uint64_t pairs = pairs_of_rows(rows_below(first + count) - rows_below(first), n);
    const std::int32_t thread_count = threads_for_pairs(pairs, std::min(workers, count));
    RangeRun run(n, shares, first, count, thread_count, seed1, seed2, share_seeds, task, result);
    if (pairs <= PAIRS_PER_THREAD) {
        // Milliseconds of work at most: a worker thread and the calling
        // thread's waits for it would cost more than the shares.
        run.run_on_calling_thread(poll, poll_interval);
        result.rows.shrink_to_fit();
        result.cols.shrink_to_fit();
        return result;
    }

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
        run.run_calling_thread(poll, poll_interval);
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
    run.finish();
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
