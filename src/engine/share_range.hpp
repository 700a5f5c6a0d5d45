#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/edge_buffer.hpp"
#include "engine/index_buffer.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/share_task.hpp"

namespace linkgen {

// A run of node indices owned elsewhere.
struct IndexPiece {
    const std::uint32_t* data;
    std::size_t size;
};

// Makes room for `count` more entries at the end of a merged result and
// counts them in: the caller writes them at the pointer returned. Large
// blocks are mapped pages: growing them with realloc moves no data, and the
// untouched tail costs no memory until it is written. It still counts
// against a limit on address space (ulimit -v), so the block grows by a
// quarter at a time, not by doubling.
std::uint32_t* extend_result(IndexBuffer& result, std::size_t count);

// Appends the pieces one after the other to a merged result, copied with up
// to `threads` threads when there is enough to copy. The pieces are
// consumed: the pages copied from are given back to the system as the copy
// goes on (they read as zeros after), so that their owners can only free them.
void append_pieces(IndexBuffer& result, const std::vector<IndexPiece>& pieces,
                   std::int32_t threads);

struct RangeEdges {
    IndexBuffer rows;
    IndexBuffer cols;
};

// What a running call has done so far: rows scanned over all shares, and how
// many shares have been sampled completely.
struct RangeProgress {
    std::uint64_t rows_done;
    std::int32_t shares_done;
};

// Called on the calling thread every poll interval while shares run. It may
// throw to end the call: the workers then stop at their next row, all are
// joined, and the exception propagates.
using RangePoll = std::function<void(const RangeProgress&)>;

// Samples shares first .. last-1 of the graph that `shares` shares and the
// explicit seeds seed1 and seed2 define, each share seeded with
// share_seeds(seed1, seed2, share) (linkgen's pairs unless the sampler asks
// for others), on `workers` threads that take the shares in order from a
// common queue, and returns their edges in share order.
// The edges are the same as the ones those shares contribute to the whole
// graph, whatever the worker count. The calling thread only collects
// finished shares and polls; every worker is joined before this returns or
// throws.
RangeEdges sample_share_range(std::int32_t n, std::int32_t shares, std::int32_t first,
                              std::int32_t last, std::uint64_t seed1, std::uint64_t seed2,
                              std::int32_t workers, const ShareTask& task, const RangePoll& poll,
                              std::chrono::milliseconds poll_interval,
                              ShareSeeds share_seeds = explicit_seed_pair);

}  // namespace linkgen
