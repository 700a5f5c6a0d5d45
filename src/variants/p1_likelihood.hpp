#pragma once

// The log-likelihood of the p1 variant of a model over an observed graph and
// its derivatives, summed exactly over all unordered pairs on worker threads:
// the expected out- and in-degree of every node and the expected reciprocal
// pairs of every type pair (the likelihood equations set them equal to the
// observed ones), blocks of the information (their covariance), its products
// with given directions (what a conjugate-gradient Newton step needs), and
// the derivatives in the base model's own parameters.
//
// The base model's quantised probabilities of both directions of every pair
// are kept (as single-precision numbers, which hold every multiple of 2^-24
// in [0, 1] exactly) while they fit in the memory the caller allows, so that
// only the first pass evaluates the rule; beyond it every pass evaluates the
// rule, once per pair where the rule proves symmetric on the first pass. A
// rule that declares itself symmetric (rule(r, c) == rule(c, r) bit for
// bit, for every pair) is evaluated and kept once per pair throughout.
//
// Every pass splits the rows among a fixed number of slots (row lo in slot
// lo mod slots), each summed alone in row order and the slots added in order,
// so that the sums do not depend on the number of threads or on which thread
// ran what.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/task_runner.hpp"
#include "variants/p1.hpp"
#include "variants/p1_pass.hpp"

namespace linkgen::p1 {

// The observed graph as the passes read it: per node its out- and
// in-neighbours, each list sorted and without repeats.
struct ObservedGraph {
    std::vector<std::int64_t> out_begin;
    std::vector<std::uint32_t> out_nodes;
    std::vector<std::int64_t> in_begin;
    std::vector<std::uint32_t> in_nodes;
};

// From edges rows[i] -> cols[i], all below n, without self-loops (checked);
// repeated edges count once.
ObservedGraph observed_graph(std::int32_t n, const std::vector<std::uint32_t>& rows,
                             const std::vector<std::uint32_t>& cols);

// What one pass returns (see p1_pass.hpp for the layouts).
struct PassSums {
    std::vector<double> expected;  // width
    std::vector<double> blocks;  // 3 n + k^2
    std::vector<double> products;  // directions * width
};

// The derivatives of the log-likelihood in the base model's parameters
// phi_j, from the rule at phi + h_j e_j: each pair's log-odds moves by
// (q(phi + h_j e_j) - q(phi)) / (h_j q~ (1 - q~)) per unit of phi_j, q~ its
// quantised probability, where the rule's q lies on the slope of the
// acceptance staircase (2^-25 < q < 1 - 2^-25, as the base fits take it),
// and not at all elsewhere.
struct BaseSums {
    std::vector<double> gradient;  // p: observed minus expected
    std::vector<double> information;  // p * p, row-major
    std::vector<double> coupling;  // p * width: information between phi_j and the parameters
};

// Where a shifted rule may differ from the base rule: on the ordered pairs
// (r, c) with types[r] == row_type and types[c] == col_type, -1 standing for
// any type. A parameter of one entry of a type table reaches only its pairs;
// outside them the shifted rule is the base rule, bit for bit, and its
// slope is 0 without evaluating it.
struct RuleScope {
    std::int32_t row_type = -1;
    std::int32_t col_type = -1;
};

// The log-odds slopes of a pair's direction in the base parameters: where a
// rule's q lies on the acceptance staircase's slope.
inline bool on_slope(double q) {
    const double shifted = q + 0x1p-25;
    return q > 0 && shifted > 0x1p-24 && shifted < 1.0;
}

// The type pair t <= s of the reciprocity table.
inline std::size_t type_pair_of(const Factors& factors, std::size_t lo, std::size_t hi) {
    if (factors.type_count == 1) {
        return 0;
    }
    const auto k = static_cast<std::size_t>(factors.type_count);
    const std::size_t t = factors.types[lo];
    const std::size_t s = factors.types[hi];
    return std::min(t, s) * k + std::max(t, s);
}

// The likelihood of a model's variant over one observed graph, for one
// setting of the base model's inputs: rules[0](row, col) is the base rule;
// rules[j] for j >= 1, the rule at a shifted setting, is read by base_sums
// only. rules[j].symmetric says that rule j gives both directions of every
// pair the same value, bit for bit. Each rule must outlive this.
template <class Rule>
class Likelihood {
   public:
    // `scopes` (one per shifted rule, or none: every rule may differ
    // anywhere) with the node types they read (n of them where any scope
    // names a type).
    Likelihood(std::int32_t n, ObservedGraph observed, std::vector<Rule> rules,
               std::int32_t workers, std::size_t cache_bytes, std::vector<RuleScope> scopes = {},
               std::vector<std::uint8_t> scope_types = {})
        : n_(n),
          observed_(std::move(observed)),
          rules_(std::move(rules)),
          workers_(std::max(workers, 1)),
          row_pass_(row_pass()),
          scopes_(std::move(scopes)),
          scope_types_(std::move(scope_types)) {
        if (rules_.empty()) {
            throw std::invalid_argument("the likelihood needs the base model's rule");
        }
        check_scopes();
        symmetric_ = rules_[0].symmetric;
        const auto count = static_cast<std::size_t>(std::max(n, 0));
        row_begin_.assign(count + 1, 0);
        for (std::size_t lo = 0; lo < count; ++lo) {
            row_begin_[lo + 1] = row_begin_[lo] + (count - 1 - lo);
        }
        const std::size_t pairs = row_begin_[count];
        slots_ = static_cast<std::int32_t>(
            std::min<std::size_t>(SLOTS, std::max<std::size_t>(count, 1)));
        const std::size_t directions = symmetric_ ? 1 : 2;
        if (pairs > 0 && pairs <= cache_bytes / (directions * sizeof(float))) {
            // Left unset here and written by the workers, each its own rows,
            // so that no thread zero-fills what the rows then overwrite.
            cache_.reset(new float[directions * pairs]);
            for_each_task(n_, workers_, [&](std::int64_t task, int) {
                const auto row = static_cast<std::int32_t>(task);
                const auto lo = static_cast<std::size_t>(row);
                float* forward = cache_.get() + directions * row_begin_[lo];
                float* backward = forward + (count - 1 - lo);
                for (std::int32_t col = row + 1; col < n_; ++col) {
                    *forward++ = static_cast<float>(quantised(rules_[0](row, col)));
                    if (!symmetric_) {
                        *backward++ = static_cast<float>(quantised(rules_[0](col, row)));
                    }
                }
            });
        }
    }

