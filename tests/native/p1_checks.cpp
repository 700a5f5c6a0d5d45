// The p1 variant's scan, which evaluates the rule only where the model's
// pair bounds leave a pair open, against its plain form, which evaluates it
// for every pair: random cases of every model on their hard inputs (NaN,
// infinities, subnormals, negative rates, ragged tables), with propensities
// of every size (-inf among them), reciprocity tables by type pair, and
// every share layout. And the bounds on their own: at random squared
// distances and at the edges of their buckets, no bound may lie below the
// threshold of the rule.
#include "p1_checks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "check_support.hpp"
#include "engine/acceptance_threshold.hpp"
#include "engine/distance_rule.hpp"
#include "engine/threshold_bounds.hpp"
#include "model_cases.hpp"
#include "scan/scan_ops.hpp"
#include "variants/p1_tasks.hpp"

namespace {

using linkgen::SimdPath;
using model_cases::INF;
using model_cases::Random;

struct Case {
    std::string label;
    std::int32_t n;
    std::int32_t start;
    std::int32_t step;
    linkgen::SeedPair seeds;
    linkgen::ShareTask reference;
    linkgen::ShareTask fast;
};

std::uint64_t share_pairs(const Case& c) {
    if (c.n <= 1 || c.start >= c.n) {
        return 0;
    }
    std::uint64_t pairs = 0;
    for (std::int64_t row = c.start; row < c.n; row += c.step) {
        pairs += static_cast<std::uint64_t>(c.n - 1 - row);
    }
    return pairs;
}

std::int32_t random_n(Random& random) {
    switch (random() % 10) {
    case 0: return static_cast<std::int32_t>(random() % 40);
    case 1: return static_cast<std::int32_t>(1000 + random() % 7000);
    default: return static_cast<std::int32_t>(200 + random() % 2200);
    }
}

// A propensity: mostly normal of a case's spread, now and then -inf or one
// of the largest allowed.
double random_propensity(Random& random, double spread) {
    switch (random() % 40) {
    case 0:
    case 1: return -INF;
    case 2: return random() % 2 == 0 ? 100.0 : -100.0;
    default: return std::normal_distribution<double>(0.0, spread)(random);
    }
}

// The variant's inputs for n nodes: propensities (or none, taken as 0) and
// a symmetric reciprocity table over 1 .. 4 node types.
linkgen::p1::Inputs random_variant(Random& random, std::int32_t n) {
    linkgen::p1::Inputs inputs;
    const double spreads[] = {0.3, 1.0, 3.0};
    const double spread = spreads[random() % 3];
    const auto count = static_cast<std::size_t>(std::max(n, 0));
    if (random() % 5 != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            inputs.out_propensity.push_back(random_propensity(random, spread));
        }
    }
    if (random() % 5 != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            inputs.in_propensity.push_back(random_propensity(random, spread));
        }
    }
    const auto k = static_cast<std::size_t>(1 + random() % 4);
    inputs.type_count = static_cast<std::int32_t>(k);
    inputs.reciprocity.assign(k * k, 0.0);
    for (std::size_t t = 0; t < k; ++t) {
        for (std::size_t s = t; s < k; ++s) {
            double value = std::normal_distribution<double>(0.5, 2.0)(random);
            if (random() % 10 == 0) {
                value = random() % 2 == 0 ? -INF : 100.0;
            }
            inputs.reciprocity[t * k + s] = value;
            inputs.reciprocity[s * k + t] = value;
        }
    }
    if (k > 1) {
        inputs.types = model_cases::random_types(random, n, static_cast<int>(k));
    }
    return inputs;
}

// One share of a random model and variant: the plain scan, and the fast one
// with the bounds a call of that n makes.
Case make_case(Random& random) {
    Case c;
    c.n = random_n(random);
    c.step = static_cast<std::int32_t>(1 + random() % 4);
    c.start = static_cast<std::int32_t>(random() % static_cast<unsigned>(c.step));
    c.seeds.state_seed = random();
    c.seeds.stream_seed = random();
    const bool odd = random() % 2 == 0;
    model_cases::with_model(random() % model_cases::MODEL_COUNT, [&](auto tag) {
        using Model = typename decltype(tag)::Model;
        const auto inputs = std::make_shared<const typename Model::Inputs>(
            model_cases::Cases<Model>::hard(random, c.n, odd));
        auto factors = std::make_shared<linkgen::p1::Factors>(
            linkgen::p1::make_factors(random_variant(random, c.n), c.n));
        // The base model's own scan is checked elsewhere.
        factors->is_base = false;
        c.label = model_cases::label<Model>(*inputs);
        const linkgen::ShareTask reference = linkgen::p1::plain_scan_task<Model>(*inputs, *factors);
        const linkgen::ShareTask fast = linkgen::p1::scan_task<Model>(*inputs, *factors, c.n);
        c.reference = [inputs, factors, reference](const linkgen::Share& share) {
            reference(share);
        };
        c.fast = [inputs, factors, fast](const linkgen::Share& share) { fast(share); };
    });
    return c;
}

