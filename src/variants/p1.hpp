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
// Skip. The candidates of each direction come from rounds of the base
// model's skip sampler on the share (independent streams): row r takes part
// in R_r of them, so that an ordered pair (r, c) of base probability q is a
// candidate with probability pi = 1 - (1 - q)^R_r. R_r = max(1, ceil(kappa_r))
// where every reciprocity of r's type is >= 0 and max(2, ceil(2 kappa_r))
// otherwise, kappa_r = e^alpha_r e^(max beta) max(1, e^rho) over those
// reciprocities: a bound on the tilt of every pair of the row. A candidate
// decides its own direction alone, so that both
// directions of a pair, drawn by different rows and maybe different shares,
// stay coupled by one uniform v of the pair, computed from the seeds and the
// pair: the forward edge holds when v < d_f, the backward one when
// s <= v < s + d_b, with d = P(direction) / pi, s = d_f - P_both / (pi_f pi_b).
// Then P(forward edge) = pi_f d_f, P(both) = pi_f pi_b (d_f - s), as the law
// says; the rounds make every d and s lie in range (checked on every
// candidate).
// The cost is that of the rows' rounds of the base skip sampler (the mean of
// R_r times its own), plus two evaluations of the rule per candidate.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/acceptance_threshold.hpp"
#include "engine/draws.hpp"
#include "engine/edge_buffer.hpp"
#include "engine/lane_stream.hpp"
#include "engine/pcg32.hpp"
#include "engine/pcg_step.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/share_rows.hpp"
#include "engine/share_task.hpp"
#include "engine/threshold_bounds.hpp"
#include "scan/scan_ops.hpp"
#include "variants/p1_open_pairs.hpp"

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
    // The node tilts rounded to float, for the scan's first pass.
    std::vector<float> out_tilt_float;
    std::vector<float> in_tilt_float;
    std::vector<double> reciprocity_tilt;
    std::vector<std::uint8_t> types;
    std::int32_t type_count = 1;
    bool is_base = true;
    // The skip sampler's rounds per node's row (see above), and their most.
    std::vector<std::int32_t> row_rounds;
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

// The four states' weights of one pair and their total, a direction of
// probability 1 with its tilt taken as 1, for a pair whose directions are
// not both certain: the one evaluation that pair_law and pair_state share.
struct PairWeights {
    double none;
    double forward;
    double backward;
    double both;
    double total;
};

inline PairWeights pair_weights(double q_forward, double q_backward, double forward_tilt,
                                double backward_tilt, double reciprocity_tilt) {
    const double tilt_f = q_forward >= 1 ? 1.0 : forward_tilt;
    const double tilt_b = q_backward >= 1 ? 1.0 : backward_tilt;
    const double none = (1 - q_forward) * (1 - q_backward);
    const double forward = tilt_f * q_forward * (1 - q_backward);
    const double backward = tilt_b * q_backward * (1 - q_forward);
    const double both = ((tilt_f * tilt_b) * reciprocity_tilt) * (q_forward * q_backward);
    return PairWeights{none, forward, backward, both, ((none + forward) + backward) + both};
}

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
// coupling above, after checking that it holds, from the proposals
// pi_f and pi_b of forward_rounds and backward_rounds rounds.
bool keeps_candidate_exactly(const PairLaw& law, double q_forward, double q_backward,
                             std::int32_t forward_rounds, std::int32_t backward_rounds, double v,
                             bool forward);

// Bounds low <= pi <= high on the proposal 1 - (1 - q)^rounds, without
// its logarithm and exponential.
struct ProposalBounds {
    double low;
    double high;
};
ProposalBounds proposal_bounds(double q, std::int32_t rounds);

// keeps_candidate_exactly's decision, the same for every input, taken from
// proposal_bounds where they settle it (most candidates: each proposal
// costs a log1p and an expm1); the check of the coupling runs where they
// do not.
bool keeps_candidate(const PairLaw& law, double q_forward, double q_backward,
                     std::int32_t forward_rounds, std::int32_t backward_rounds, double v,
                     bool forward);