    std::int32_t n() const { return n_; }
    bool cached() const { return cache_ != nullptr; }

    // The expected statistics (with_expected), the blocks of the information
    // (with_blocks) and its product with each of the `count` directions
    // (count * width numbers); the sums not asked for are left empty.
    PassSums sums(const Factors& factors, const std::vector<double>& directions, std::size_t count,
                  bool with_expected, bool with_blocks) {
        const auto n = static_cast<std::size_t>(std::max(n_, 0));
        const auto k = static_cast<std::size_t>(factors.type_count);
        const std::size_t width = 2 * n + k * k;
        if (directions.size() != count * width) {
            throw std::invalid_argument("the directions hold " + std::to_string(directions.size()) +
                                        " numbers, expected " + std::to_string(count * width));
        }
        PassInputs inputs;
        inputs.n = n_;
        inputs.out_tilt = factors.out_tilt.data();
        inputs.in_tilt = factors.in_tilt.data();
        inputs.reciprocity_tilt = factors.reciprocity_tilt.data();
        inputs.types = factors.types.empty() ? nullptr : factors.types.data();
        inputs.type_count = factors.type_count;
        inputs.expected = with_expected;
        inputs.blocks = with_blocks;
        inputs.directions = count;
        inputs.width = width;
        inputs.direction = directions.data();
        const std::size_t expected_size = with_expected ? width : 0;
        const std::size_t blocks_size = with_blocks ? 3 * n + k * k : 0;
        const std::size_t products_size = count * width;
        const std::size_t slot_size = expected_size + blocks_size + products_size;
        const std::size_t stride = slot_stride(slot_size);
        const auto slots = static_cast<std::size_t>(slots_);
        slot_sums_.resize(slots * stride);
        std::atomic<bool> asymmetric{false};
        for_each_task(slots_, workers_, [&](std::int64_t task, int) {
            double* base = slot_sums_.data() + static_cast<std::size_t>(task) * stride;
            std::fill(base, base + slot_size, 0.0);
            const PassSlot slot{base, base + expected_size, base + expected_size + blocks_size};
            std::vector<float> forward_row;
            std::vector<float> backward_row;
            bool seen_asymmetric = false;
            for (auto row = static_cast<std::int32_t>(task); row < n_;
                 row += static_cast<std::int32_t>(slots)) {
                const auto lo = static_cast<std::size_t>(row);
                const std::size_t length = n - 1 - lo;
                const float* forward;
                const float* backward;
                if (cached()) {
                    forward = cache_.get() + (symmetric_ ? 1 : 2) * row_begin_[lo];
                    backward = symmetric_ ? forward : forward + length;
                } else {
                    forward_row.resize(length);
                    backward_row.resize(length);
                    for (std::size_t i = 0; i < length; ++i) {
                        const auto col = static_cast<std::int32_t>(lo + 1 + i);
                        forward_row[i] = static_cast<float>(quantised(rules_[0](row, col)));
                    }
                    if (symmetric_) {
                        backward_row = forward_row;
                    } else {
                        for (std::size_t i = 0; i < length; ++i) {
                            const auto col = static_cast<std::int32_t>(lo + 1 + i);
                            backward_row[i] = static_cast<float>(quantised(rules_[0](col, row)));
                            seen_asymmetric = seen_asymmetric || backward_row[i] != forward_row[i];
                        }
                    }
                    forward = forward_row.data();
                    backward = backward_row.data();
                }
                row_pass_(inputs, row, forward, backward, slot);
            }
            if (seen_asymmetric) {
                asymmetric.store(true, std::memory_order_relaxed);
            }
        });
        if (!cached() && !symmetric_ && !asymmetric.load()) {
            symmetric_ = true;
        }
        PassSums result;
        result.expected.resize(expected_size);
        result.blocks.resize(blocks_size);
        result.products.resize(products_size);
        add_slots(slot_size, stride, [&](std::size_t i, double value) {
            if (i < expected_size) {
                result.expected[i] = value;
            } else if (i < expected_size + blocks_size) {
                result.blocks[i - expected_size] = value;
            } else {
                result.products[i - expected_size - blocks_size] = value;
            }
        });
        return result;
    }

