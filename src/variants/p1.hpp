#pragma once

// The p1 variant of every model: its base model's rule as an offset, an
// out-propensity alpha_r and an in-propensity beta_c per node and a
// reciprocity rho (one number, or one per unordered type pair).
//
// Law. Each unordered pair {lo, hi} (lo < hi) is one draw among four states:
// no edge, lo -> hi only ("forward"), hi -> lo only ("backward"), both. With
// q_f, q_b the base model's quantised acceptance probabilities of the two
// directions (acceptance_threshold(q) 2^-24, the values the scan uses),
// t_f = e^(alpha_lo + beta_hi), t_b = e^(alpha_hi + beta_lo) and
// e^rho that of the pair's types, the states have the weights
//     none (1 - q_f)(1 - q_b)   forward t_f q_f (1 - q_b)
//     backward t_b q_b (1 - q_f)   both t_f t_b e^rho q_f q_b,
// that is 1, e^theta_f, e^theta_b, e^(theta_f + theta_b + rho) with
// theta = alpha + beta + logit(q), times (1 - q_f)(1 - q_b). A direction of
// probability 1 is always present and one of probability 0 never: its tilt
// cancels (is taken as 1). With every new parameter zero the weights are
// the base model's independent pair law, each a multiple of 2^-48 computed
// exactly; and the samplers then run the base model's own sampler, so the
// graph is the base model's, bit for bit.
//
// Scan. Share i owns the rows i, i + shares, ... as the base scan does; row
// lo decides every pair {lo, hi} with hi > lo, in order of hi, with one
// 48-bit draw k (the 32 bits of one PCG32 output, then the top 16 of the
// next): none when k < T(P_none), forward when k < T(P_none + P_forward),
// backward when k < T(P_none + P_forward + P_backward), both otherwise, with
// T(c) = ceil(c 2^48). The edges of a row come pair after pair, forward
// before backward. At zero tilts the thresholds are exact, so the law is the
// base model's exactly.
//
// Skip. The candidates of each direction come from R rounds of the base
// model's skip sampler on the share (independent streams), so that an
// ordered pair of base probability q is a candidate with probability
// pi = 1 - (1 - q)^R; R = max(1, ceil(kappa)) for rho >= 0 and
// max(2, ceil(2 kappa)) when any rho < 0, kappa the largest tilt times
// max(1, e^rho). A candidate decides its own direction alone, so that both
// directions of a pair, drawn by different rows and maybe different shares,
// stay coupled by one uniform v of the pair, computed from the seeds and the
// pair: the forward edge holds when v < d_f, the backward one when
// s <= v < s + d_b, with d = P(direction) / pi, s = d_f - P_both / (pi_f pi_b).
// Then P(forward edge) = pi_f d_f, P(both) = pi_f pi_b (d_f - s), as the law
// says; R makes every d and s lie in range (checked on every candidate).
// The cost is R times the base skip sampler's, plus two evaluations of the
// rule per candidate.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/acceptance_threshold.hpp"
#include "engine/edge_buffer.hpp"
#include "engine/pcg32.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/share_rows.hpp"
#include "engine/share_task.hpp"

namespace linkgen::p1 {

// The variant's own inputs: empty propensities are zeros; `reciprocity`
// holds type_count^2 numbers, symmetric, looked up by the nodes' `types`
// (which may be empty when type_count is 1).
struct Inputs {
    std::vector<double> out_propensity;
    std::vector<double> in_propensity;
    std::vector<double> reciprocity;
    std::vector<std::uint8_t> types;
    std::int32_t type_count = 1;
};

// What the samplers and the likelihood read: the tilts e^alpha, e^beta per
// node, e^rho per type pair, and the number of skip rounds.
struct Factors {
    std::vector<double> out_tilt;
    std::vector<double> in_tilt;
    std::vector<double> reciprocity_tilt;
    std::vector<std::uint8_t> types;
    std::int32_t type_count = 1;
    bool is_base = true;
    std::int32_t skip_rounds = 1;