// Records the edges of a pair's state, forward before backward.
inline void record_state(EdgeBuffer& edges, std::int32_t lo, std::int32_t hi, State state) {
    if (state == FORWARD || state == BOTH) {
        edges.rows.push_back(static_cast<std::uint32_t>(lo));
        edges.cols.push_back(static_cast<std::uint32_t>(hi));
    }
    if (state == BACKWARD || state == BOTH) {
        edges.rows.push_back(static_cast<std::uint32_t>(hi));
        edges.cols.push_back(static_cast<std::uint32_t>(lo));
    }
}

// One share of the variant's scan over `probability(row, col)`, the base
// model's rule, as the law above writes it: per pair two outputs of one
// generator, both directions' rule and the pair's law. The reference that
// scan_share is checked against.
template <class Probability>
void plain_scan_share(const Factors& factors, const Share& share, Probability&& probability) {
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
            record_state(edges, row, col, state_of(law, k));
        }
    });
}

// quantised(q) without acceptance_threshold's call to ceil: for 0 < q < 1,
// t = q 2^24 is exact and lies in (0, 2^24), and ceil(t) is its integer
// part, plus one where that is below t.
inline double quantised_in_line(double q) {
    if (!(q > 0)) {
        return 0.0;
    }
    if (q >= 1) {
        return 1.0;
    }
    const double scaled = q * 0x1p24;
    const auto whole = static_cast<std::uint32_t>(scaled);
    const std::uint32_t threshold = whole + (static_cast<double>(whole) < scaled ? 1u : 0u);
    return static_cast<double>(threshold) * 0x1p-24;
}

// state_of(pair_law(...), k) with the law's probabilities computed only as
// far as the state needs them, by pair_law's operations in its order, and k
// compared with T(c) = ceil(c 2^48) as k < c 2^48, which is the same for an
// integer k (and k < 2^48 is exact in double).
inline State pair_state(double q_forward, double q_backward, double forward_tilt,
                        double backward_tilt, double reciprocity_tilt, std::uint64_t k) {
    if (q_forward >= 1 && q_backward >= 1) {
        return BOTH;
    }
    const PairWeights weights =
        pair_weights(q_forward, q_backward, forward_tilt, backward_tilt, reciprocity_tilt);
    const double total = weights.total;
    const auto draw = static_cast<double>(k);
    const auto below = [draw](double cumulative) {
        return !(cumulative < 1) || draw < cumulative * 0x1p48;
    };
    const double first = weights.none / total;
    if (below(first)) {
        return NONE;
    }
    const double second = first + weights.forward / total;
    if (below(second)) {
        return FORWARD;
    }
    const double third = second + weights.backward / total;
    return below(third) ? BACKWARD : BOTH;
}

// The pairs of a row whose outputs the scan takes at once: a multiple of 16.
constexpr std::int32_t PAIR_CHUNK = 1024;

// The 48-bit draw of a pair from its two outputs.
inline std::uint64_t pair_draw(std::uint32_t high, std::uint32_t low) {
    return (std::uint64_t{high} << 16) | (low >> 16);
}

// What one share's scan works in, kept per thread from share to share: the
// chunk's draws (with room for the kernels' last vector), the maps of
// 0 .. 2 PAIR_CHUNK - 1 steps of the share's stream, and the pass's inputs.
struct ChunkBuffers {
    std::uint32_t draws[2 * PAIR_CHUNK + 16];
    std::uint32_t cols[2 * PAIR_CHUNK + 16];
    std::uint64_t step_mult[2 * PAIR_CHUNK];
    std::uint64_t step_add[2 * PAIR_CHUNK];
    std::uint32_t upper_forward[PAIR_CHUNK];
    std::uint32_t upper_backward[PAIR_CHUNK];
    float reciprocity[PAIR_CHUNK];
    std::int32_t open[PAIR_CHUNK];
};

inline ChunkBuffers& thread_chunk_buffers() {
    thread_local std::unique_ptr<ChunkBuffers> buffers;
    if (!buffers) {
        buffers = std::make_unique<ChunkBuffers>();
    }
    return *buffers;
}