    // The log-likelihood of the observed graph: the sum over all unordered
    // pairs of the log-probability of its observed state.
    double loglik(const Factors& factors) {
        const auto slots = static_cast<std::size_t>(slots_);
        slot_sums_.assign(slots, 0.0);
        for_each_task(slots_, workers_, [&](std::int64_t task, int) {
            double total = 0.0;
            for (auto row = static_cast<std::int32_t>(task); row < n_;
                 row += static_cast<std::int32_t>(slots)) {
                total += row_loglik(factors, row);
            }
            slot_sums_[static_cast<std::size_t>(task)] = total;
        });
        double total = 0.0;
        for (std::size_t s = 0; s < slots; ++s) {
            total += slot_sums_[s];
        }
        return total;
    }

    // The derivatives in the base parameters of rules[1 ..], rules[j] being
    // the base rule with parameter j - 1 moved by steps[j - 1].
    BaseSums base_sums(const Factors& factors, const std::vector<double>& steps) {
        const std::size_t p = rules_.size() - 1;
        if (steps.size() != p) {
            throw std::invalid_argument("base_sums takes one step per shifted rule");
        }
        const auto n = static_cast<std::size_t>(std::max(n_, 0));
        const auto k = static_cast<std::size_t>(factors.type_count);
        const std::size_t width = 2 * n + k * k;
        const std::size_t slot_size = p + p * p + p * width;
        const std::size_t stride = slot_stride(slot_size);
        const auto slots = static_cast<std::size_t>(slots_);
        slot_sums_.resize(slots * stride);
        for_each_task(slots_, workers_, [&](std::int64_t task, int) {
            double* base = slot_sums_.data() + static_cast<std::size_t>(task) * stride;
            std::fill(base, base + slot_size, 0.0);
            for (auto row = static_cast<std::int32_t>(task); row < n_;
                 row += static_cast<std::int32_t>(slots)) {
                row_base_sums(factors, steps, row, base, base + p, base + p + p * p, width);
            }
        });
        BaseSums result;
        result.gradient.resize(p);
        result.information.resize(p * p);
        result.coupling.resize(p * width);
        add_slots(slot_size, stride, [&](std::size_t i, double value) {
            if (i < p) {
                result.gradient[i] = value;
            } else if (i < p + p * p) {
                result.information[i - p] = value;
            } else {
                result.coupling[i - p - p * p] = value;
            }
        });
        return result;
    }

   private:
    // The slots are the tasks of a pass, of equal work: 60 divides evenly
    // among 2, 3, 4, 5, 6, 10, 12, 15, 20 or 30 workers.
    static constexpr std::size_t SLOTS = 60;

    // The distance between the starts of two slots of `size` numbers: whole
    // cache lines and one more, so that no two slots, each written pair after
    // pair by its own thread, ever share a line.
    static std::size_t slot_stride(std::size_t size) {
        constexpr std::size_t LINE = 64 / sizeof(double);
        return (size + LINE - 1) / LINE * LINE + LINE;
    }

