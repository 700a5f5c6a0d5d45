#include "models/fast_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "engine/huge_pages.hpp"

namespace linkgen {

// A draw is u = k 2^-24 with k an integer in 0 .. 2^24 - 1, exact in double.
// Multiplying by 2^24 is exact and preserves order (for subnormal q too, and
// no finite q overflows below 1), so q > u  <=>  q 2^24 > k  <=>  k < q 2^24
// <=>  k < ceil(q 2^24), the last step because k is an integer. For
// 0 < q < 1, ceil(q 2^24) lies in 1 .. 2^24. For q >= 1 (infinity included)
// every k qualifies, K = 2^24; for q <= 0 none does, and a NaN q compares
// false with every draw: K = 0.
std::uint32_t acceptance_threshold(double q) {
    if (!(q > 0)) {
        return 0;
    }
    if (q >= 1) {
        return DRAW_RANGE;
    }
    return static_cast<std::uint32_t>(std::ceil(q * 0x1p24));
}

namespace {

// A set connects no pair when p = exp(t) * a can never exceed a draw: with a
// <= 0 (exp is never negative, so p <= 0 or NaN), a NaN amplitude, or a NaN
// rate (t and so p are NaN).
bool never_connects(double amplitude, double rate) {
    return !(amplitude > 0) || std::isnan(rate);
}

// Above this amplitude the vector bound's products could overflow; such sets
// are left to the rule as written.
constexpr double LARGEST_BOUNDED_AMPLITUDE = 1024.0;

}  // namespace

DecayParams decay_params(double amplitude, double rate) {
    if (never_connects(amplitude, rate)) {
        // Rejected by the bound whenever it looks at them, which is right.
        return DecayParams{0.0, 0.0};
    }
    if (!(amplitude <= LARGEST_BOUNDED_AMPLITUDE)) {
        return DecayParams{std::nan(""), -rate};
    }
    return DecayParams{amplitude, -rate};
}

// With rate b >= 0 the exponent t = d (-b) is <= 0 or NaN for every distance
// d >= 0 (or NaN). Taking the library's exp to be within 2^-51 of e^t
// relatively, exp(t) <= 1 + 2^-51, so p = round(exp(t) a) <= a (1 + 2^-51)
// (1 + 2^-53) < a (1 + 2^-49) for a > 0, or p is NaN; and a_up =
// round(a (1 + 2^-48)) >= a (1 + 2^-48)(1 - 2^-53) > a (1 + 2^-49). So a draw
// u >= a_up has p < u or p NaN: no edge. By acceptance_threshold, u >= a_up
// is exactly k >= K(a_up). Equal depths in the three-way rule give p =
// round(round(exp(t) a1a2) 0.5), bounded the same way with a = a1a2 0.5.
std::uint32_t candidate_threshold(double amplitude, double rate) {
    if (never_connects(amplitude, rate)) {
        return 0;
    }
    if (rate >= 0) {
        return acceptance_threshold(amplitude * (1.0 + 0x1p-48));
    }
    return DRAW_RANGE;
}

int cut_bucket_bits(std::int32_t n, std::size_t sets) {
    // About n / 4 buckets: a table costs two logarithms per bucket to build,
    // against some n pairs per row that it speeds up; at most 4096, and at
    // most 2^20 entries (8 MiB) for all the call's sets together. Below 16
    // buckets the table would decide too little: one bucket, which decides
    // nothing but the sets that never connect.
    constexpr int MOST_BITS = 12;
    constexpr int FEWEST_BITS = 4;
    constexpr std::size_t MOST_ENTRIES = std::size_t{1} << 20;
    int bits = 0;
    while (bits < MOST_BITS && (std::int64_t{4} << (bits + 1)) <= n &&
           (std::max<std::size_t>(sets, 1) << (bits + 1)) <= MOST_ENTRIES) {
        ++bits;
    }
    return bits < FEWEST_BITS ? 0 : bits;
}

namespace {

constexpr float NEVER_CUT_ABOVE = std::numeric_limits<float>::infinity();
constexpr float NEVER_CUT_BELOW = -std::numeric_limits<float>::infinity();

}  // namespace

// For a pair at squared distance s (computed as the rule computes it), the
// rule takes d = sqrt(s) rounded, t = d * (-b) rounded, and p = exp(t) * a
// rounded (for equal depths in the three-way rule, with a = a1a2 * 0.5 and
// one more exact halving). With the library's exp within 2^-51 of e^t and
// each rounding within 2^-53, p = a e^t (1 + e), |e| < 2^-50, as long as
// nothing leaves the normal range: here 0 < a <= 1024, b > 0 finite, and
// only draws u >= 2^-24 are compared, so p near u is normal.
// A bucket holds the draws from u_lo to u_hi. The logarithms below are
// computed within 2^-47 of ln(a / u) (|ln(a / u)| < 24: the quotient's
// rounding and log's own error of one unit in the last place).
//
// Reject beyond R = round(D * D), D = round((L + 2^-28) / b), L = ln(a / u_lo):
// s > R gives s > D^2 (1 - 2^-53), d >= D (1 - 2^-52), and
// -t >= b D (1 - 2^-51) >= (L + 2^-28 - 2^-47)(1 - 2^-50) > L + 2^-29
// (since L > -2^-47 for every bucket below the candidate threshold, and
// L < 24). So p <= a e^-L e^(-2^-29) (1 + 2^-50) < u_lo <= u: no edge.
//
// Accept within A = round(D * D), D = round((H - 2^-28) / b), H = ln(a / u_hi)
// > 2^-27: s < A gives d <= D (1 + 2^-52) and
// -t <= b D (1 + 2^-51) <= (H - 2^-28 + 2^-47)(1 + 2^-50) < H - 2^-29.
// So p >= a e^-H e^(2^-29) (1 - 2^-50) > u_hi >= u: an edge.
//
// The bounds are stored as floats rounded outwards (reject up, accept down),
// which only narrows what they decide; a bound that is not finite decides
// nothing. An infinite s (t = -inf, p = 0) is rejected by any finite R,
// rightly; a NaN s fails both comparisons and stays open, as do draws
// 0 .. u_hi of the first bucket for rejection (u_lo = 0 proves nothing).
// Draws at or above the candidate threshold are rejected at any distance
// (see candidate_threshold).
namespace {

// Whether the cuts of (amplitude, rate) can decide pairs by distance.
bool cuts_bounded(double amplitude, double rate) {
    return amplitude > 0 && amplitude <= LARGEST_BOUNDED_AMPLITUDE && rate > 0 &&
           rate < std::numeric_limits<double>::infinity();
}

// The cuts of `count` buckets of draws, bucket j holding the draws from
// bucket_start(j) to bucket_start(j + 1) - 1.
template <class BucketStart>
void build_cut_buckets(double amplitude, double rate, std::size_t count,
                       BucketStart&& bucket_start, DistanceCuts* cuts) {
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

}  // namespace

void build_distance_cuts(double amplitude, double rate, int bucket_bits, DistanceCuts* cuts) {
    const int width_bits = DRAW_BITS - bucket_bits;
    build_cut_buckets(
        amplitude, rate, std::size_t{1} << bucket_bits,
        [&](std::size_t bucket) { return static_cast<std::uint32_t>(bucket << width_bits); },
        cuts);
}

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
        const double dx = a[0] - b[0];
        const double dy = a[1] - b[1];
        const double dz = a[2] - b[2];
        const double squares = (dx * dx + dy * dy) + dz * dz;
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
        const auto within = std::upper_bound(sample.begin(), sample.end(),
                                             static_cast<double>(cut.reject_beyond));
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
void fit_coarse_cuts(std::size_t set_count, const std::vector<double>& sample,
                     CoarseCuts& coarse, CutsOf&& cuts_of) {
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
    fit_coarse_cuts(set_count, sample, coarse,
                    [&](std::size_t set, auto&& bucket_start, DistanceCuts* out) {
                        build_cut_buckets(sets[set].first, sets[set].second, buckets,
                                          bucket_start, out);
                    });
    return true;
}

// The float copies: each coordinate less the centre c of its axis (the
// midpoint of its range), rounded to float. With M the largest |x - c| over
// all nodes and axes (all finite, M <= 2^60), each rounded coordinate is
// within 2^-23.9 M of x - c, so the float difference of two of them is
// within 2^-21.9 M of the exact difference dx (|dx| <= 2M), its square
// within 2^-19.9 M^2 of dx^2, and the float sum of the three squares (three
// roundings of 2^-24, on a sum below 12.1 M^2) within 2^-17.5 M^2 of the
// exact sum of squares, which the rule's own sum matches to 2^-49 M^2;
// subnormal squares add below 2^-147. So |s_float - s_rule| < 2^-16 M^2 +
// 2^-120, the margin the coarse bounds are widened by.
void separate_coordinates(const std::vector<Point3>& xyz, std::int32_t n,
                          SeparateCoordinates& coordinates, DistanceRow& row) {
    if (n > LARGEST_SEPARATED_N) {
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    coordinates.exact.resize(3 * size);
    double lowest[3] = {INFINITY, INFINITY, INFINITY};
    double highest[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool finite = true;
    for (std::size_t node = 0; node < size; ++node) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const double value = xyz[node][axis];
            coordinates.exact[axis * size + node] = value;
            finite = finite && std::isfinite(value);
            lowest[axis] = std::min(lowest[axis], value);
            highest[axis] = std::max(highest[axis], value);
        }
    }
    row.xs = coordinates.exact.data();
    row.ys = row.xs + size;
    row.zs = row.ys + size;
    if (!finite) {
        return;
    }
    double centre[3];
    double largest = 0;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        centre[axis] = lowest[axis] * 0.5 + highest[axis] * 0.5;
        largest = std::max({largest, std::abs(lowest[axis] - centre[axis]),
                            std::abs(highest[axis] - centre[axis])});
    }
    if (!(largest <= 0x1p60)) {
        return;
    }
    coordinates.rounded.resize(3 * size);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        for (std::size_t node = 0; node < size; ++node) {
            coordinates.rounded[axis * size + node] =
                static_cast<float>(coordinates.exact[axis * size + node] - centre[axis]);
        }
    }
    row.fxs = coordinates.rounded.data();
    row.fys = row.fxs + size;
    row.fzs = row.fys + size;
    row.coarse_margin = 0x1p-16 * largest * largest + 0x1p-120;
}

