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

// Runs `threads` shares, shares 0 .. threads-2 on new worker threads and the
// last on the calling thread, and returns all edges in share order. The
// tasks get no scan control.
// Every started worker is joined before this returns or throws; a failure in
// any share (memory exhausted, say) is rethrown after all shares have ended.
RangeEdges sample_shares(std::int32_t n, std::int32_t threads, std::uint64_t seed1,
                         std::uint64_t seed2, const ShareTask& task);

// The same, with each share's edges left in its own buffer, entry i for
// share i: read one after the other they are the merged edges, without
// copying them once more.
std::vector<EdgeBuffer> sample_share_buffers(std::int32_t n, std::int32_t threads,
                                             std::uint64_t seed1, std::uint64_t seed2,
                                             const ShareTask& task);

}  // namespace linkgen
