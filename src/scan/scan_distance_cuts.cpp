#include "scan/scan_distance_cuts.hpp"

#include <algorithm>
#include <cmath>

namespace linkgen {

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
void build_distance_cuts(double amplitude, double rate, int bucket_bits, DistanceCuts* cuts) {
    const int width_bits = DRAW_BITS - bucket_bits;
    build_cut_buckets(
        amplitude, rate, std::size_t{1} << bucket_bits,
        [&](std::size_t bucket) { return static_cast<std::uint32_t>(bucket << width_bits); }, cuts);
}


}  // namespace linkgen
