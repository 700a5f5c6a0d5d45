/*
 * Turns propensities and reciprocities into tilts and round counts, and holds the rules that
 * settle one node pair from its law. make_factors has to come first: it rejects bad input, and the
 * round counts it derives are what make the coupling in keeps_candidate_exactly hold later. On the
 * scan path, pair_law feeds state_of, which maps a 48-bit draw to a state. On the skip path,
 * round_seeds separates the rounds, and pair_key with pair_uniform gives both directions of a pair
 * one number, which keeps_candidate compares with the law. Nothing is remembered between calls, so
 * equal arguments give equal results.
 */
#include "variants/p1.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace linkgen::p1 {

namespace {

// Propensities and reciprocities beyond this size are refused: with them
// every product of tilts the law forms stays finite.
constexpr double LARGEST_MAGNITUDE = 100.0;

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

void check_values(const char* name, const std::vector<double>& values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const double value = values[i];
        // The range test is negated so that NaN, which fails both comparisons, is refused too.
        // -inf passes because its exponential is a usable tilt of 0; +inf does not.
        if (!(value >= -LARGEST_MAGNITUDE && value <= LARGEST_MAGNITUDE) &&
            value != -std::numeric_limits<double>::infinity()) {
            fail(std::string(name) + " must hold numbers in [-100, 100] or -inf, found " +
                 std::to_string(value) + " at " + std::to_string(i));
        }
    }
}

std::vector<double> node_tilts(const char* name, const std::vector<double>& propensity,
                               std::int32_t n) {
    // A negative n counts as zero nodes and would otherwise wrap to a huge size.
    const auto count = static_cast<std::size_t>(std::max(n, 0));
    if (propensity.empty()) {
        return std::vector<double>(count, 1.0);
    }
    // A single node has no pair, so its entry may be missing and its tilt stays 1. Entries past n
    // are neither checked nor read.
    if (n > 1 && propensity.size() < count) {
        fail(std::string(name) + " has " + std::to_string(propensity.size()) +
             " entries, but n is " + std::to_string(n));
    }
    check_values(name, propensity, std::min(count, propensity.size()));
    std::vector<double> tilts(count, 1.0);
    for (std::size_t i = 0; i < std::min(count, propensity.size()); ++i) {
        tilts[i] = std::exp(propensity[i]);
    }
    return tilts;
}

// Both steps, xor with a right shift and multiplication by an odd constant, are invertible modulo
// 2^64, so distinct inputs give distinct outputs. Zero maps to zero, which is why callers blend in
// constants first.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Computes 1 - (1 - q)^rounds through logarithms, so that a tiny q is not lost in rounding 1 - q.
// For q = 0.5 and 2 rounds the result is 0.75.
double proposal(double q, std::int32_t rounds) {
    if (q >= 1) {
        return 1.0;
    }
    return -std::expm1(static_cast<double>(rounds) * std::log1p(-q));
}

std::uint64_t threshold_of(double cumulative) {
    constexpr double RANGE = 0x1p48;
    // Negated so that NaN also lands here. 2^48 lies above every 48-bit draw, so the comparison
    // with k then holds for each of them.
    if (!(cumulative < 1)) {
        return std::uint64_t{1} << 48;
    }
    // For an integer k, k < ceil(x) is the same as k < x, so rounding up changes no decision. It
    // also lifts a sum a few roundings short of 1 to the full 2^48, so a state of probability zero
    // cannot appear at the top end.
    return static_cast<std::uint64_t>(std::ceil(cumulative * RANGE));
}

}  // namespace