    double pair_reciprocity(std::size_t lo, std::size_t hi) const {
        if (type_count == 1) {
            return reciprocity_tilt[0];
        }
        return reciprocity_tilt[std::size_t{types[lo]} * static_cast<std::size_t>(type_count) +
                                types[hi]];
    }
};

// Checks the inputs for n nodes (std::invalid_argument naming the input) and
// makes the factors.
Factors make_factors(const Inputs& inputs, std::int32_t n);

// Most rounds the skip sampler takes before it refuses.
constexpr std::int32_t MOST_SKIP_ROUNDS = 256;

// The four states' probabilities of one pair.
struct PairLaw {
    double none;
    double forward;
    double backward;
    double both;
};

PairLaw pair_law(double q_forward, double q_backward, double forward_tilt, double backward_tilt,
                 double reciprocity_tilt);

inline double quantised(double q) { return acceptance_threshold(q) * 0x1p-24; }

// The states, as the scan numbers them.
enum State : std::uint32_t { NONE = 0, FORWARD = 1, BACKWARD = 2, BOTH = 3 };

// The state of a pair for its 48-bit draw k.
State state_of(const PairLaw& law, std::uint64_t k);

// The uniform in [0, 1) of the pair {lo, hi} under `key`: 53 bits of a
// strong mix of the key and both nodes.
double pair_uniform(std::uint64_t key, std::uint32_t lo, std::uint32_t hi);

// The key of a call's pair uniforms, from its two seeds.
std::uint64_t pair_key(std::uint64_t seed1, std::uint64_t seed2);

// The seeds of round `round` of a share's skip candidates (round 0 keeps the
// share's own).
SeedPair round_seeds(const SeedPair& seeds, std::int32_t round);

// Whether a candidate lo -> hi (forward) or hi -> lo keeps its edge: the
// coupling above, after checking that it holds.
bool keeps_candidate(const PairLaw& law, double q_forward, double q_backward, std::int32_t rounds,
                     double v, bool forward);

// One share of the variant's scan over `probability(row, col)`, the base
// model's rule.
template <class Probability>
void scan_share(const Factors& factors, const Share& share, Probability&& probability) {
    const std::int32_t n = share.n;
    EdgeBuffer& edges = share.edges;
    Pcg32 stream(share.seeds.state_seed, share.seeds.stream_seed);
    for_each_share_row(share.start, n, share.step, share.control, [&](std::int32_t row) {
        const auto lo = static_cast<std::size_t>(row);
        const double out_lo = factors.out_tilt[lo];
        const double in_lo = factors.in_tilt[lo];
        for (std::int32_t col = row + 1; col < n; ++col) {
            const auto hi = static_cast<std::size_t>(col);
            const std::uint64_t high = stream.next_u32();
            const std::uint64_t k = (high << 16) | (stream.next_u32() >> 16);
            const double q_forward = quantised(probability(row, col));
            const double q_backward = quantised(probability(col, row));
            if (q_forward == 0 && q_backward == 0) {
                continue;
            }
            const PairLaw law =
                pair_law(q_forward, q_backward, out_lo * factors.in_tilt[hi],
                         factors.out_tilt[hi] * in_lo, factors.pair_reciprocity(lo, hi));
            const State state = state_of(law, k);
            if (state == FORWARD || state == BOTH) {
                edges.rows.push_back(static_cast<std::uint32_t>(row));
                edges.cols.push_back(static_cast<std::uint32_t>(col));
            }
            if (state == BACKWARD || state == BOTH) {
                edges.rows.push_back(static_cast<std::uint32_t>(col));
                edges.cols.push_back(static_cast<std::uint32_t>(row));
            }
        }
    });
}

// Sorts the candidates of all rounds by row, then column, without repeats.
std::vector<std::uint64_t> merged_candidates(std::vector<EdgeBuffer>& rounds);

// One share of the variant's skip sampler: `base_share(share)` is one share
// of the base model's skip sampler, `probability(row, col)` its rule.
template <class BaseShare, class Probability>
void skip_share(const Factors& factors, std::uint64_t key, const Share& share,
                BaseShare&& base_share, Probability&& probability) {
    const std::int32_t rounds = factors.skip_rounds;
    std::vector<EdgeBuffer> found(static_cast<std::size_t>(rounds));
    for (std::int32_t round = 0; round < rounds; ++round) {
        if (share.control != nullptr && share.control->stop.load(std::memory_order_relaxed)) {
            return;
        }
        const SeedPair seeds = round_seeds(share.seeds, round);
        // The last round counts the share's rows and stops within them.
        base_share(Share{share.start, share.n, share.step, found[static_cast<std::size_t>(round)],
                         seeds, round + 1 == rounds ? share.control : nullptr});
    }
    if (share.control != nullptr && share.control->stop.load(std::memory_order_relaxed)) {
        return;
    }
    const std::vector<std::uint64_t> candidates = merged_candidates(found);
    EdgeBuffer& edges = share.edges;
    for (const std::uint64_t candidate : candidates) {
        const auto row = static_cast<std::uint32_t>(candidate >> 32);
        const auto col = static_cast<std::uint32_t>(candidate);
        const bool forward = row < col;
        const std::uint32_t lo = forward ? row : col;
        const std::uint32_t hi = forward ? col : row;
        const auto l = static_cast<std::int32_t>(lo);
        const auto h = static_cast<std::int32_t>(hi);
        const double q_forward = quantised(probability(l, h));
        const double q_backward = quantised(probability(h, l));
        const PairLaw law =
            pair_law(q_forward, q_backward, factors.out_tilt[lo] * factors.in_tilt[hi],
                     factors.out_tilt[hi] * factors.in_tilt[lo], factors.pair_reciprocity(lo, hi));
        if (keeps_candidate(law, q_forward, q_backward, rounds, pair_uniform(key, lo, hi),
                            forward)) {
            edges.rows.push_back(row);
            edges.cols.push_back(col);
        }
    }
}

}  // namespace linkgen::p1
