/*
 * Sorts the distances between points into a histogram per pair of groups, using several threads.
 * The pairs are first cut into tasks, each a run of rows within one block of two groups. Workers
 * claim tasks through a shared atomic counter, count into bins of their own and add these to the
 * common result under a mutex. The sums are integers, so the result does not depend on the number
 * of workers or on the order in which tasks finish.
 */
#include "fit/pair_histogram.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

namespace linkgen {

namespace {

// About this many pairs per task: large enough that merging a task's bins is
// cheap, small enough that the workers stay balanced to the end.
constexpr std::int64_t PAIRS_PER_TASK = std::int64_t{1} << 22;

// A run of rows of one group block against that block's whole column range; both ranges are
// half-open node indices.
struct PairTask {
    std::int64_t block;  // g * groups + h
    std::int64_t row_begin, row_end;
    std::int64_t col_begin, col_end;
    bool triangle;  // rows and columns are one group: only j > i
};

// Visits only h >= g. As the groups are consecutive ranges, this reaches each unordered pair of
// nodes exactly once.
std::vector<PairTask> make_tasks(const std::vector<std::int64_t>& bounds) {
    std::vector<PairTask> tasks;
    const auto groups = static_cast<std::int64_t>(bounds.size()) - 1;
    for (std::int64_t g = 0; g < groups; ++g) {
        for (std::int64_t h = g; h < groups; ++h) {
            const std::int64_t g0 = bounds[static_cast<std::size_t>(g)];
            const std::int64_t g1 = bounds[static_cast<std::size_t>(g + 1)];
            const std::int64_t h0 = bounds[static_cast<std::size_t>(h)];
            const std::int64_t h1 = bounds[static_cast<std::size_t>(h + 1)];
            // An empty group has no pairs, and an empty h would make the division below divide by
            // zero.
            if (g1 == g0 || h1 == h0) {
                continue;
            }
            // With 1000 columns a task gets 4194304 / 1000 = 4194 rows. More than 4194304 columns
            // would give 0, so the step is raised to 1 to keep the row loop moving.
            const std::int64_t step = std::max<std::int64_t>(1, PAIRS_PER_TASK / (h1 - h0));
            for (std::int64_t r = g0; r < g1; r += step) {
                tasks.push_back({g * groups + h, r, std::min(g1, r + step), h0, h1, g == h});
            }
        }
    }
    return tasks;
}

// Distances are turned into bins a run of columns at a time, in a loop with
// no stores but the bin itself, which the compiler vectorises; the counting
// pass follows.
constexpr std::int64_t RUN = 512;

// Adds to counts without clearing it: the caller passes classes * bins zeroed cells.
void count_task(const PairHistogramInput& in, const PairTask& task, std::int64_t classes,
                std::vector<std::int64_t>& counts) {
    const auto last = static_cast<std::int32_t>(in.bins - 1);
    const auto last_bin = static_cast<double>(last);
    std::int32_t bins[RUN];
    for (std::int64_t i = task.row_begin; i < task.row_end; ++i) {
        const double xi = in.x[i];
        const double yi = in.y[i];
        const double zi = in.z[i];
        // Starting after the diagonal leaves out a node's pair with itself and the mirrored pairs;
        // the last row of a group then has no columns.
        const std::int64_t first = task.triangle ? i + 1 : task.col_begin;
        for (std::int64_t j0 = first; j0 < task.col_end; j0 += RUN) {
            const std::int64_t run = std::min(RUN, task.col_end - j0);
            const double* xs = in.x + j0;
            const double* ys = in.y + j0;
            const double* zs = in.z + j0;
            for (std::int64_t k = 0; k < run; ++k) {
                const double dx = xi - xs[k];
                const double dy = yi - ys[k];
                const double dz = zi - zs[k];
                // The grouping of the sum matters: another order can round differently and move a
                // distance at a bin edge to the neighbouring bin.
                const double scaled = std::sqrt((dx * dx + dy * dy) + dz * dz) * in.inv_width;
                // A NaN or out-of-range distance fails the test and lands in the last bin.
                bins[k] = scaled < last_bin ? static_cast<std::int32_t>(scaled) : last;
            }
            if (classes == 2) {
                const double di = in.depths[i];
                const double* ds = in.depths + j0;
                for (std::int64_t k = 0; k < run; ++k) {
                    // Written as neither smaller nor larger, so a NaN depth counts as equal to
                    // every depth. Class 1 lies in.bins cells after class 0.
                    const bool equal = !(di < ds[k] || di > ds[k]);
                    ++counts[static_cast<std::size_t>((equal ? in.bins : 0) + bins[k])];
                }
            } else {
                for (std::int64_t k = 0; k < run; ++k) {
                    ++counts[static_cast<std::size_t>(bins[k])];
                }
            }
        }
    }
}

}  // namespace

std::vector<std::int64_t> unordered_pair_counts(const PairHistogramInput& input, int workers) {
    const auto groups = static_cast<std::int64_t>(input.bounds.size()) - 1;
    const std::int64_t classes = input.depths != nullptr ? 2 : 1;
    const std::int64_t cells = classes * input.bins;
    // With 3 groups, 2 classes and 10 bins a block has 20 cells, and block (1, 2) has index 1 * 3
    // + 2 = 5 and starts at cell 100.
    std::vector<std::int64_t> result(static_cast<std::size_t>(groups * groups * cells), 0);
    const std::vector<PairTask> tasks = make_tasks(input.bounds);

    std::atomic<std::size_t> next{0};
    std::mutex merge;
    std::exception_ptr failure;
    auto work = [&]() {
        try {
            // Allocated inside the try, since an exception leaving a thread's function would end
            // the process.
            std::vector<std::int64_t> counts(static_cast<std::size_t>(cells));
            for (std::size_t t = next++; t < tasks.size(); t = next++) {
                std::fill(counts.begin(), counts.end(), 0);
                count_task(input, tasks[t], classes, counts);
                // Held for the addition alone and released at the end of the iteration, so
                // counting runs in parallel.
                const std::lock_guard<std::mutex> hold(merge);
                std::int64_t* out = result.data() + tasks[t].block * cells;
                for (std::int64_t k = 0; k < cells; ++k) {
                    out[k] += counts[static_cast<std::size_t>(k)];
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(merge);
            if (!failure) {
                failure = std::current_exception();
            }
            // Later claims then fall past the end, so the other workers stop after their current
            // task.
            next = tasks.size();
        }
    };

    // The calling thread works too and needs no helper: 8 workers and 3 tasks give 2 helpers, and
    // no tasks give none.
    const auto helpers = static_cast<std::size_t>(
        std::max(0, std::min(workers, static_cast<int>(tasks.size())) - 1));
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t w = 0; w < helpers; ++w) {
            threads.emplace_back(work);
        }
    } catch (...) {
        // The threads already started use this function's locals, and destroying a joinable thread
        // would end the process. They are told to stop and are joined before the exception goes
        // on.
        next = tasks.size();
        for (auto& thread : threads) {
            thread.join();
        }
        throw;
    }
    work();
    for (auto& thread : threads) {
        thread.join();
    }
    // No worker is left after the joins, so failure is read without the mutex.
    if (failure) {
        std::rethrow_exception(failure);
    }
    return result;
}

}  // namespace linkgen
