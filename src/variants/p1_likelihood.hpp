#pragma once

// The log-likelihood of the p1 variant of a model over an observed graph and
// its derivatives in the new parameters, summed exactly over all unordered
// pairs on worker threads: the expected out- and in-degree of every node,
// the expected reciprocal pairs of every type pair and the variances that a
// Newton step divides by.
//
// The base model's quantised probabilities of both directions of every pair
// are kept (as single-precision numbers, which hold every multiple of 2^-24
// in [0, 1] exactly) while they fit in the memory budget, so that only the
// first pass evaluates the rule; beyond it every pass evaluates the rule.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "variants/p1.hpp"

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

struct PassResult {
    double loglik = 0;
    std::vector<double> out_expected;
    std::vector<double> in_expected;
    std::vector<double> out_variance;
    std::vector<double> in_variance;
    // By unordered type pair (t <= s at t * k + s).
    std::vector<double> reciprocal_expected;
    std::vector<double> reciprocal_variance;
};

// What one thread adds up.
struct PassSums {
    PassSums(std::size_t n, std::size_t type_pairs)
        : out_expected(n),
          in_expected(n),
          out_variance(n),
          in_variance(n),
          reciprocal_expected(type_pairs),
          reciprocal_variance(type_pairs) {}
    double loglik = 0;
    std::vector<double> out_expected;
    std::vector<double> in_expected;
    std::vector<double> out_variance;
    std::vector<double> in_variance;
    std::vector<double> reciprocal_expected;
    std::vector<double> reciprocal_variance;
};

// The bytes of pair probabilities kept between passes at most.
constexpr std::size_t PAIR_CACHE_BYTES = std::size_t{1} << 30;