std::vector<float> rounded_depths(const std::vector<double>& depths, std::int32_t n) {
    std::vector<float> rounded;
    if (n <= 1 || n > LARGEST_SEPARATED_N) {
        return rounded;
    }
    rounded.resize(static_cast<std::size_t>(n));
    for (std::size_t node = 0; node < rounded.size(); ++node) {
        const double depth = depths[node];
        constexpr double LARGEST = std::numeric_limits<float>::max();
        rounded[node] = depth > LARGEST    ? std::numeric_limits<float>::infinity()
                        : depth < -LARGEST ? -std::numeric_limits<float>::infinity()
                                           : static_cast<float>(depth);
    }
    return rounded;
}

const std::uint32_t* find_column_table(const TypeColumnTables& tables, std::uint8_t type) {
    const std::vector<std::uint32_t>& table = tables.by_type[type];
    return table.empty() ? nullptr : table.data();
}

const std::uint32_t* build_column_table(TypeColumnTables& tables, std::uint8_t type,
                                        const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                        const TypeValues& by_column_type) {
    constexpr std::size_t BUDGET = std::size_t{1} << 24;
    const auto size = static_cast<std::size_t>(n);
    if (tables.entries + size > BUDGET) {
        for (std::vector<std::uint32_t>& other : tables.by_type) {
            other = std::vector<std::uint32_t>();
        }
        tables.entries = 0;
    }
    std::vector<std::uint32_t>& table = tables.by_type[type];
    table.resize(size);
    for (std::size_t col = 0; col < size; ++col) {
        table[col] = by_column_type[mtypes[col]];
    }
    tables.entries += size;
    return table.data();
}