// One share of the variant's scan: the graph of plain_scan_share, with the
// rule evaluated only for the pairs that the model's bounds leave open, by
// `probabilities(lo, hi)`, a PairProbabilities of both directions.
// Per chunk of a row, `bounds.upper(lo, hi)` (a PairThresholds, see
// models/model_declaration.hpp) bounds every pair's thresholds; the scan's
// own kernel takes the top 24 bits of the chunk's outputs; the first pass
// (p1_open_pairs.hpp) lists the pairs those bounds leave open; the second
// decides them as plain_scan_share does, each with its two outputs made
// again from the chunk's first state. A pair left out has no edge by either.
template <class Bounds, class Probabilities>
void scan_share(const Factors& factors, const Share& share, const Bounds& bounds,
                Probabilities&& probabilities) {
    const std::int32_t n = share.n;
    EdgeBuffer& edges = share.edges;
    LaneStream stream = make_lane_stream(share.seeds.state_seed, share.seeds.stream_seed);
    const ScanOps& ops = scan_ops();
    const OpenPairs first_pass = open_pairs();
    ChunkBuffers& buffers = thread_chunk_buffers();
    buffers.step_mult[0] = 1;
    buffers.step_add[0] = 0;
    for (std::size_t j = 1; j < 2 * static_cast<std::size_t>(PAIR_CHUNK); ++j) {
        buffers.step_mult[j] = buffers.step_mult[j - 1] * PCG_MULTIPLIER;
        buffers.step_add[j] = pcg_step(buffers.step_add[j - 1], stream.inc);
    }
    const bool typed = factors.type_count != 1;
    const auto type_count = static_cast<std::size_t>(factors.type_count);
    for_each_share_row(share.start, n, share.step, share.control, [&](std::int32_t row) {
        const auto lo = static_cast<std::size_t>(row);
        const double out_lo = factors.out_tilt[lo];
        const double in_lo = factors.in_tilt[lo];
        ChunkPairs chunk;
        chunk.out_lo = factors.out_tilt_float[lo];
        chunk.in_lo = factors.in_tilt_float[lo];
        chunk.reciprocity_tilt = static_cast<float>(factors.reciprocity_tilt[0]);
        chunk.reciprocity = typed ? buffers.reciprocity : nullptr;
        chunk.upper_forward = buffers.upper_forward;
        chunk.upper_backward = buffers.upper_backward;
        // The row type's line of the reciprocity table, read by column type.
        const double* const reciprocity_line =
            factors.reciprocity_tilt.data() + (typed ? factors.types[lo] * type_count : 0);
        for (std::int32_t first = row + 1; first < n;) {
            const std::int32_t count = std::min(PAIR_CHUNK, n - first);
            const auto at = static_cast<std::size_t>(first);
            chunk.count = static_cast<std::size_t>(count);
            chunk.in_tilt = factors.in_tilt_float.data() + at;
            chunk.out_tilt = factors.out_tilt_float.data() + at;
            for (std::int32_t i = 0; i < count; ++i) {
                const PairThresholds upper = bounds.upper(row, first + i);
                buffers.upper_forward[i] = upper.forward;
                buffers.upper_backward[i] = upper.backward;
            }
            if (typed) {
                for (std::int32_t i = 0; i < count; ++i) {
                    buffers.reciprocity[i] =
                        static_cast<float>(reciprocity_line[factors.types[at + i]]);
                }
            }
            const std::uint64_t chunk_state = stream.state;
            ops.draw_and_select(stream, 2 * chunk.count, DRAW_RANGE, nullptr, 0, buffers.cols,
                                buffers.draws);
            const std::size_t opened = first_pass(chunk, buffers.draws, buffers.open);
            for (std::size_t j = 0; j < opened; ++j) {
                const std::int32_t i = buffers.open[j];
                const std::int32_t col = first + i;
                const auto hi = static_cast<std::size_t>(col);
                const PairProbabilities q = probabilities(row, col);
                const double q_forward = quantised_in_line(q.forward);
                const double q_backward = quantised_in_line(q.backward);
                if (q_forward == 0 && q_backward == 0) {
                    continue;
                }
                const std::size_t step = 2 * static_cast<std::size_t>(i);
                const std::uint64_t state =
                    buffers.step_mult[step] * chunk_state + buffers.step_add[step];
                const std::uint64_t k =
                    pair_draw(pcg_output(state), pcg_output(pcg_step(state, stream.inc)));
                record_state(
                    edges, row, col,
                    pair_state(q_forward, q_backward, out_lo * factors.in_tilt[hi],
                               factors.out_tilt[hi] * in_lo, factors.pair_reciprocity(lo, hi), k));
            }
            first += count;
        }
    });
}