using check_support::parallel_for;
using check_support::sample_digest;

// Every bucket edge of random rules, the squared distance at it and the one
// just below, and random squared distances: the bound must be at least the
// threshold of distance_decay there. Returns the distances checked.
std::uint64_t check_decay_bounds(std::uint64_t seed, std::size_t rules_wanted,
                                 std::string& failure) {
    Random random(seed);
    std::uint64_t checked = 0;
    for (std::size_t trial = 0; trial < rules_wanted && failure.empty(); ++trial) {
        std::vector<linkgen::BlockParams> rules(1 + random() % 3);
        for (linkgen::BlockParams& rule : rules) {
            rule = model_cases::random_block(random, random() % 3 == 0);
            if (random() % 4 == 0) {
                rule.second = std::exp(std::uniform_real_distribution<double>(-14.0, 2.0)(random));
            }
        }
        const linkgen::DecayThresholdBounds bounds(rules);
        const auto check = [&](double squared) {
            const std::size_t bucket = bounds.bucket(squared);
            for (std::size_t r = 0; r < rules.size() && failure.empty(); ++r) {
                const double q =
                    linkgen::distance_decay(rules[r].first, rules[r].second, std::sqrt(squared));
                ++checked;
                if (bounds.upper(r, bucket) < linkgen::acceptance_threshold(q)) {
                    char message[200];
                    std::snprintf(message, sizeof(message),
                                  "decay bound %u below threshold %u: a=%a b=%a squared=%a",
                                  bounds.upper(r, bucket), linkgen::acceptance_threshold(q),
                                  rules[r].first, rules[r].second, squared);
                    failure = message;
                }
            }
        };
        // The rules' reach, and where their buckets begin (the bound's
        // nearest ends): each found as the first squared distance of a bucket.
        const double reach = 40.0 / std::max(1e-9, std::fabs(rules[0].second));
        for (int i = 0; i < 2000 && failure.empty(); ++i) {
            const double squared =
                std::pow(std::uniform_real_distribution<double>(0.0, 1.0)(random), 4) * reach *
                reach;
            check(squared);
            check(std::nextafter(squared, INF));
        }
        // Bucket edges: the squared distances whose 16 bits below the sign
        // bit end, from 2^-40 to beyond the reach.
        const auto bits_of = [](double value) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof(bits));
            return bits;
        };
        const std::uint64_t last = bits_of(reach * reach * 4) >> 48;
        for (std::uint64_t key = bits_of(0x1p-40) >> 48; key <= last && failure.empty(); ++key) {
            const std::uint64_t bits = key << 48;
            double edge = 0;
            std::memcpy(&edge, &bits, sizeof(edge));
            check(edge);
            check(std::nextafter(edge, 0.0));
        }
        check(0.0);
        check(INF);
        check(std::numeric_limits<double>::quiet_NaN());
    }
    return checked;
}