Factors make_factors(const Inputs& inputs, std::int32_t n) {
    Factors factors;
    factors.out_tilt = node_tilts("out_propensity", inputs.out_propensity, n);
    factors.in_tilt = node_tilts("in_propensity", inputs.in_propensity, n);
    factors.out_tilt_float.assign(factors.out_tilt.begin(), factors.out_tilt.end());
    factors.in_tilt_float.assign(factors.in_tilt.begin(), factors.in_tilt.end());
    const std::int32_t k = inputs.type_count;
    if (k < 1 || k > 256) {
        fail("the reciprocity table's type count must lie in 1 .. 256, got " + std::to_string(k));
    }
    const auto kk = static_cast<std::size_t>(k);
    if (inputs.reciprocity.size() != kk * kk) {
        fail("reciprocity has " + std::to_string(inputs.reciprocity.size()) +
             " entries, expected " + std::to_string(kk * kk));
    }
    check_values("reciprocity", inputs.reciprocity, kk * kk);
    for (std::size_t t = 0; t < kk; ++t) {
        for (std::size_t s = 0; s < t; ++s) {
            // Exact equality is enough here: NaN has been refused above, and -inf equals itself.
            if (!(inputs.reciprocity[t * kk + s] == inputs.reciprocity[s * kk + t])) {
                fail("reciprocity is a table of unordered type pairs: entry (" + std::to_string(t) +
                     ", " + std::to_string(s) + ") differs from (" + std::to_string(s) + ", " +
                     std::to_string(t) + ")");
            }
        }
    }
    if (k > 1) {
        if (n > 1 && inputs.types.size() < static_cast<std::size_t>(n)) {
            fail("the reciprocity's node types have " + std::to_string(inputs.types.size()) +
                 " entries, but n is " + std::to_string(n));
        }
        for (std::int32_t i = 0; i < n && n > 1; ++i) {
            // A type of k or more would index past the k by k table in pair_reciprocity.
            if (inputs.types[static_cast<std::size_t>(i)] >= k) {
                fail("node " + std::to_string(i) + " has type " +
                     std::to_string(inputs.types[static_cast<std::size_t>(i)]) +
                     ", beyond the reciprocity table of " + std::to_string(k) + " types");
            }
        }
        // A single node has no pair, and its type may be missing, as the
        // base models allow: it reads as type 0.
        const auto count = static_cast<std::size_t>(std::max(n, 0));
        // With one type this vector stays empty, and pair_reciprocity then returns entry 0 without
        // reading it.
        factors.types.assign(count, 0);
        std::copy_n(inputs.types.begin(), std::min(inputs.types.size(), count),
                    factors.types.begin());
    }
    factors.type_count = k;
    factors.reciprocity_tilt.resize(kk * kk);
    for (std::size_t i = 0; i < kk * kk; ++i) {
        factors.reciprocity_tilt[i] = std::exp(inputs.reciprocity[i]);
    }
    const auto is_zero = [](double value) { return value == 0; };
    // Reciprocities are judged by their tilt, so one too small to move its exponential off 1
    // counts as zero. Empty propensities pass, and entries past n are ignored.
    factors.is_base =
        std::all_of(factors.reciprocity_tilt.begin(), factors.reciprocity_tilt.end(),
                    [](double tilt) { return tilt == 1; }) &&
        std::all_of(
            inputs.out_propensity.begin(),
            inputs.out_propensity.begin() +
                std::min(inputs.out_propensity.size(), static_cast<std::size_t>(std::max(n, 0))),
            is_zero) &&
        std::all_of(
            inputs.in_propensity.begin(),
            inputs.in_propensity.begin() +
                std::min(inputs.in_propensity.size(), static_cast<std::size_t>(std::max(n, 0))),
            is_zero);
    // Row r's candidates are the ordered pairs (r, c), tilted by at most
    // kappa_r = e^alpha_r e^(max beta) max(1, e^rho) over the reciprocities
    // of r's type: R_r = max(1, ceil(kappa_r)) rounds cover them, or
    // max(2, ceil(2 kappa_r)) where one of those reciprocities is negative.
    std::vector<double> largest_reciprocity(kk, 1.0);
    std::vector<bool> any_below(kk, false);
    for (std::size_t t = 0; t < kk; ++t) {
        for (std::size_t s = 0; s < kk; ++s) {
            largest_reciprocity[t] =
                std::max(largest_reciprocity[t], factors.reciprocity_tilt[t * kk + s]);
            // Tested on the input rather than the tilt, so even a tiny negative reciprocity asks
            // for the doubled rounds.
            any_below[t] = any_below[t] || inputs.reciprocity[t * kk + s] < 0;
        }
    }
    // One maximum over all columns serves every row, so kappa may exceed what a row's own pairs
    // need but never falls below it.
    const double largest_in =
        factors.in_tilt.empty() ? 1.0
                                : *std::max_element(factors.in_tilt.begin(), factors.in_tilt.end());
    factors.row_rounds.assign(factors.out_tilt.size(), 1);
    factors.skip_rounds = 1;
    for (std::size_t r = 0; r < factors.out_tilt.size(); ++r) {
        const std::size_t t = k > 1 ? std::size_t{factors.types[r]} : 0;
        const double kappa = factors.out_tilt[r] * largest_in * largest_reciprocity[t];
        // With kappa = 1.3 a row takes 2 rounds, or 3 if its type has a negative reciprocity. For
        // small q each d is about tilt / R, so doubling keeps d_f + d_b within 1 even when the
        // overlap vanishes.
        const double rounds =
            any_below[t] ? std::max(2.0, std::ceil(2 * kappa)) : std::max(1.0, std::ceil(kappa));
        // The comparison is made in double, before the cast, because kappa can reach e^300 and
        // converting that to a 32-bit integer is undefined. MOST_SKIP_ROUNDS + 1 stands for every
        // larger count.
        factors.row_rounds[r] =
            rounds > MOST_SKIP_ROUNDS ? MOST_SKIP_ROUNDS + 1 : static_cast<std::int32_t>(rounds);
        factors.skip_rounds = std::max(factors.skip_rounds, factors.row_rounds[r]);
    }
    return factors;
}