    // Adds the slots' sums of `size` numbers each, `stride` apart, in slot
    // order, on the workers.
    template <class Put>
    void add_slots(std::size_t size, std::size_t stride, Put&& put) {
        const auto slots = static_cast<std::size_t>(slots_);
        constexpr std::size_t PIECE = 1 << 14;
        const auto pieces = static_cast<std::int64_t>((size + PIECE - 1) / PIECE);
        for_each_task(pieces, workers_, [&](std::int64_t piece, int) {
            const std::size_t begin = static_cast<std::size_t>(piece) * PIECE;
            const std::size_t end = std::min(size, begin + PIECE);
            for (std::size_t i = begin; i < end; ++i) {
                double total = slot_sums_[i];
                for (std::size_t s = 1; s < slots; ++s) {
                    total += slot_sums_[s * stride + i];
                }
                put(i, total);
            }
        });
    }

    // The two quantised probabilities of the pair {row, col}, row < col.
    std::pair<double, double> pair_probabilities(std::int32_t row, std::int32_t col) const {
        if (cached()) {
            const auto lo = static_cast<std::size_t>(row);
            const std::size_t length = static_cast<std::size_t>(n_) - 1 - lo;
            const auto i = static_cast<std::size_t>(col - row - 1);
            if (symmetric_) {
                const float q = cache_[row_begin_[lo] + i];
                return {q, q};
            }
            const float* forward = cache_.get() + 2 * row_begin_[lo];
            return {forward[i], forward[length + i]};
        }
        const double q_forward = quantised(rules_[0](row, col));
        return {q_forward, symmetric_ ? q_forward : quantised(rules_[0](col, row))};
    }

    // Walks the pairs {row, col}, col > row, with their observed states.
    template <class Each>
    void observed_row(std::int32_t row, Each&& each) const {
        const auto lo = static_cast<std::size_t>(row);
        const std::uint32_t* out_next = observed_.out_nodes.data() + observed_.out_begin[lo];
        const std::uint32_t* out_end = observed_.out_nodes.data() + observed_.out_begin[lo + 1];
        const std::uint32_t* in_next = observed_.in_nodes.data() + observed_.in_begin[lo];
        const std::uint32_t* in_end = observed_.in_nodes.data() + observed_.in_begin[lo + 1];
        out_next = std::upper_bound(out_next, out_end, static_cast<std::uint32_t>(row));
        in_next = std::upper_bound(in_next, in_end, static_cast<std::uint32_t>(row));
        for (std::int32_t col = row + 1; col < n_; ++col) {
            const auto hi = static_cast<std::uint32_t>(col);
            const bool forward_seen = out_next != out_end && *out_next == hi;
            out_next += forward_seen ? 1 : 0;
            const bool backward_seen = in_next != in_end && *in_next == hi;
            in_next += backward_seen ? 1 : 0;
            each(col, forward_seen, backward_seen);
        }
    }

    double row_loglik(const Factors& factors, std::int32_t row) const {
        const auto lo = static_cast<std::size_t>(row);
        double total = 0.0;
        observed_row(row, [&](std::int32_t col, bool forward_seen, bool backward_seen) {
            const auto hi = static_cast<std::size_t>(col);
            const auto [q_forward, q_backward] = pair_probabilities(row, col);
            if (q_forward == 0 && q_backward == 0 && !forward_seen && !backward_seen) {
                return;
            }
            const PairLaw law = pair_law(
                q_forward, q_backward, factors.out_tilt[lo] * factors.in_tilt[hi],
                factors.out_tilt[hi] * factors.in_tilt[lo], factors.pair_reciprocity(lo, hi));
            const double seen = forward_seen ? (backward_seen ? law.both : law.forward)
                                             : (backward_seen ? law.backward : law.none);
            total += seen > 0 ? std::log(seen) : -std::numeric_limits<double>::infinity();
        });
        return total;
    }