namespace {

// Room for `more` entries: at least half as much again, or what the forecast
// expects, allocated on huge pages (see reserve_on_huge_pages).
void make_room(NodeIndices& indices, std::size_t more, std::size_t expected) {
    if (indices.capacity() - indices.size() >= more) {
        return;
    }
    const std::size_t grown = indices.capacity() + indices.capacity() / 2;
    reserve_on_huge_pages(indices,
                          std::max({grown, indices.size() + more, expected, std::size_t{1} << 12}));
}

// The stretch of a buffer faulted in ahead of its end at a time: one huge
// page, so that little more memory is held than is used.
constexpr std::size_t PREFAULT_ENTRIES = (std::size_t{1} << 21) / sizeof(std::uint32_t);

// Faults in the storage for `more` entries past the end of indices, and a
// stretch beyond, unless that is done already.
void prefault_ahead(const NodeIndices& indices, std::size_t more, PrefaultMark& mark) {
    if (indices.data() != mark.data) {
        // New storage: what it holds was faulted in as it was copied.
        mark.data = indices.data();
        mark.end = indices.size();
    }
    const std::size_t needed = indices.size() + more;
    if (needed <= mark.end) {
        return;
    }
    const std::size_t end = std::min(indices.capacity(), needed + PREFAULT_ENTRIES);
    prefault_pages(const_cast<std::uint32_t*>(indices.data()) + mark.end,
                   (end - mark.end) * sizeof(std::uint32_t));
    mark.end = end;
}

}  // namespace

