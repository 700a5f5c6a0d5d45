#pragma once

// The distance rules' cut tables: for a decay pair and a bucket of draws,
// the squared distances beyond which every pair is rejected and within which
// every pair is accepted, with their proofs (see scan_distance_cuts.cpp);
// and what the vector bound is given of a pair.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/acceptance_threshold.hpp"
#include "scan/float_rounding.hpp"
#include "scan/scan_rows.hpp"

namespace linkgen {

// An (amplitude, rate) set.
using DecaySet = std::pair<double, double>;

// A distance rule's (amplitude, rate) as the vector bound uses it, for
// p = exp(d * negated_rate) * amplitude. Amplitude and rate may be anything.
DecayParams decay_params(double amplitude, double rate);

// A draw threshold below which every pair that can connect under (amplitude,
// rate) lies, whatever its distance: pairs at or above it are rejected
// without computing anything. 2^24 when the rate gives no such bound.
std::uint32_t candidate_threshold(double amplitude, double rate);

// How many bits of a draw pick its bucket in the cut tables of a call over
// n nodes with `sets` (amplitude, rate) sets: 0 (one bucket) when tables
// would not pay.
int cut_bucket_bits(std::int32_t n, std::size_t sets);

// Writes the 2^bucket_bits cut entries of the set (amplitude, rate).
void build_distance_cuts(double amplitude, double rate, int bucket_bits, DistanceCuts* cuts);

// A set connects no pair when p = exp(t) * a can never exceed a draw: with a
// <= 0 (exp is never negative, so p <= 0 or NaN), a NaN amplitude, or a NaN
// rate (t and so p are NaN).
inline bool never_connects(double amplitude, double rate) {
    return !(amplitude > 0) || std::isnan(rate);
}

// Above this amplitude the vector bound's products could overflow; such sets
// are left to the rule as written.
constexpr double LARGEST_BOUNDED_AMPLITUDE = 1024.0;

// Whether the cuts of (amplitude, rate) can decide pairs by distance.
inline bool cuts_bounded(double amplitude, double rate) {
    return amplitude > 0 && amplitude <= LARGEST_BOUNDED_AMPLITUDE && rate > 0 &&
           rate < std::numeric_limits<double>::infinity();
}

constexpr float NEVER_CUT_ABOVE = std::numeric_limits<float>::infinity();
constexpr float NEVER_CUT_BELOW = -std::numeric_limits<float>::infinity();

// The cuts (see scan_distance_cuts.cpp for their proof) of `count` buckets
// of draws, bucket j holding the draws from
// bucket_start(j) to bucket_start(j + 1) - 1.
template <class BucketStart>
void build_cut_buckets(double amplitude, double rate, std::size_t count, BucketStart&& bucket_start,
                       DistanceCuts* cuts) {
    if (never_connects(amplitude, rate)) {
        std::fill(cuts, cuts + count, DistanceCuts{NEVER_CUT_BELOW, NEVER_CUT_BELOW});
        return;
    }
    const std::uint32_t candidates = candidate_threshold(amplitude, rate);
    const bool bounded = cuts_bounded(amplitude, rate);
    for (std::size_t bucket = 0; bucket < count; ++bucket) {
        const std::uint32_t lowest = bucket_start(bucket);
        const std::uint32_t highest = bucket_start(bucket + 1) - 1;
        DistanceCuts& cut = cuts[bucket];
        if (lowest >= candidates) {
            cut = DistanceCuts{NEVER_CUT_BELOW, NEVER_CUT_BELOW};
            continue;
        }
        cut = DistanceCuts{NEVER_CUT_ABOVE, NEVER_CUT_BELOW};
        if (!bounded) {
            continue;
        }
        if (lowest > 0) {
            const double log_ratio = std::log(amplitude / draw_value(lowest));
            const double distance = (log_ratio + 0x1p-28) / rate;
            const double squared = distance * distance;
            if (distance > 0 && std::isfinite(squared)) {
                cut.reject_beyond = round_up_to_float(squared);
            }
        }
        const double log_ratio = std::log(amplitude / draw_value(highest));
        if (log_ratio > 0x1p-27) {
            const double distance = (log_ratio - 0x1p-28) / rate;
            const double squared = distance * distance;
            if (std::isfinite(squared)) {
                cut.accept_within = round_down_to_float(squared);
            }
        }
    }
}

}  // namespace linkgen
