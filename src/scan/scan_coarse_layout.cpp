#include "scan/scan_coarse_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/squared_distance.hpp"

namespace linkgen {

namespace {

std::uint32_t float_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// bits of x >> shift, for draw k's x = float(k) * scale + offset.
std::uint32_t shifted_bits(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw) {
    const float x = static_cast<float>(draw) * coarse.scale[set] + coarse.offset;
    return float_bits(x) >> coarse.shift;
}

}  // namespace

std::uint32_t coarse_bucket(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw) {
    return shifted_bits(coarse, set, draw) - (float_bits(coarse.offset) >> coarse.shift);
}

std::size_t coarse_position(const CoarseCuts& coarse, std::size_t set, std::uint32_t draw) {
    return (shifted_bits(coarse, set, draw) + set * (COARSE_ENTRIES / 2)) % COARSE_ENTRIES;
}

std::vector<double> squared_distance_sample(const std::vector<Point3>& xyz, std::int32_t n) {
    std::vector<double> sample;
    // Below this n a call has too few pairs for fitting the cuts to pay.
    constexpr std::int32_t SMALLEST_SAMPLED_N = 1024;
    if (n < SMALLEST_SAMPLED_N) {
        return sample;
    }
    // Pairs from a fixed multiplicative hash of the pair number, so that a
    // population stored in any order is sampled all over.
    constexpr std::uint64_t PAIRS = 2048;
    const auto size = static_cast<std::uint64_t>(n);
    sample.reserve(PAIRS);
    for (std::uint64_t pair = 0; pair < PAIRS; ++pair) {
        const std::uint64_t mixed = (pair + 1) * 0x9e3779b97f4a7c15ull;
        const std::uint64_t from = (mixed >> 32) % size;
        const std::uint64_t to = (from + 1 + (mixed & 0xffffffffu) % (size - 1)) % size;
        const Point3& a = xyz[from];
        const Point3& b = xyz[to];
        const double squares = squared_distance(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        if (!std::isnan(squares)) {
            sample.push_back(squares);
        }
    }
    std::sort(sample.begin(), sample.end());
    return sample;
}

namespace {

// The largest candidate threshold of the sets, or false when some set cannot
// be cut by distance.
bool coarse_candidates(const DecaySet* sets, std::size_t set_count, std::uint32_t& candidates) {
    candidates = 0;
    for (std::size_t set = 0; set < set_count; ++set) {
        const auto [amplitude, rate] = sets[set];
        if (!cuts_bounded(amplitude, rate) && !never_connects(amplitude, rate)) {
            return false;
        }
        candidates = std::max(candidates, candidate_threshold(amplitude, rate));
    }
    return true;
}

// Lays out `buckets` buckets of each set in octaves of x with 2^mantissa_bits
// buckets each: offset and shift as CoarseCuts describes them, and for each
// set the largest scale that keeps x below 2 for its draws below
// candidates[set].
void lay_out_buckets(std::size_t buckets, int mantissa_bits, std::size_t set_count,
                     CoarseCuts& coarse) {
    const auto octaves = static_cast<int>(buckets >> mantissa_bits);
    coarse.offset = std::ldexp(1.0f, 1 - octaves);
    coarse.shift = static_cast<std::uint32_t>(23 - mantissa_bits);
    for (std::size_t set = 0; set < set_count; ++set) {
        const std::uint32_t candidates = coarse.candidates[set];
        coarse.scale[set] = 0;
        if (candidates == 0) {
            continue;
        }
        float scale = static_cast<float>((2.0 - static_cast<double>(coarse.offset)) / candidates);
        coarse.scale[set] = scale;
        while (coarse_bucket(coarse, set, candidates - 1) >= buckets) {
            scale = std::nextafter(scale, 0.0f);
            coarse.scale[set] = scale;
        }
    }
}

// The first draw of the set's coarse bucket `bucket` (of `buckets`): a
// draw's bucket grows with the draw, so it is found by bisection; the end
// of the last bucket is the set's candidate threshold.
std::uint32_t coarse_bucket_start(const CoarseCuts& coarse, std::size_t set, std::size_t bucket,
                                  std::size_t buckets) {
    const std::uint32_t candidates = coarse.candidates[set];
    if (bucket >= buckets) {
        return candidates;
    }
    std::uint32_t low = 0;
    std::uint32_t high = candidates;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (coarse_bucket(coarse, set, middle) >= bucket) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// The share of sampled pairs a set's coarse cuts keep: for each bucket, the
// draws it holds times the sampled squared distances up to its reject
// bound.
double kept_share(const CoarseCuts& coarse, std::size_t set, std::size_t buckets,
                  const std::vector<double>& sample) {
    double kept = 0;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
        const std::uint32_t first = coarse_bucket_start(coarse, set, bucket, buckets);
        const std::uint32_t end = coarse_bucket_start(coarse, set, bucket + 1, buckets);
        if (end <= first) {
            continue;
        }
        const DistanceCuts& cut = coarse.cuts[coarse_position(coarse, set, first)];
        const auto within =
            std::upper_bound(sample.begin(), sample.end(), static_cast<double>(cut.reject_beyond));
        kept += static_cast<double>(end - first) * static_cast<double>(within - sample.begin());
    }
    return kept / (static_cast<double>(DRAW_RANGE) * static_cast<double>(sample.size()));
}

// Fills coarse.cuts for one layout: set s's buckets from the cuts of
// cuts_of(s, bucket_start), where cuts_of writes one cut per bucket.
template <class CutsOf>
void fill_coarse_cuts(std::size_t set_count, std::size_t buckets, CoarseCuts& coarse,
                      CutsOf&& cuts_of) {
    DistanceCuts cuts[COARSE_ENTRIES];
    for (std::size_t set = 0; set < set_count; ++set) {
        const auto bucket_start = [&](std::size_t bucket) {
            return coarse_bucket_start(coarse, set, bucket, buckets);
        };
        cuts_of(set, bucket_start, cuts);
        for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
            const std::uint32_t first = bucket_start(bucket);
            if (first < bucket_start(bucket + 1)) {
                coarse.cuts[coarse_position(coarse, set, first)] = cuts[bucket];
            }
        }
    }
}

// Tries every layout of `buckets` buckets per set, from one bucket per
// octave to one octave of even buckets, and keeps the one that keeps the
// fewest sampled pairs; without a sample, two buckets per octave.
template <class CutsOf>
void fit_coarse_cuts(std::size_t set_count, const std::vector<double>& sample, CoarseCuts& coarse,
                     CutsOf&& cuts_of) {
    const std::size_t buckets = COARSE_ENTRIES / set_count;
    const auto build_layout = [&](int mantissa_bits) {
        CoarseCuts layout = coarse;
        lay_out_buckets(buckets, mantissa_bits, set_count, layout);
        std::fill(std::begin(layout.cuts), std::end(layout.cuts),
                  DistanceCuts{NEVER_CUT_BELOW, NEVER_CUT_BELOW});
        fill_coarse_cuts(set_count, buckets, layout, cuts_of);
        return layout;
    };
    if (sample.empty()) {
        coarse = build_layout(1);
        return;
    }
    double fewest_kept = std::numeric_limits<double>::infinity();
    CoarseCuts best = coarse;
    for (int mantissa_bits = 0; (std::size_t{1} << mantissa_bits) <= buckets; ++mantissa_bits) {
        const CoarseCuts layout = build_layout(mantissa_bits);
        double kept = 0;
        for (std::size_t set = 0; set < set_count; ++set) {
            kept += kept_share(layout, set, buckets, sample);
        }
        if (kept < fewest_kept) {
            best = layout;
            fewest_kept = kept;
        }
    }
    coarse = best;
}

}  // namespace

bool build_coarse_envelope(const DecaySet* sets, std::size_t set_count,
                           const std::vector<double>& sample, CoarseCuts& coarse) {
    std::uint32_t candidates = 0;
    if (set_count == 0 || !coarse_candidates(sets, set_count, candidates)) {
        return false;
    }
    coarse = CoarseCuts{};
    coarse.candidates[0] = candidates;
    // Rejected where every set rejects, accepted where every set accepts.
    fit_coarse_cuts(1, sample, coarse, [&](std::size_t, auto&& bucket_start, DistanceCuts* out) {
        std::fill(out, out + COARSE_ENTRIES, DistanceCuts{NEVER_CUT_BELOW, NEVER_CUT_ABOVE});
        DistanceCuts cuts[COARSE_ENTRIES];
        for (std::size_t set = 0; set < set_count; ++set) {
            build_cut_buckets(sets[set].first, sets[set].second, COARSE_ENTRIES, bucket_start,
                              cuts);
            for (std::size_t bucket = 0; bucket < COARSE_ENTRIES; ++bucket) {
                out[bucket].reject_beyond =
                    std::max(out[bucket].reject_beyond, cuts[bucket].reject_beyond);
                out[bucket].accept_within =
                    std::min(out[bucket].accept_within, cuts[bucket].accept_within);
            }
        }
    });
    return true;
}

bool build_coarse_cuts(const DecaySet* sets, std::size_t set_count,
                       const std::vector<double>& sample, CoarseCuts& coarse) {
    if (set_count == 0 || set_count > 2) {
        return false;
    }
    coarse = CoarseCuts{};
    coarse.candidates[2] = DRAW_RANGE;
    for (std::size_t set = 0; set < set_count; ++set) {
        if (!coarse_candidates(sets + set, 1, coarse.candidates[set])) {
            return false;
        }
    }
    const std::size_t buckets = COARSE_ENTRIES / set_count;
    fit_coarse_cuts(
        set_count, sample, coarse, [&](std::size_t set, auto&& bucket_start, DistanceCuts* out) {
            build_cut_buckets(sets[set].first, sets[set].second, buckets, bucket_start, out);
        });
    return true;
}

}  // namespace linkgen
