#pragma once

// Coarse cuts: a table of COARSE_ENTRIES cuts small enough for registers,
// its buckets of draws laid out to keep the fewest pairs of a sample of the
// call's squared distances.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/value_types.hpp"
#include "scan/scan_distance_cuts.hpp"
#include "scan/scan_rows.hpp"

namespace linkgen {

// The squared distances of a few thousand pairs of the first n positions,
// picked by a fixed rule and sorted, or none when n is small: what the
// coarse cuts are fitted to (they decide the same pairs whatever it holds,
// only more or fewer of them).
std::vector<double> squared_distance_sample(const std::vector<Point3>& xyz, std::int32_t n);

// Builds the coarse cuts of set_count (1 or 2) sets, their buckets laid out
// to keep (not reject) the fewest pairs of `sample` (candidates[2] is left at
// 2^24, every draw); false, when some set cannot be cut by distance (its
// rate is not positive and finite, or its amplitude is out of the bound's
// range), and then the fine tables decide.
bool build_coarse_cuts(const DecaySet* sets, std::size_t set_count,
                       const std::vector<double>& sample, CoarseCuts& coarse);

// Builds one set's worth of coarse cuts that hold for every one of the
// sets: a pair beyond a bucket's reject bound is rejected under each set, a
// pair within its accept bound accepted under each. False as above.
bool build_coarse_envelope(const DecaySet* sets, std::size_t set_count,
                           const std::vector<double>& sample, CoarseCuts& coarse);

// The coarse bucket of draw k of set `set` (below the set's candidate
// threshold: 0 to COARSE_ENTRIES / set_count - 1), as the vector code
// computes it.
std::uint32_t coarse_bucket(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw);

// Where the cut of draw k of set `set` sits in coarse.cuts.
std::size_t coarse_position(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw);

}  // namespace linkgen