// The second pass's own arithmetic against the law's, where they are
// hardest: quantised_in_line against quantised on and next to the draw
// grid, and pair_state against state_of(pair_law(...)) for draws at, just
// below and just above each of the law's three thresholds. Returns the
// values checked.
std::uint64_t check_pair_arithmetic(std::uint64_t seed, std::size_t laws_wanted,
                                    std::string& failure) {
    Random random(seed);
    std::uint64_t checked = 0;
    const auto probability = [&random]() {
        switch (random() % 4) {
        case 0: return model_cases::special_probability(random);
        case 1: return static_cast<double>(random() % (1u << 24)) * 0x1p-24;
        default: return std::uniform_real_distribution<double>(0.0, 0.2)(random);
        }
    };
    for (std::size_t trial = 0; trial < laws_wanted && failure.empty(); ++trial) {
        const double q = probability();
        for (const double value : {q, std::nextafter(q, INF), std::nextafter(q, -INF)}) {
            ++checked;
            if (linkgen::p1::quantised_in_line(value) != linkgen::p1::quantised(value)) {
                char message[160];
                std::snprintf(message, sizeof(message), "quantised_in_line(%a) = %a, not %a", value,
                              linkgen::p1::quantised_in_line(value), linkgen::p1::quantised(value));
                failure = message;
            }
        }
        const double q_forward = linkgen::p1::quantised(probability());
        const double q_backward = linkgen::p1::quantised(probability());
        const double tilts[] = {std::exp(std::normal_distribution<double>(0.0, 2.0)(random)),
                                std::exp(std::normal_distribution<double>(0.0, 2.0)(random)),
                                std::exp(std::normal_distribution<double>(0.0, 2.0)(random))};
        const double forward_tilt = random() % 8 == 0 ? 0.0 : tilts[0];
        const linkgen::p1::PairLaw law =
            linkgen::p1::pair_law(q_forward, q_backward, forward_tilt, tilts[1], tilts[2]);
        double cumulative = 0;
        for (const double part : {law.none, law.forward, law.backward}) {
            cumulative += part;
            const double edge = std::ceil(cumulative * 0x1p48);
            for (const double offset : {-1.0, 0.0, 1.0}) {
                const double at = std::min(std::max(edge + offset, 0.0), 0x1p48 - 1);
                const auto k = static_cast<std::uint64_t>(at);
                ++checked;
                if (linkgen::p1::pair_state(q_forward, q_backward, forward_tilt, tilts[1], tilts[2],
                                            k) != linkgen::p1::state_of(law, k)) {
                    char message[200];
                    std::snprintf(message, sizeof(message),
                                  "pair_state differs from state_of at q=%a, %a, k=%llu", q_forward,
                                  q_backward, static_cast<unsigned long long>(k));
                    failure = message;
                }
            }
        }
    }
    return checked;
}

// The skip sampler's keep decision from bounds on the proposals against
// the one from the proposals themselves: random laws on hard inputs
// (probabilities 0 and 1, on the grid, near 1; tilts of 0 and of every
// size; reciprocities below and above 1), rounds of each direction as the
// sampler chooses them for a row (its own tilt, or more), and pair uniforms
// anywhere and a few ulps around each edge of the coupling. The exact
// decision also checks the coupling, which the rounds must make hold.
std::uint64_t check_keep_decisions(std::uint64_t seed, std::size_t laws_wanted,
                                   std::string& failure) {
    using linkgen::p1::keeps_candidate;
    using linkgen::p1::keeps_candidate_exactly;
    Random random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uint64_t checked = 0;
    const auto probability = [&]() {
        switch (random() % 6) {
        case 0: return model_cases::special_probability(random);
        case 1: return static_cast<double>(random() % (1u << 24)) * 0x1p-24;
        case 2: return 1 - std::ldexp(unit(random), -static_cast<int>(random() % 24));
        case 3: return std::ldexp(unit(random), -static_cast<int>(random() % 24));
        default: return std::uniform_real_distribution<double>(0.0, 0.3)(random);
        }
    };
    const auto tilt = [&]() {
        return random() % 10 == 0 ? 0.0
                                  : std::exp(std::uniform_real_distribution<double>(-6, 3)(random));
    };
    const auto rounds_for = [&](double direction_tilt, double reciprocity_tilt) {
        const double kappa = direction_tilt * std::max(1.0, reciprocity_tilt) *
                             (random() % 2 == 0 ? 1.0 : std::exp(2 * unit(random)));
        const double rounds = reciprocity_tilt < 1 ? std::max(2.0, std::ceil(2 * kappa))
                                                   : std::max(1.0, std::ceil(kappa));
        return static_cast<std::int32_t>(std::min(rounds, 256.0));
    };
    const auto proposal = [](double q, std::int32_t rounds) {
        return q >= 1 ? 1.0 : -std::expm1(static_cast<double>(rounds) * std::log1p(-q));
    };
    for (std::size_t trial = 0; trial < laws_wanted && failure.empty(); ++trial) {
        const double q_forward = linkgen::p1::quantised(probability());
        const double q_backward = linkgen::p1::quantised(probability());
        const double forward_tilt = tilt();
        const double backward_tilt = tilt();
        const double reciprocity_tilt =
            random() % 10 == 0 ? 0.0
                               : std::exp(std::uniform_real_distribution<double>(-4, 3)(random));
        if (forward_tilt * std::max(1.0, reciprocity_tilt) > 120 ||
            backward_tilt * std::max(1.0, reciprocity_tilt) > 120) {
            continue;
        }
        const std::int32_t forward_rounds = rounds_for(forward_tilt, reciprocity_tilt);
        const std::int32_t backward_rounds = rounds_for(backward_tilt, reciprocity_tilt);
        const linkgen::p1::PairLaw law = linkgen::p1::pair_law(q_forward, q_backward, forward_tilt,
                                                               backward_tilt, reciprocity_tilt);
        const double pi_f = proposal(q_forward, forward_rounds);
        const double pi_b = proposal(q_backward, backward_rounds);
        std::vector<double> uniforms{unit(random), unit(random), 0.0};
        if (pi_f > 0 && pi_b > 0) {
            const double d_f = (law.forward + law.both) / pi_f;
            const double shift = std::max(0.0, d_f - law.both / (pi_f * pi_b));
            for (const double edge : {d_f, shift, shift + (law.backward + law.both) / pi_b}) {
                double at = edge;
                for (int step = 0; step < 3; ++step) {
                    at = std::nextafter(at, -INF);
                }
                for (int step = 0; step < 7; ++step, at = std::nextafter(at, INF)) {
                    if (at >= 0 && at < 1) {
                        uniforms.push_back(at);
                    }
                }
            }
        }
        for (const double v : uniforms) {
            for (const bool forward : {true, false}) {
                ++checked;
                bool exact = false;
                try {
                    exact = keeps_candidate_exactly(law, q_forward, q_backward, forward_rounds,
                                                    backward_rounds, v, forward);
                } catch (const std::logic_error& error) {
                    failure = error.what();
                }
                if (failure.empty() && keeps_candidate(law, q_forward, q_backward, forward_rounds,
                                                       backward_rounds, v, forward) != exact) {
                    char message[240];
                    std::snprintf(message, sizeof(message),
                                  "keeps_candidate differs from keeps_candidate_exactly at q=%a, "
                                  "%a, rounds %d, %d, v=%a, %s",
                                  q_forward, q_backward, forward_rounds, backward_rounds, v,
                                  forward ? "forward" : "backward");
                    failure = message;
                }
                if (!failure.empty()) {
                    return checked;
                }
            }
        }
    }
    return checked;
}

}  // namespace