    void row_base_sums(const Factors& factors, const std::vector<double>& steps, std::int32_t row,
                       double* gradient, double* information, double* coupling,
                       std::size_t width) const {
        const std::size_t p = steps.size();
        const auto n = static_cast<std::size_t>(n_);
        const auto lo = static_cast<std::size_t>(row);
        std::vector<std::size_t> moved;
        std::vector<double> slope_forward(p);
        std::vector<double> slope_backward(p);
        observed_row(row, [&](std::int32_t col, bool forward_seen, bool backward_seen) {
            const auto hi = static_cast<std::size_t>(col);
            const auto [q_forward, q_backward] = pair_probabilities(row, col);
            const double rule_forward = rules_[0](row, col);
            const double rule_backward = rules_[0].symmetric ? rule_forward : rules_[0](col, row);
            const bool forward_slope = on_slope(rule_forward) && q_forward < 1;
            const bool backward_slope = on_slope(rule_backward) && q_backward < 1;
            if (!forward_slope && !backward_slope) {
                return;
            }
            moved.clear();
            for (std::size_t j = 0; j < p; ++j) {
                const Rule& shifted = rules_[j + 1];
                const bool forward_reached = forward_slope && in_scope(j, row, col);
                const bool backward_reached = backward_slope && in_scope(j, col, row);
                double f = 0.0;
                double b = 0.0;
                double shifted_forward = 0.0;
                if (forward_reached) {
                    shifted_forward = shifted(row, col);
                    f = (shifted_forward - rule_forward) / (steps[j] * q_forward * (1 - q_forward));
                }
                if (backward_reached) {
                    const double shifted_backward =
                        forward_reached && shifted.symmetric ? shifted_forward : shifted(col, row);
                    b = (shifted_backward - rule_backward) /
                        (steps[j] * q_backward * (1 - q_backward));
                }
                if (f != 0 || b != 0) {
                    moved.push_back(j);
                    slope_forward[j] = f;
                    slope_backward[j] = b;
                }
            }
            if (moved.empty()) {
                return;
            }
            const PairLaw law = pair_law(
                q_forward, q_backward, factors.out_tilt[lo] * factors.in_tilt[hi],
                factors.out_tilt[hi] * factors.in_tilt[lo], factors.pair_reciprocity(lo, hi));
            const double pf = law.forward + law.both;
            const double pb = law.backward + law.both;
            const double pm = law.both;
            const double ff = pf * (1 - pf);
            const double bb = pb * (1 - pb);
            const double fb = pm - pf * pb;
            const double fm = pm * (1 - pf);
            const double bm = pm * (1 - pb);
            const std::size_t type_pair = type_pair_of(factors, lo, hi);
            for (const std::size_t j : moved) {
                const double f = slope_forward[j];
                const double b = slope_backward[j];
                gradient[j] +=
                    ((forward_seen ? f : 0.0) + (backward_seen ? b : 0.0)) - (pf * f + pb * b);
                const double y_f = ff * f + fb * b;
                const double y_b = fb * f + bb * b;
                for (const std::size_t i : moved) {
                    information[i * p + j] += slope_forward[i] * y_f + slope_backward[i] * y_b;
                }
                double* row_coupling = coupling + j * width;
                row_coupling[lo] += y_f;
                row_coupling[n + hi] += y_f;
                row_coupling[hi] += y_b;
                row_coupling[n + lo] += y_b;
                row_coupling[2 * n + type_pair] += fm * f + bm * b;
            }
        });
    }

    void check_scopes() const {
        if (!scopes_.empty() && scopes_.size() + 1 != rules_.size()) {
            throw std::invalid_argument("the likelihood takes one scope per shifted rule, or none");
        }
        const bool typed = std::any_of(scopes_.begin(), scopes_.end(), [](const RuleScope& scope) {
            return scope.row_type >= 0 || scope.col_type >= 0;
        });
        if (typed && scope_types_.size() != static_cast<std::size_t>(std::max(n_, 0))) {
            throw std::invalid_argument("the scopes' node types must hold one type per node");
        }
    }

    // Whether shifted rule j may differ from the base rule on row -> col.
    bool in_scope(std::size_t j, std::int32_t row, std::int32_t col) const {
        if (scopes_.empty()) {
            return true;
        }
        const RuleScope& scope = scopes_[j];
        return (scope.row_type < 0 ||
                scope_types_[static_cast<std::size_t>(row)] == scope.row_type) &&
               (scope.col_type < 0 ||
                scope_types_[static_cast<std::size_t>(col)] == scope.col_type);
    }

    std::int32_t n_;
    ObservedGraph observed_;
    std::vector<Rule> rules_;
    std::int32_t workers_;
    RowPass row_pass_;
    std::vector<RuleScope> scopes_;
    std::vector<std::uint8_t> scope_types_;
    std::int32_t slots_ = 1;
    // Both directions of every pair have the same quantised probability: as
    // the base rule declares, or as the first uncached pass found.
    bool symmetric_ = false;
    std::vector<std::size_t> row_begin_;
    std::unique_ptr<float[]> cache_;
    std::vector<double> slot_sums_;
};

}  // namespace linkgen::p1
