// Checks of the engine and kernels that need no interpreter.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "exactness_checks.hpp"
#include "model_cases.hpp"
#include "p1_checks.hpp"
#include "rewire_checks.hpp"
#include "skip_checks.hpp"

#include "engine/pcg32.hpp"
#include "engine/seeds.hpp"
#include "engine/share_range.hpp"
#include "engine/share_runner.hpp"
#include "models/catalog.hpp"
#include "scan/fast_scan.hpp"
#include "scan/scan_ops.hpp"

namespace {

// Instrumented builds run (and map and unmap memory) many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWDOWN = 10;
#else
// Multiplies the time limits of the two tests that wait on threads: 10 seconds for stopping a run
// and 1 second for joined threads to leave the process.
constexpr int SLOWDOWN = 1;
#endif

// Plain integers without a lock, so check must be called on the main thread. Tasks and polls that
// run elsewhere put their findings in captured locals, which the test reads after the run has
// returned or the thread is joined.
int passed = 0;
int failed = 0;

// A failed check is counted and printed, and the test goes on. An exception that a test does not
// catch is different: main has no handler, so it ends the program before the totals are printed.
// The text states the rule that should hold, so after "FAILED:" it names what was broken.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// ER's sampler over p, for the checks of the engine.
linkgen::ShareTask er_task(double p) {
    // p is captured by value because the returned task runs after er_task has ended, often from a
    // temporary handed straight to a sampling call.
    return [p](const linkgen::Share& share) { linkgen::Er::sample({p}, share); };
}

void test_stream_reference_values() {
    // The increment is the stream seed shifted left by one with the lowest bit set: 2 * 54 + 1 =
    // 109. An odd increment gives the generator its full period.
    linkgen::Pcg32 stream(42, 54);
    check(stream.inc == 109, "inc of stream 54");
    const std::uint32_t expected[] = {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u,
                                      0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
    bool all = true;
    for (std::uint32_t value : expected) {
        all = all && stream.next_u32() == value;
    }
    check(all, "first six outputs for seeds (42, 54)");

    // A fresh stream with the same seeds, so these draws come from the first three outputs above.
    // A uniform draw is the top 24 bits of an output times 2^-24: 0xa15c02b7 >> 8 is 0xa15c02 =
    // 10574850. Such a product is exact in floating point, so comparing with == is right.
    linkgen::Pcg32 draws(42, 54);
    check(draws.next_uniform() == 10574850 * 0x1p-24f, "first uniform draw");
    check(draws.next_uniform() == 8079348 * 0x1p-24f, "second uniform draw");
    check(draws.next_uniform() == 12197171 * 0x1p-24f, "third uniform draw");

    // The shift that forms the increment pushes bit 63 of the stream seed out, so 5 and 5 + 2^63
    // both give 2 * 5 + 1 = 11.
    linkgen::Pcg32 low(7, 5), high(7, 5 + (std::uint64_t{1} << 63));
    check(low.inc == high.inc && low.next_u32() == high.next_u32(),
          "only the low 63 bits of the stream seed count");
}

void test_seed_pairs() {
    // From one share to the next the state seed grows by 2354 and the stream seed by 5223, so
    // share 2 has 10 + 2 * 2354 = 4718 and 20 + 2 * 5223 = 10466.
    const auto pairs = linkgen::make_seed_pairs(10, 20, 3);
    check(pairs.size() == 3 && pairs[1].state_seed == 2364 && pairs[1].stream_seed == 5243 &&
              pairs[2].state_seed == 4718 && pairs[2].stream_seed == 10466,
          "explicit seed pairs");
    // Both seeds start at 2^64 - 2, so one step past the end gives 2354 - 2 = 2352 and 5223 - 2 =
    // 5221.
    const auto wrapped = linkgen::make_seed_pairs(~std::uint64_t{0} - 1, ~std::uint64_t{0} - 1, 2);
    check(wrapped[1].state_seed == 2352 && wrapped[1].stream_seed == 5221,
          "seed arithmetic wraps modulo 2^64");
    check(linkgen::hash_thread_id(4660) == 0x46d4bfd9264b45fbULL, "FNV-1a of thread id 4660");
    check(linkgen::make_seed_pairs(1, 2, 0).empty() && linkgen::make_seed_pairs(1, 2, -5).empty(),
          "no pairs for a count below 1");
}

void test_mixed_seed_pairs() {
    // The values of linkgen_tools.seeding.derive_seeds(seed1, seed2, "skip", share).
    struct Case {
        std::uint64_t seed1, seed2;
        std::int32_t share;
        std::uint64_t state_seed, stream_seed;
    };
    // The first two cases differ in the share alone, so the share must reach both seeds. The last
    // one joins seeds near 2^64 with the largest 32-bit share.
    const Case cases[] = {
        {7, 8, 0, 0x3d7be904494ace14ULL, 0x5366c7c3ab00811eULL},
        {7, 8, 3, 0xa5e27a6f14ceb00cULL, 0xda6cb9f2a59e892fULL},
        {0, 0, 0, 0x650750339158af9dULL, 0xa09c5e18f6f71f23ULL},
        {~std::uint64_t{0} - 1, ~std::uint64_t{0} - 1, 2147483647, 0x8fb9a7553a4800c9ULL,
         0xc8b0eb6506904d21ULL},
    };
    bool same = true;
    for (const Case& c : cases) {
        const auto pair = linkgen::mixed_seed_pair(c.seed1, c.seed2, c.share);
        same = same && pair.state_seed == c.state_seed && pair.stream_seed == c.stream_seed;
    }
    check(same, "mixed_seed_pair is derive_seeds(seed1, seed2, \"skip\", share)");
}

void test_row_counter_never_wraps() {
    linkgen::EdgeBuffer edges;
    const linkgen::SeedPair seeds{1, 2};
    // Row 2^31 - 2 plus a step of 2^31 - 1 would overflow a 32-bit counter.
    er_task(0.0)(linkgen::Share{2147483646, 2147483647, 2147483647, edges, seeds, nullptr});
    check(edges.rows.empty(), "a share near 2^31 ends without wrapping");
}

std::vector<std::uint32_t> as_vector(const linkgen::IndexBuffer& indices) {
    return {indices.begin(), indices.end()};
}

void test_shares_merge_in_order() {
    // Share 0 takes rows 0 and 2, share 1 takes rows 1 and 3. The shares' edges are joined in
    // share order, so the rows come out as 0, 2, 1, 3 and not sorted. Within a row the columns
    // rise and the row itself is left out.
    const auto edges = linkgen::sample_shares(4, 2, 42, 54, er_task(0.75));
    const std::vector<std::uint32_t> rows = {0, 0, 0, 2, 2, 1, 1, 1, 3, 3};
    const std::vector<std::uint32_t> cols = {1, 2, 3, 0, 1, 0, 2, 3, 0, 1};
    check(as_vector(edges.rows) == rows && as_vector(edges.cols) == cols,
          "ER(4, 0.75, 2, 42, 54) merge order");
}

// Sampling a graph piece by piece relies on this: a share's seeds and rows depend on its index and
// the total share count, not on the range it is asked for in.
void test_share_ranges_give_the_shares_of_the_whole_graph() {
    const auto pairs = linkgen::make_seed_pairs(5, 6, 9);
    bool same_pairs = true;
    for (std::int32_t share = 0; share < 9; ++share) {
        const auto pair = linkgen::explicit_seed_pair(5, 6, share);
        const auto& expected = pairs[static_cast<std::size_t>(share)];
        same_pairs = same_pairs && pair.state_seed == expected.state_seed &&
                     pair.stream_seed == expected.stream_seed;
    }
    check(same_pairs, "explicit_seed_pair is entry i of make_seed_pairs");

    bool all_equal = true;
    // 60 nodes run on the calling thread alone, 3,000 on several threads.
    for (const auto& [n, shares] : {std::pair{60, 1}, std::pair{60, 3}, std::pair{60, 7},
                                    std::pair{60, 80}, std::pair{3000, 7}, std::pair{3000, 80}}) {
        const auto whole = linkgen::sample_shares(n, shares, 5, 6, er_task(0.01));
        for (std::int32_t workers : {1, 2, 5}) {
            // With one share the middle is 0, so the first range is empty and must add nothing;
            // with 7 shares the ranges are [0, 3) and [3, 7). With 80 shares of 60 nodes, shares
            // 60 to 79 start past the last row and have no edges.
            const std::int32_t middle = shares / 2;
            std::vector<std::uint32_t> rows, cols;
            for (const auto& range : {std::pair{0, middle}, std::pair{middle, shares}}) {
                const auto part = linkgen::sample_share_range(n, shares, range.first, range.second,
                                                              5, 6, workers, er_task(0.01), nullptr,
                                                              std::chrono::milliseconds(1));
                const std::uint32_t* part_rows = part.rows.data();
                const std::uint32_t* part_cols = part.cols.data();
                rows.insert(rows.end(), part_rows, part_rows + part.rows.size());
                cols.insert(cols.end(), part_cols, part_cols + part.cols.size());
            }
            // The whole graph is sampled once per case and each worker count is held against it,
            // so order matters as well as content: the second range's edges must follow the
            // first's.
            all_equal = all_equal && rows == as_vector(whole.rows) && cols == as_vector(whole.cols);
        }
    }
    check(all_equal, "two share ranges together are the whole graph for any worker count");
}

void test_threads_follow_the_work() {
    const std::uint64_t per_thread = linkgen::PAIRS_PER_THREAD;
    // The count is the number of pairs divided by PAIRS_PER_THREAD, rounded down, then held
    // between 1 and the limit. So one pair short of 2 * PAIRS_PER_THREAD still means one thread,
    // and a limit of 0 gives one thread as well.
    check(linkgen::threads_for_pairs(0, 8) == 1 && linkgen::threads_for_pairs(279 * 278, 64) == 1 &&
              linkgen::threads_for_pairs(2 * per_thread - 1, 64) == 1 &&
              linkgen::threads_for_pairs(2 * per_thread, 64) == 2 &&
              linkgen::threads_for_pairs(100 * per_thread, 15) == 15 &&
              linkgen::threads_for_pairs(100 * per_thread, 0) == 1,
          "one thread per PAIRS_PER_THREAD pairs, at least one and at most the limit");
    check(linkgen::pairs_of_rows(5, 1) == 0 && linkgen::pairs_of_rows(5, 10) == 45,
          "a row of n nodes has n - 1 pairs");
}

void test_large_share_ranges_are_copied_whole() {
    // 16 million edges: batches of several groups, each copied on several threads.
    const std::int32_t n = 4000;
    // About 4000 * 3999 * 0.99 = 15.8 million edges, from 40 shares of 100 rows each.
    const auto whole = linkgen::sample_shares(n, 40, 7, 8, er_task(0.99));
    bool all_equal = true;
    for (std::int32_t workers : {1, 6}) {
        const auto range = linkgen::sample_share_range(n, 40, 0, 40, 7, 8, workers, er_task(0.99),
                                                       nullptr, std::chrono::milliseconds(1));
        all_equal = all_equal && as_vector(range.rows) == as_vector(whole.rows) &&
                    as_vector(range.cols) == as_vector(whole.cols);
    }
    check(all_equal, "a dense range of 16 million edges comes out whole and in order");
}

void test_index_buffers_grow_move_and_hand_on_their_block() {
    linkgen::IndexBuffer indices;
    std::vector<std::uint32_t> expected;
    // Past glibc's mapping threshold, where realloc moves pages.
    for (std::uint32_t i = 0; i < 3000000; ++i) {
        // Entry i holds 7 * i, at most about 21 million, so nothing overflows. The check of the
        // released block below uses this: entry 3 must be 21.
        indices.push_back(i * 7u);
        expected.push_back(i * 7u);
    }
    // The two append forms take their arguments in different orders: here a count and a value to
    // repeat, further down a pointer and a length.
    indices.append(5, 9u);
    expected.insert(expected.end(), 5, 9u);
    const std::uint32_t tail[] = {1, 2, 3};
    indices.append(tail, 3);
    expected.insert(expected.end(), tail, tail + 3);
    bool same = indices.size() == expected.size() &&
                std::equal(indices.begin(), indices.end(), expected.begin());
    // The copy has its own storage and is taken before the move, so it can stand as the reference
    // for the contents after the move and after the shrink.
    const linkgen::IndexBuffer copy = indices;
    // The address is noted before the move. Finding it again in the new owner shows that the block
    // itself changed hands and that no entries were copied.
    const std::uint32_t* const block = indices.data();
    linkgen::IndexBuffer moved = std::move(indices);
    same = same && copy == moved && moved.data() == block && indices.empty();
    moved.shrink_to_fit();
    same = same && moved.capacity() == moved.size() && copy == moved;
    // From here the caller owns the block and must give it back with std::free. The buffer is left
    // empty with capacity 0, so its destructor has nothing of this block to free.
    std::uint32_t* const released = moved.release();
    same = same && moved.empty() && moved.capacity() == 0 && released[3] == 21u;
    std::free(released);
    check(same,
          "an index buffer keeps its entries as it grows, moves, shrinks and hands on its block");
}

void test_a_lone_share_is_moved_into_the_result() {
    // The range's result is the share's own block, however many workers.
    for (std::int32_t workers : {1, 3}) {
        const std::uint32_t* written = nullptr;
        // written is captured by reference and set inside the share. It is read after the run has
        // returned, when the block still belongs to the result.
        const linkgen::ShareTask task = [&written](const linkgen::Share& share) {
            er_task(0.5)(share);
            // Full buffers, so that no allocator moves them when the
            // result is trimmed to its size.
            share.edges.rows.shrink_to_fit();
            share.edges.cols.shrink_to_fit();
            written = share.edges.rows.data();
        };
        // The range [2, 3) holds share 2 of 5, with rows 2, 7, ..., 1997. These 400 rows of 1999
        // pairs at p = 0.5 give about 400,000 edges, so the floor of 100,000 confirms that real
        // work was handed on.
        const auto range = linkgen::sample_share_range(2000, 5, 2, 3, 1, 2, workers, task, nullptr,
                                                       std::chrono::milliseconds(1));
        check(range.rows.data() == written && range.rows.size() > 100000,
              "a range of one share hands on that share's buffers (" + std::to_string(workers) +
                  " workers)");
    }
}

void test_a_failing_share_ends_the_range_run() {
    const linkgen::ShareTask failing = [](const linkgen::Share& share) {
        // With a step of 8 the share index is also its first row, so this picks out share 2. It
        // throws before it scans anything, while the other shares run normally.
        if (share.start == 2) {
            throw std::bad_alloc();
        }
        er_task(0.0)(share);
    };
    bool thrown = false;
    try {
        linkgen::sample_share_range(20000, 8, 0, 8, 1, 2, 3, failing, nullptr,
                                    std::chrono::milliseconds(5));
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    check(thrown, "a share's failure reaches the caller after all workers are joined");
}

// The probability 1e-9 lies below 2^-24, yet its threshold rounds up to 1, so the pairs really
// have to be drawn. That keeps the run busy until the first poll, due after 20 ms, throws.
void test_poll_can_stop_a_long_range_run() {
    std::uint64_t rows_seen = 0;
    const linkgen::RangePoll stop = [&rows_seen](const linkgen::RangeProgress& progress) {
        // Noted before the throw. A value below 300000 shows that the run was cut short and had
        // not simply finished.
        rows_seen = progress.rows_done;
        throw std::runtime_error("stop");
    };
    bool stopped = false;
    const auto start = std::chrono::steady_clock::now();
    try {
        // About 10^11 pairs, each drawn (a call none of whose pairs can
        // connect would return at once): far longer than the test runs.
        linkgen::sample_share_range(300000, 4, 0, 4, 1, 2, 4, er_task(1e-9), stop,
                                    std::chrono::milliseconds(20));
    } catch (const std::runtime_error&) {
        stopped = true;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    check(stopped && rows_seen < 300000 && elapsed < std::chrono::seconds(10) * SLOWDOWN,
          "an exception from the poll stops the workers at their next row");
}

// Linux lists one directory per thread under /proc/self/task. The count takes in threads started
// by libraries too, so it means something only when compared with an earlier count.
std::size_t thread_count_of_process() {
    std::size_t threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        static_cast<void>(entry);
        ++threads;
    }
    return threads;
}

// An exiting interpreter ends a daemon thread that asks for its lock back in
// the poll with pthread_exit, which unwinds the thread's stack. The run must
// let the unwinding through (swallowing it aborts the process) after joining
// its workers.
void test_a_caller_ended_in_the_poll_joins_its_workers() {
    // Taken before the calling thread starts, so that thread and its workers must all be gone
    // before the count falls back to this value.
    const std::size_t before = thread_count_of_process();
    bool unwound = false;
    std::thread caller([&unwound] {
        // A local of the thread's outermost frame, built before the run. Its destructor therefore
        // runs after the frames of the run have been unwound. The flag is written on that thread
        // and read after the join, so it needs no lock.
        struct NoteUnwinding {
            bool& unwound;
            ~NoteUnwinding() { unwound = true; }
        } note{unwound};
        const linkgen::RangePoll end_thread = [](const linkgen::RangeProgress&) {
            pthread_exit(nullptr);
        };
        linkgen::sample_share_range(300000, 4, 0, 4, 1, 2, 4, er_task(0.0), end_thread,
                                    std::chrono::milliseconds(20));
    });
    caller.join();
    // A joined thread can still be listed for a moment: the kernel wakes the
    // joiner before it has taken the thread out of the process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1) * SLOWDOWN;
    // The loop waits for the thread count to fall back, but not past the deadline. The check below
    // counts again, so workers that are still running make it fail rather than hang.
    while (thread_count_of_process() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(unwound && thread_count_of_process() <= before,
          "a calling thread ended in the poll unwinds after its workers are joined");
}

void test_lane_stream_matches_stream() {
    // Counts around multiples of the lane count, so that every tail length
    // and the hand-over between the lane loop and the tail are used.
    for (linkgen::SimdPath path :
         {linkgen::SimdPath::portable, linkgen::SimdPath::avx2, linkgen::SimdPath::avx512}) {
        // A path that cannot be used on this machine is passed over and counts neither as passed
        // nor as failed, so the total number of checks differs between machines.
        if (!linkgen::force_simd_path(path)) {
            continue;
        }
        // Both streams are carried through the whole list of counts without a restart. A lane
        // stream left in the wrong place by one count gives wrong draws in the next, and the count
        // of 0 must leave it where it was.
        linkgen::Pcg32 plain(42, 54);
        linkgen::LaneStream lanes = linkgen::make_lane_stream(42, 54);
        std::vector<std::uint32_t> cols(200), draws(200);
        bool same = true;
        for (std::size_t count : {0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 5, 64}) {
            // A draw has 24 bits and is kept when it is below the threshold, so DRAW_RANGE keeps
            // them all. The columns are then simply 0 to count - 1 and draws holds the raw
            // sequence.
            const std::size_t kept = linkgen::scan_ops().draw_and_select(
                lanes, count, linkgen::DRAW_RANGE, nullptr, 0, cols.data(), draws.data());
            same = same && kept == count;
            for (std::size_t i = 0; i < count; ++i) {
                same = same && draws[i] == (plain.next_u32() >> 8) && cols[i] == i;
            }
        }
        // The counts add up to 361 draws. Equal states at the end rule out a lane stream that gave
        // the right values but stepped too far.
        same = same && lanes.state == plain.state;
        check(same, linkgen::simd_path_name(path));
    }
}

// The selection against one generator stepped draw by draw, for flat and
// per-column thresholds on both sides of the sparse/dense choice: rows that
// look sparse at their start and are dense later (steps with many hits),
// thresholds of 0 and 2^24, with and without the draws, and lengths that
// leave every tail.
void test_selection_matches_stream() {
    // A fixed seed, and plain remainders in place of library distributions, whose results may
    // differ between standard libraries. The generator is not restarted for the next path, so each
    // path meets trials of its own.
    std::mt19937_64 random(11);
    const std::uint32_t range = linkgen::DRAW_RANGE;
    // range / 64 = 262144 is listed with both its neighbours, so a mistake by one at the switch
    // between sparse and dense shows up.
    const std::vector<std::uint32_t> flat_thresholds = {
        0,         1,         range / 1024, range / 64 - 1, range / 64, range / 64 + 1,
        range / 8, range / 2, range - 1,    range};
    for (linkgen::SimdPath path :
         {linkgen::SimdPath::portable, linkgen::SimdPath::avx2, linkgen::SimdPath::avx512}) {
        if (!linkgen::force_simd_path(path)) {
            continue;
        }
        bool same = true;
        for (int trial = 0; trial < 400; ++trial) {
            const std::size_t count =
                trial % 4 == 0 ? linkgen::CHUNK_COLUMNS : static_cast<std::size_t>(random() % 300);
            const auto first_col = static_cast<std::uint32_t>(random() % 100000);
            const bool keep_draws = trial % 2 == 1;
            std::vector<std::uint32_t> thresholds(count);
            std::uint32_t flat = flat_thresholds[random() % flat_thresholds.size()];
            // Patterns 0 and 4 use the flat threshold, with 4 fixed just below range / 64. Pattern
            // 1 has low per-column values, 2 is low for 64 columns and then anything up to range,
            // and 3 mixes the listed edge values. As 5 and 2 share no factor, each pattern runs
            // with and without draws.
            const int pattern = trial % 5;
            for (std::size_t i = 0; i < count; ++i) {
                const bool dense_part = pattern == 2 && i >= 64;
                thresholds[i] = dense_part ? static_cast<std::uint32_t>(random() % (range + 1))
                                : pattern == 3
                                    ? flat_thresholds[random() % flat_thresholds.size()]
                                    : static_cast<std::uint32_t>(random() % (range / 32));
            }
            // A null pointer selects the flat threshold; otherwise the flat value is passed along
            // but does not decide anything.
            const std::uint32_t* per_column =
                pattern >= 1 && pattern <= 3 ? thresholds.data() : nullptr;
            if (pattern == 4) {
                flat = range / 64 - 1;
            }
            const auto seed = static_cast<std::uint64_t>(random());
            linkgen::Pcg32 plain(seed, 5);
            linkgen::LaneStream lanes = linkgen::make_lane_stream(seed, 5);
            // The extra entry gives cols real storage even when count is 0. Only the expected
            // number of entries is compared later, so what a kernel leaves behind its results has
            // no effect.
            std::vector<std::uint32_t> cols(count + 1), draws(count + linkgen::DRAW_SLACK);
            std::vector<std::uint32_t> want_cols, want_draws;
            for (std::size_t i = 0; i < count; ++i) {
                // Each column costs one draw whether it is kept or not, which is why both states
                // must agree at the end. The comparison is strict: threshold 0 keeps nothing and
                // 2^24 keeps every draw.
                const std::uint32_t draw = plain.next_u32() >> 8;
                if (draw < (per_column != nullptr ? per_column[i] : flat)) {
                    want_cols.push_back(first_col + static_cast<std::uint32_t>(i));
                    want_draws.push_back(draw);
                }
            }
            const std::size_t kept = linkgen::scan_ops().draw_and_select(
                lanes, count, flat, per_column, first_col, cols.data(),
                keep_draws ? draws.data() : nullptr);
            same = same && kept == want_cols.size() && lanes.state == plain.state &&
                   std::equal(want_cols.begin(), want_cols.end(), cols.begin()) &&
                   (!keep_draws || std::equal(want_draws.begin(), want_draws.end(), draws.begin()));
        }
        check(same, linkgen::simd_path_name(path));
    }
}

void test_acceptance_threshold() {
    // The threshold is p * 2^24 rounded up and held between 0 and 2^24, so draw < threshold says
    // the same as draw * 2^-24 < p. For example 0.5 gives 2^23, the next double above 2^-24 gives
    // 2, and 1e-310 gives 1 because a draw of 0 lies below it. NaN counts as 0.
    check(linkgen::acceptance_threshold(0.5) == 1u << 23 &&
              linkgen::acceptance_threshold(0x1p-24) == 1 &&
              linkgen::acceptance_threshold(std::nextafter(0x1p-24, 1.0)) == 2 &&
              linkgen::acceptance_threshold(1e-310) == 1 &&
              linkgen::acceptance_threshold(std::nextafter(1.0, 0.0)) == 1u << 24 &&
              linkgen::acceptance_threshold(1.0) == 1u << 24 &&
              linkgen::acceptance_threshold(0.0) == 0 && linkgen::acceptance_threshold(-0.0) == 0 &&
              linkgen::acceptance_threshold(std::nan("")) == 0 &&
              linkgen::acceptance_threshold(-INFINITY) == 0 &&
              linkgen::acceptance_threshold(INFINITY) == 1u << 24,
          "acceptance thresholds at the edges");
}

void test_scan_control() {
    const linkgen::SeedPair seeds{1, 2};
    linkgen::EdgeBuffer edges;
    linkgen::ScanControl control;
    // The 50 points are all alike, and the expected edge count below takes every pair to connect.
    const linkgen::Dd2::Inputs together{1.0, 0.01, std::vector<linkgen::Point3>(50)};
    linkgen::share_task<linkgen::Dd2>(together,
                                      50)(linkgen::Share{1, 50, 3, edges, seeds, &control});
    // The share starts at row 1 and steps by 3, so it has rows 1, 4, ..., 49. These are 17 rows
    // with 49 partners each, 833 edges.
    check(control.rows_done.load() == 17 && edges.rows.size() == 17 * 49,
          "every row of the share counted");
    linkgen::ScanControl stopped;
    stopped.stop = true;
    // Tasks append to the buffer they are given, so the edges of the first scan must go before the
    // buffer can be checked for being empty. With p = 1 any row taken would leave edges in it.
    edges = linkgen::EdgeBuffer();
    er_task(1.0)(linkgen::Share{0, 50, 1, edges, seeds, &stopped});
    check(stopped.rows_done.load() == 0 && edges.rows.empty(), "a stopped scan takes no row");
}

void test_fast_kernels_match_reference() {
    // The variable sets how many pairs are checked, one billion if it is unset. Text that is not a
    // number is read as 0 by strtoull.
    const char* budget_text = std::getenv("LINKGEN_EXACTNESS_PAIRS");
    const std::uint64_t budget =
        budget_text != nullptr ? std::strtoull(budget_text, nullptr, 10) : 1000000000ULL;
    // hardware_concurrency may return 0 when the number is not known, hence the lower bound of 1.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const ExactnessSummary summary = run_exactness_checks(budget, threads);
    passed += summary.passed;
    failed += summary.failed;
    std::printf("exactness: %llu pair checks over %zu cases on %d paths, %llu pairs at the bound\n",
                static_cast<unsigned long long>(summary.pairs), summary.cases, summary.paths,
                static_cast<unsigned long long>(summary.bound_pairs));
}

// A rule that declares itself symmetric is read once per unordered pair, so
// the declaration must hold for every pair, on the hard inputs too (NaN
// positions and rates, infinities, subnormals).
void test_declared_symmetric_rules_are_symmetric() {
    model_cases::Random random(41);
    std::size_t declared = 0;
    bool holds = true;
    for (int round = 0; round < 400; ++round) {
        const auto n = static_cast<std::int32_t>(2 + random() % 40);
        const bool odd = round % 2 == 1;
        model_cases::with_model(random() % model_cases::MODEL_COUNT, [&](auto tag) {
            using Model = typename decltype(tag)::Model;
            const typename Model::Inputs inputs = model_cases::Cases<Model>::hard(random, n, odd);
            // Symmetry is asked of the inputs, not of the model alone, so one model may declare it
            // in one round and not in another. The return leaves the lambda and so skips just this
            // round.
            if (!linkgen::rule_is_symmetric<Model>(inputs)) {
                return;
            }
            ++declared;
            for (std::int32_t row = 0; row < n; ++row) {
                for (std::int32_t col = row + 1; col < n; ++col) {
                    const double forward = Model::probability(inputs, row, col);
                    const double backward = Model::probability(inputs, col, row);
                    // The bytes are compared because == would reject two equal NaNs and accept 0.0
                    // against -0.0.
                    holds = holds && std::memcmp(&forward, &backward, sizeof(double)) == 0;
                }
            }
        });
    }
    // The lower bound on declared keeps the test from passing without having compared enough
    // rules.
    check(declared > 40 && holds, "a rule declared symmetric gives both directions the same value");
}

void test_p1_scan_matches_reference() {
    const char* budget_text = std::getenv("LINKGEN_EXACTNESS_PAIRS");
    // Half the budget of the kernel checks, read from the same variable: 500 million pairs by
    // default.
    const std::uint64_t budget =
        (budget_text != nullptr ? std::strtoull(budget_text, nullptr, 10) : 1000000000ULL) / 2;
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const P1Summary summary = run_p1_checks(budget, threads);
    passed += summary.passed;
    failed += summary.failed;
}

// Shares run at the same time on worker threads must give what they give one
// after the other on a single thread.
void test_every_model_on_many_threads() {
    const std::int32_t n = 150;
    const model_cases::CallPopulation population(n);
    for (std::int32_t threads : {2, 5, 8, 13}) {
        bool same = true;
        model_cases::for_each_model([&](auto tag) {
            using Model = typename decltype(tag)::Model;
            const typename Model::Inputs inputs = model_cases::Cases<Model>::call(population);
            // One task object serves all shares, first at the same time and then in turn, so any
            // state that its shares changed in common could show up as a difference.
            const linkgen::ShareTask task = linkgen::share_task<Model>(inputs, n);
            const linkgen::RangeEdges together = linkgen::sample_shares(n, threads, 3, 4, task);
            linkgen::EdgeBuffer one_by_one;
            const auto seeds = linkgen::make_seed_pairs(3, 4, threads);
            for (std::int32_t share = 0; share < threads; ++share) {
                // Each share gets a fresh buffer that is appended in share order, the order in
                // which sample_shares joins its shares.
                linkgen::EdgeBuffer part;
                task(linkgen::Share{share, n, threads, part, seeds[static_cast<std::size_t>(share)],
                                    nullptr});
                one_by_one.rows.append(part.rows.data(), part.rows.size());
                one_by_one.cols.append(part.cols.data(), part.cols.size());
            }
            // The size test comes first because two empty results would be equal and prove
            // nothing.
            same = same && together.rows.size() != 0 && together.rows == one_by_one.rows &&
                   together.cols == one_by_one.cols;
        });
        check(same, "every model: shares on worker threads equal shares run in turn");
    }
}

// A whole call as the modules sample it (what its shares read made once,
// then shared by all of them on many workers) gives, share for share, the
// edges of the plain scan, for 1, 7 and 1,000 shares: n is large enough
// for the coarse cuts and the float copies of the positions to be used.
template <class Model>
bool call_matches_reference(const typename Model::Inputs& inputs, std::int32_t n,
                            std::int32_t shares) {
    const linkgen::ShareTask task = linkgen::share_task<Model>(inputs, n);
    // No more workers than shares: one for a single share, otherwise 7.
    const std::int32_t workers = std::min(shares, 7);
    const linkgen::RangeEdges call = linkgen::sample_share_range(
        n, shares, 0, shares, 31, 41, workers, task, nullptr, std::chrono::milliseconds(50));
    const linkgen::ShareTask reference = linkgen::plain_share_task<Model>(inputs);
    linkgen::EdgeBuffer edges;
    const auto seeds = linkgen::make_seed_pairs(31, 41, shares);
    for (std::int32_t share = 0; share < shares; ++share) {
        // All shares write to the same buffer one after the other, so it ends up in the merge
        // order that the call must produce.
        reference(linkgen::Share{share, n, shares, edges, seeds[static_cast<std::size_t>(share)],
                                 nullptr});
    }
    return call.rows.size() != 0 && call.rows == edges.rows && call.cols == edges.cols;
}

void test_calls_match_reference_for_any_share_count() {
    const std::int32_t n = 1500;
    const model_cases::CallPopulation population(n);
    model_cases::for_each_model([&](auto tag) {
        using Model = typename decltype(tag)::Model;
        const typename Model::Inputs inputs = model_cases::Cases<Model>::call(population);
        // With 1000 shares of 1500 rows, shares 0 to 499 have two rows and the others one, so the
        // shares are uneven and very short.
        for (const std::int32_t shares : {1, 7, 1000}) {
            check(call_matches_reference<Model>(inputs, n, shares),
                  std::string(Model::name) +
                      " call: the plain scan's edges for 1, 7 and 1000 shares");
        }
    });
}

void test_a_failing_share_ends_the_call_after_all_others() {
    bool caught = false;
    try {
        linkgen::sample_shares(40, 6, 1, 2, [](const linkgen::Share& share) {
            // The share draws its edges before it throws, so the failure comes when its buffer is
            // already filled.
            er_task(0.5)(share);
            if (share.start == 2) {
                throw std::bad_alloc();
            }
        });
    } catch (const std::bad_alloc&) {
        caught = true;
    }
    check(caught, "a share's failure is rethrown once every share has ended");
}

}  // namespace

// The tests run one after another on this thread, with the long comparisons against the reference
// near the end. The suites from the other headers keep their own counts, which are added to the
// totals here.
int main() {
    test_stream_reference_values();
    test_seed_pairs();
    test_mixed_seed_pairs();
    test_row_counter_never_wraps();
    test_shares_merge_in_order();
    test_share_ranges_give_the_shares_of_the_whole_graph();
    test_threads_follow_the_work();
    test_large_share_ranges_are_copied_whole();
    test_index_buffers_grow_move_and_hand_on_their_block();
    test_a_lone_share_is_moved_into_the_result();
    test_a_failing_share_ends_the_range_run();
    test_poll_can_stop_a_long_range_run();
    test_a_caller_ended_in_the_poll_joins_its_workers();
    test_lane_stream_matches_stream();
    test_selection_matches_stream();
    test_acceptance_threshold();
    test_scan_control();
    test_declared_symmetric_rules_are_symmetric();
    test_every_model_on_many_threads();
    test_calls_match_reference_for_any_share_count();
    test_a_failing_share_ends_the_call_after_all_others();
    test_fast_kernels_match_reference();
    test_p1_scan_matches_reference();
    const SkipSummary skip = run_skip_checks();
    passed += skip.passed;
    failed += skip.failed;
    const SkipSummary rewiring = run_rewire_checks();
    passed += rewiring.passed;
    failed += rewiring.failed;
    std::printf("%d passed, %d failed\n", passed, failed);
    // The exit status tells a build or test runner whether anything failed; the number of failures
    // is found in the printed line.
    return failed == 0 ? 0 : 1;
}