P1Summary run_p1_checks(std::uint64_t pair_budget, int threads) {
    P1Summary summary;
    std::vector<SimdPath> paths;
    for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
        if (linkgen::simd_path_supported(path)) {
            paths.push_back(path);
        }
    }
    Random random(20270102);
    std::vector<Case> cases;
    std::uint64_t planned = 0;
    while (planned < pair_budget) {
        cases.push_back(make_case(random));
        planned += share_pairs(cases.back()) * paths.size();
    }
    std::vector<std::uint64_t> expected(cases.size());
    parallel_for(cases.size(), threads,
                 [&](std::size_t i) { expected[i] = sample_digest(cases[i].reference, cases[i]); });
    std::mutex report;
    for (SimdPath path : paths) {
        linkgen::force_simd_path(path);
        std::atomic<int> mismatches{0};
        std::atomic<std::uint64_t> pairs{0};
        parallel_for(cases.size(), threads, [&](std::size_t i) {
            const Case& c = cases[i];
            pairs += share_pairs(c);
            if (sample_digest(c.fast, c) != expected[i]) {
                ++mismatches;
                std::lock_guard<std::mutex> lock(report);
                std::printf("FAILED: p1 scan of %s on path %s, n=%d start=%d step=%d\n",
                            c.label.c_str(), linkgen::simd_path_name(path), c.n, c.start, c.step);
            }
        });
        summary.pairs += pairs;
        summary.failed += mismatches;
        summary.passed += static_cast<int>(cases.size()) - mismatches;
        std::printf("p1 scan on %s: %zu cases, %llu pairs\n", linkgen::simd_path_name(path),
                    cases.size(), static_cast<unsigned long long>(pairs.load()));
    }
    linkgen::clear_forced_simd_path();
    // One directed check: passed when it leaves its failure empty, its count
    // printed either way.
    const auto directed = [&summary](const char* what, auto&& check) {
        std::string failure;
        const std::uint64_t count = check(failure);
        if (failure.empty()) {
            ++summary.passed;
        } else {
            ++summary.failed;
            std::printf("FAILED: %s\n", failure.c_str());
        }
        std::printf("%s: %llu checked\n", what, static_cast<unsigned long long>(count));
        return count;
    };
    summary.bound_checks = directed("p1 pair bounds, squared distances", [](std::string& failure) {
        return check_decay_bounds(17, 300, failure);
    });
    directed("p1 second pass arithmetic, values",
             [](std::string& failure) { return check_pair_arithmetic(19, 200000, failure); });
    directed("p1 skip keep decisions",
             [](std::string& failure) { return check_keep_decisions(23, 300000, failure); });
    return summary;
}