// Decides the candidate row -> col, appending its edge to `edges` if kept.
template <class Probabilities>
void keep_candidate(const Factors& factors, std::uint64_t key, std::uint32_t row, std::uint32_t col,
                    Probabilities&& probabilities, EdgeBuffer& edges) {
    const bool forward = row < col;
    const std::uint32_t lo = forward ? row : col;
    const std::uint32_t hi = forward ? col : row;
    const PairProbabilities q =
        probabilities(static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
    const double q_forward = quantised(q.forward);
    const double q_backward = quantised(q.backward);
    const PairLaw law =
        pair_law(q_forward, q_backward, factors.out_tilt[lo] * factors.in_tilt[hi],
                 factors.out_tilt[hi] * factors.in_tilt[lo], factors.pair_reciprocity(lo, hi));
    if (keeps_candidate(law, q_forward, q_backward, factors.row_rounds[lo], factors.row_rounds[hi],
                        pair_uniform(key, lo, hi), forward)) {
        edges.rows.push_back(row);
        edges.cols.push_back(col);
    }
}

// One share of the variant's skip sampler: `base_share(share)` is one share
// of the base model's skip sampler, `probabilities(lo, hi)` its rule in both
// directions (a PairProbabilities).
template <class BaseShare, class Probabilities>
void skip_share(const Factors& factors, std::uint64_t key, const Share& share,
                BaseShare&& base_share, Probabilities&& probabilities) {
    const std::size_t row_count = share_row_count(share);
    std::int32_t rounds = 1;
    for (std::size_t i = 0; i < row_count; ++i) {
        rounds =
            std::max(rounds, factors.row_rounds[static_cast<std::size_t>(share_row(share, i))]);
    }
    std::vector<EdgeBuffer> found(static_cast<std::size_t>(rounds));
    std::vector<std::int32_t> round_rows;
    // From the last round down: round 0 takes every row of the share, and
    // with the share's control counts them and stops within them.
    for (std::int32_t round = rounds - 1; round >= 0; --round) {
        if (share.control != nullptr && share.control->stop.load(std::memory_order_relaxed)) {
            return;
        }
        const SeedPair seeds = round_seeds(share.seeds, round);
        EdgeBuffer& round_edges = found[static_cast<std::size_t>(round)];
        if (round == 0) {
            base_share(Share{share.start, share.n, share.step, round_edges, seeds, share.control,
                             share.rows});
            continue;
        }
        round_rows.clear();
        for (std::size_t i = 0; i < row_count; ++i) {
            const std::int32_t row = share_row(share, i);
            if (factors.row_rounds[static_cast<std::size_t>(row)] > round) {
                round_rows.push_back(row);
            }
        }
        if (!round_rows.empty()) {
            base_share(
                Share{share.start, share.n, share.step, round_edges, seeds, nullptr, &round_rows});
        }
    }
    if (share.control != nullptr && share.control->stop.load(std::memory_order_relaxed)) {
        return;
    }
    // Each round holds the share's rows in their order, the columns of a row
    // together; a row's candidates are those of every round, in column order
    // and each once.
    EdgeBuffer& edges = share.edges;
    std::vector<std::size_t> cursor(found.size(), 0);
    std::vector<std::uint32_t> cols;
    for (std::size_t i = 0; i < row_count; ++i) {
        const auto row = static_cast<std::uint32_t>(share_row(share, i));
        cols.clear();
        for (std::size_t k = 0; k < found.size(); ++k) {
            const EdgeBuffer& round = found[k];
            std::size_t& at = cursor[k];
            while (at < round.rows.size() && round.rows[at] == row) {
                cols.push_back(round.cols[at]);
                ++at;
            }
        }
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        for (const std::uint32_t col : cols) {
            keep_candidate(factors, key, row, col, probabilities, edges);
        }
    }
    for (std::size_t k = 0; k < found.size(); ++k) {
        if (cursor[k] != found[k].rows.size()) {
            throw std::logic_error("a skip round's candidates are not in the share's row order");
        }
    }
}

}  // namespace linkgen::p1