// Runs each(row) for rows 0 .. n-1 on `workers` threads, handing rows out
// one at a time from the longest (row lo holds n - 1 - lo pairs); every
// thread is joined before it returns or rethrows the first failure.
template <class Each>
void for_rows_on_threads(std::int32_t n, std::int32_t workers, Each&& each) {
    std::atomic<std::int32_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&](std::int32_t worker) {
        try {
            while (true) {
                const std::int32_t row = next.fetch_add(1, std::memory_order_relaxed);
                if (row >= n) {
                    return;
                }
                each(worker, row);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
            next.store(n, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(std::max(workers - 1, 0)));
    try {
        for (std::int32_t worker = 1; worker < workers; ++worker) {
            threads.emplace_back(work, worker);
        }
    } catch (...) {
        next.store(n, std::memory_order_relaxed);
        for (std::thread& thread : threads) {
            thread.join();
        }
        throw;
    }
    work(0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Adds one pair's terms: its observed state, its law.
void add_pair(PassSums& sums, std::size_t lo, std::size_t hi, std::size_t type_pair,
              const PairLaw& law, bool forward_seen, bool backward_seen);

// The likelihood of a model's variant over one observed graph, for one
// setting of the base model's inputs: `probability(row, col)` is the base
// rule, which must outlive this.
template <class Probability>
class Likelihood {
   public:
    Likelihood(std::int32_t n, ObservedGraph observed, Probability probability,
               std::int32_t workers)
        : n_(n),
          observed_(std::move(observed)),
          probability_(std::move(probability)),
          workers_(std::max(workers, 1)) {
        const auto count = static_cast<std::size_t>(std::max(n, 0));
        const std::size_t pairs = count * (count > 0 ? count - 1 : 0) / 2;
        if (pairs * 2 * sizeof(float) <= PAIR_CACHE_BYTES) {
            row_begin_.resize(count + 1);
            for (std::size_t lo = 0; lo < count; ++lo) {
                row_begin_[lo + 1] = row_begin_[lo] + (count - 1 - lo);
            }
            cache_.resize(2 * pairs);
            for_rows_on_threads(n_, workers_, [&](std::int32_t, std::int32_t row) {
                float* out = cache_.data() + 2 * row_begin_[static_cast<std::size_t>(row)];
                for (std::int32_t col = row + 1; col < n_; ++col) {
                    *out++ = static_cast<float>(quantised(probability_(row, col)));
                    *out++ = static_cast<float>(quantised(probability_(col, row)));
                }
            });
        }
    }

    std::int32_t n() const { return n_; }

    PassResult evaluate(const Factors& factors) const {
        const auto count = static_cast<std::size_t>(std::max(n_, 0));
        const auto k = static_cast<std::size_t>(factors.type_count);
        std::vector<PassSums> sums;
        sums.reserve(static_cast<std::size_t>(workers_));
        for (std::int32_t worker = 0; worker < workers_; ++worker) {
            sums.emplace_back(count, k * k);
        }
        for_rows_on_threads(n_, workers_, [&](std::int32_t worker, std::int32_t row) {
            pass_row(sums[static_cast<std::size_t>(worker)], factors, row);
        });
        PassResult result;
        PassSums& total = sums[0];
        for (std::size_t w = 1; w < sums.size(); ++w) {
            total.loglik += sums[w].loglik;
            add_into(total.out_expected, sums[w].out_expected);
            add_into(total.in_expected, sums[w].in_expected);
            add_into(total.out_variance, sums[w].out_variance);
            add_into(total.in_variance, sums[w].in_variance);
            add_into(total.reciprocal_expected, sums[w].reciprocal_expected);
            add_into(total.reciprocal_variance, sums[w].reciprocal_variance);
        }
        result.loglik = total.loglik;
        result.out_expected = std::move(total.out_expected);
        result.in_expected = std::move(total.in_expected);
        result.out_variance = std::move(total.out_variance);
        result.in_variance = std::move(total.in_variance);
        result.reciprocal_expected = std::move(total.reciprocal_expected);
        result.reciprocal_variance = std::move(total.reciprocal_variance);
        return result;
    }

   private:
    static void add_into(std::vector<double>& into, const std::vector<double>& from) {
        for (std::size_t i = 0; i < into.size(); ++i) {
            into[i] += from[i];
        }
    }

    void pass_row(PassSums& sums, const Factors& factors, std::int32_t row) const {
        const auto lo = static_cast<std::size_t>(row);
        const std::size_t k = static_cast<std::size_t>(factors.type_count);
        const std::uint32_t* out_next = observed_.out_nodes.data() + observed_.out_begin[lo];
        const std::uint32_t* out_end = observed_.out_nodes.data() + observed_.out_begin[lo + 1];
        const std::uint32_t* in_next = observed_.in_nodes.data() + observed_.in_begin[lo];
        const std::uint32_t* in_end = observed_.in_nodes.data() + observed_.in_begin[lo + 1];
        out_next = std::upper_bound(out_next, out_end, static_cast<std::uint32_t>(row));
        in_next = std::upper_bound(in_next, in_end, static_cast<std::uint32_t>(row));
        const double out_lo = factors.out_tilt[lo];
        const double in_lo = factors.in_tilt[lo];
        const float* cached = cache_.empty() ? nullptr : cache_.data() + 2 * row_begin_[lo];
        for (std::int32_t col = row + 1; col < n_; ++col) {
            const auto hi = static_cast<std::size_t>(col);
            double q_forward;
            double q_backward;
            if (cached != nullptr) {
                q_forward = cached[0];
                q_backward = cached[1];
                cached += 2;
            } else {
                q_forward = quantised(probability_(row, col));
                q_backward = quantised(probability_(col, row));
            }
            const bool forward_seen = out_next != out_end && *out_next == hi;
            out_next += forward_seen ? 1 : 0;
            const bool backward_seen = in_next != in_end && *in_next == hi;
            in_next += backward_seen ? 1 : 0;
            if (q_forward == 0 && q_backward == 0 && !forward_seen && !backward_seen) {
                continue;
            }
            const PairLaw law =
                pair_law(q_forward, q_backward, out_lo * factors.in_tilt[hi],
                         factors.out_tilt[hi] * in_lo, factors.pair_reciprocity(lo, hi));
            std::size_t type_pair = 0;
            if (k > 1) {
                const std::size_t t = factors.types[lo];
                const std::size_t s = factors.types[hi];
                type_pair = std::min(t, s) * k + std::max(t, s);
            }
            add_pair(sums, lo, hi, type_pair, law, forward_seen, backward_seen);
        }
    }

    std::int32_t n_;
    ObservedGraph observed_;
    Probability probability_;
    std::int32_t workers_;
    std::vector<std::size_t> row_begin_;
    std::vector<float> cache_;
};

}  // namespace linkgen::p1
