#pragma once

#include <cstdint>
#include <vector>

#include "engine/edge_buffer.hpp"
#include "engine/seeds.hpp"
#include "engine/share_range.hpp"
#include "engine/share_task.hpp"

namespace linkgen {

// Refuses a share count below 1, the first thing every sampling call does.
void check_share_count(std::int32_t threads);

// How many threads to copy or fill results on for `threads` shares: no more
// than there are cores, since such work gains nothing from more.
std::int32_t copy_thread_count(std::int32_t threads);

// Ordered pairs of work that pay for one more thread: starting and joining a
// thread costs about what the scan does with a few hundred thousand pairs,
// and a thread is worth it only for several times that.
constexpr std::uint64_t PAIRS_PER_THREAD = std::uint64_t{1} << 22;

// The threads that sample `pairs` ordered pairs of a call: one per
// PAIRS_PER_THREAD of them, at least one and at most `most` (no more than
// the shares there are, and the workers asked for). The shares and seeds
// define the graph; the threads only share out the shares, so the graph is
// the same for any count.
std::int32_t threads_for_pairs(std::uint64_t pairs, std::int32_t most);

// The ordered pairs of rows `rows` of a graph of n nodes.
std::uint64_t pairs_of_rows(std::uint64_t rows, std::int32_t n);

// Runs `threads` shares on threads_for_pairs(n (n - 1), threads) threads, the
// calling thread one of them, each taking the next share that no thread has
// taken, and returns all edges in share order. The tasks get no scan control.
// Every started worker is joined before this returns or throws; a failure in
// any share (memory exhausted, say) is rethrown after all shares have ended,
// and a worker that cannot be started fails the call once the others are
// joined.
RangeEdges sample_shares(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task);

// The same, with each share's edges left in its own buffer, entry i for
// share i: read one after the other they are the merged edges, without
// copying them once more.
std::vector<EdgeBuffer> sample_share_buffers(std::int32_t n, std::int32_t threads,
                                             std::uint64_t seed1, std::uint64_t seed2,
                                             const ShareTask& task);

}  // namespace linkgen