EdgeForecast start_forecast(std::int32_t start, std::int32_t n, std::int32_t step,
                            const NodeIndices& rows) {
    EdgeForecast forecast;
    if (start < n && step > 0) {
        forecast.share_rows = static_cast<std::size_t>((n - 1 - start) / step) + 1;
    }
    forecast.initial_edges = rows.size();
    return forecast;
}

void append_row(NodeIndices& rows, NodeIndices& cols, std::int32_t row,
                const std::uint32_t* row_cols, std::size_t count, EdgeForecast& forecast) {
    if (row != forecast.current_row) {
        forecast.current_row = row;
        forecast.edges_before_row = rows.size();
    }
    std::size_t expected = 0;
    const std::size_t finished_rows = forecast.rows_begun != 0 ? forecast.rows_begun - 1 : 0;
    if (finished_rows != 0 && rows.capacity() - rows.size() < count) {
        // The finished rows scaled to the share, with a tenth to spare. The
        // current row is left out: a part of it would stand for a whole row,
        // and the first row's first chunk for the whole share.
        const double per_row =
            static_cast<double>(forecast.edges_before_row - forecast.initial_edges) /
            static_cast<double>(finished_rows);
        const double share_edges = per_row * static_cast<double>(forecast.share_rows);
        expected = forecast.initial_edges + static_cast<std::size_t>(share_edges * 1.1);
    }
    make_room(rows, count, expected);
    make_room(cols, count, expected);
    prefault_ahead(rows, count, forecast.rows_mark);
    prefault_ahead(cols, count, forecast.cols_mark);
    rows.insert(rows.end(), count, static_cast<std::uint32_t>(row));
    cols.insert(cols.end(), row_cols, row_cols + count);
}

void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first,
                           std::size_t count, std::uint32_t* out) {
    const TypeValues& by_type = *thresholds.by_type;
    const std::uint8_t* types = thresholds.types + first;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = by_type[types[i]];
    }
}

}  // namespace linkgen