PairLaw pair_law(double q_forward, double q_backward, double forward_tilt, double backward_tilt,
                 double reciprocity_tilt) {
    // Without this case a reciprocity tilt of 0 would make all four weights zero and the division
    // 0 / 0.
    if (q_forward >= 1 && q_backward >= 1) {
        return PairLaw{0.0, 0.0, 0.0, 1.0};
    }
    const PairWeights w =
        pair_weights(q_forward, q_backward, forward_tilt, backward_tilt, reciprocity_tilt);
    return PairLaw{w.none / w.total, w.forward / w.total, w.backward / w.total, w.both / w.total};
}

// For probabilities 0.5, 0.25, 0.125 and 0.125 the cuts lie at 0.5, 0.75 and 0.875 of 2^48, so a
// draw at 0.8 of the range gives BACKWARD. The additions must keep this order, since pair_state
// repeats them and has to round alike.
State state_of(const PairLaw& law, std::uint64_t k) {
    const double first = law.none;
    const double second = first + law.forward;
    const double third = second + law.backward;
    if (k < threshold_of(first)) {
        return NONE;
    }
    if (k < threshold_of(second)) {
        return FORWARD;
    }
    if (k < threshold_of(third)) {
        return BACKWARD;
    }
    return BOTH;
}

// Callers pass the smaller node as lo for either direction; swapped nodes would give another
// number and break the coupling.
double pair_uniform(std::uint64_t key, std::uint32_t lo, std::uint32_t hi) {
    std::uint64_t x = mix(key + 0x9E3779B97F4A7C15ULL * (std::uint64_t{lo} + 1));
    x = mix(x ^ (0xC2B2AE3D27D4EB4FULL * (std::uint64_t{hi} + 1)));
    x = mix(x + key);
    // The 53 remaining bits fit a double exactly, so the largest result is 1 - 2^-53 and never 1.
    return static_cast<double>(x >> 11) * 0x1p-53;
}

std::uint64_t pair_key(std::uint64_t seed1, std::uint64_t seed2) {
    // The sum is symmetric, so the two different constants are what keep swapped seeds from giving
    // the same key.
    return mix(mix(seed1 ^ 0x243F6A8885A308D3ULL) + mix(seed2 ^ 0x13198A2E03707344ULL));
}

SeedPair round_seeds(const SeedPair& seeds, std::int32_t round) {
    if (round == 0) {
        return seeds;
    }
    const auto r = static_cast<std::uint64_t>(round);
    // mix is one-to-one, so within a share different rounds get different state seeds and
    // different stream seeds.
    return SeedPair{mix(seeds.state_seed ^ mix(0xA4093822299F31D0ULL + r)),
                    mix(seeds.stream_seed + mix(0x082EFA98EC4E6C89ULL ^ r))};
}

bool keeps_candidate_exactly(const PairLaw& law, double q_forward, double q_backward,
                             std::int32_t forward_rounds, std::int32_t backward_rounds, double v,
                             bool forward) {
    constexpr double SLACK = 1e-12;
    const double pi_f = proposal(q_forward, forward_rounds);
    const double pi_b = proposal(q_backward, backward_rounds);
    // A zero proposal means the direction has q = 0 and probability 0, so the ratio is set to 0
    // instead of 0 / 0.
    const double d_f = pi_f > 0 ? (law.forward + law.both) / pi_f : 0.0;
    const double d_b = pi_b > 0 ? (law.backward + law.both) / pi_b : 0.0;
    const double overlap = pi_f > 0 && pi_b > 0 ? law.both / (pi_f * pi_b) : 0.0;
    // These conditions let two intervals of lengths d_f and d_b, sharing a stretch of length
    // overlap, fit into [0, 1). Written negated, the test also throws on NaN.
    if (!(d_f <= 1 + SLACK && d_b <= 1 + SLACK && overlap <= std::min(d_f, d_b) + SLACK &&
          d_f + d_b - overlap <= 1 + SLACK)) {
        throw std::logic_error("the skip rounds do not cover a pair's law (" +
                               std::to_string(forward_rounds) + " and " +
                               std::to_string(backward_rounds) + " rounds)");
    }
    if (forward) {
        return v < d_f;
    }
    // With d_f = 0.6, d_b = 0.5 and overlap = 0.3, forward holds on [0, 0.6) and backward on [0.3,
    // 0.8), so both hold on a stretch of 0.3. The max absorbs an overlap that exceeds d_f by
    // rounding.
    const double shift = std::max(0.0, d_f - overlap);
    return v >= shift && v < shift + d_b;
}

ProposalBounds proposal_bounds(double q, std::int32_t rounds) {
    if (q >= 1) {
        return {1.0, 1.0};
    }
    // With x = q / (1 - q), (1 - q)^-R = (1 + x)^R >= 1 + y, y = R x +
    // R (R - 1) x^2 / 2, so that pi >= y / (1 + y); and pi <= R q.
    const double r = static_cast<double>(rounds);
    const double x = q / (1 - q);
    // These are the first two binomial terms; the dropped ones are not negative, so the bound
    // stays on the low side. For q = 0.5 and 2 rounds, x = 1 and y = 3, giving bounds 0.75 and 1.
    const double y = r * x + (r * (r - 1) / 2) * (x * x);
    return {y / (1 + y), std::min(1.0, r * q)};
}

bool keeps_candidate(const PairLaw& law, double q_forward, double q_backward,
                     std::int32_t forward_rounds, std::int32_t backward_rounds, double v,
                     bool forward) {
    // The decision as keeps_candidate_exactly takes it, from bounds on the
    // proposals where v lies clear of every value they allow (by far more
    // than the rounding of either computation), and from the proposals
    // themselves otherwise.
    constexpr double MARGIN = 1e-9;
    const ProposalBounds f = proposal_bounds(q_forward, forward_rounds);
    // A low bound of 0 cannot be divided by, so such a pair goes to the exact rule, which handles
    // zero proposals.
    if (f.low > 0) {
        const double p_f = law.forward + law.both;
        const double d_f_low = p_f / f.high;
        // Dividing by the low bound gives the high ratio. With p_f = 0.3 and bounds 0.75 and 1,
        // d_f lies in [0.3, 0.4]: v = 0.2 is kept, 0.5 is dropped and 0.35 needs the exact rule.
        const double d_f_high = p_f / f.low;
        if (forward) {
            if (v >= d_f_high + MARGIN) {
                return false;
            }
            if (v < d_f_low - MARGIN) {
                return true;
            }
        } else if (const ProposalBounds b = proposal_bounds(q_backward, backward_rounds);
                   b.low > 0) {
            const double overlap_low = law.both / (f.high * b.high);
            const double overlap_high = law.both / (f.low * b.low);
            // The interval's earliest start pairs the smallest d_f with the largest overlap, and
            // its latest start does the reverse.
            const double shift_low = std::max(0.0, d_f_low - overlap_high);
            const double shift_high = std::max(0.0, d_f_high - overlap_low);
            const double p_b = law.backward + law.both;
            const double end_low = shift_low + p_b / b.high;
            const double end_high = shift_high + p_b / b.low;
            if (v < shift_low - MARGIN || v >= end_high + MARGIN) {
                return false;
            }
            // Here v lies inside the backward interval for every start and end the bounds allow.
            if (v >= shift_high + MARGIN && v < end_low - MARGIN) {
                return true;
            }
        }
    }
    return keeps_candidate_exactly(law, q_forward, q_backward, forward_rounds, backward_rounds, v,
                                   forward);
}

}  // namespace linkgen::p1
