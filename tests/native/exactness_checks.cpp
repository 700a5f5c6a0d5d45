// Every fast kernel against the plain scan of the same rule, on random inputs
// that lean on the hard cases: probabilities on and next to the draw grid,
// k = 0 draws, NaN, infinities, subnormals, negative rates, amplitudes above
// 1, tied and non-finite depths, rows of every length modulo the vector width
// and across chunk boundaries, and every share layout. Each case is sampled
// once by the reference and once per dispatch path this CPU supports.
#include "exactness_checks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check_support.hpp"
#include "engine/distance_rule.hpp"
#include "model_cases.hpp"
#include "scan/fast_scan.hpp"
#include "scan/scan_ops.hpp"

namespace {

using linkgen::BlockParams;
using linkgen::Point3;
using linkgen::SimdPath;
using model_cases::INF;
using model_cases::random_block;
using model_cases::random_positions;

struct Case {
    std::string label;
    std::int32_t n;
    std::int32_t start;
    std::int32_t step;
    linkgen::SeedPair seeds;
    linkgen::ShareTask reference;
    linkgen::ShareTask fast;
};

// The pairs a share visits: its rows times n - 1.
std::uint64_t share_pairs(const Case& c) {
    // This must come before the row count. With start past the last row, n - 1 - start is negative
    // and the unsigned cast below would turn it into a huge number. Tiny n does reach this: n = 2
    // with step = 4 and start = 3 visits nothing.
    if (c.n <= 1 || c.start >= c.n) {
        return 0;
    }
    // Counts start, start + step and so on up to n - 1. For n = 10, start = 1, step = 3 that is 8
    // / 3 + 1 = 3 rows (1, 4, 7), hence 27 pairs. The step must be at least 1.
    const std::uint64_t rows =
        static_cast<std::uint64_t>(c.n - 1 - c.start) / static_cast<std::uint64_t>(c.step) + 1;
    return rows * static_cast<std::uint64_t>(c.n - 1);
}

// Node counts: most mid-sized, some tiny (rows shorter than a vector), some
// across the scan's column chunks.
std::int32_t random_n(std::mt19937_64& random) {
    // The ranges are 0 to 39, 4090 to 8289 and 200 to 2399 nodes, the last for eight cases in ten.
    // The small range includes n = 0 and n = 1, populations without a single pair.
    switch (random() % 10) {
    case 0: return static_cast<std::int32_t>(random() % 40);
    case 1: return static_cast<std::int32_t>(4090 + random() % 4200);
    default: return static_cast<std::int32_t>(200 + random() % 2200);
    }
}

// One share of a random model on its hard inputs: the plain scan, and the
// fast one with the tables a call of that n prepares.
Case make_case(std::mt19937_64& random) {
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
        c.label = model_cases::label<Model>(*inputs);
        c.reference = [inputs](const linkgen::Share& share) {
            linkgen::plain_share_task<Model> (*inputs)(share);
        };
        c.fast = [inputs](const linkgen::Share& share) {
            linkgen::share_task<Model>(*inputs, share.n)(share);
        };
    });
    return c;
}

using check_support::parallel_for;
using check_support::sample_digest;

// The distance bound on its own, where it is hardest: for random pairs, draws
// placed on both sides of, and right at, the pair's exact probability. Every
// pair the bound accepts must connect by the rule, every pair it rejects must
// not; undecided pairs are free.
std::uint64_t check_bound_near_draws(std::uint64_t seed, std::uint64_t pairs_wanted,
                                     std::string& failure) {
    std::mt19937_64 random(seed);
    // Looked up on each call, after the caller has forced a path, so that the bound is tested once
    // per path.
    const linkgen::ScanOps& ops = linkgen::scan_ops();
    auto inputs = std::make_unique<linkgen::CandidateInputs>();
    constexpr std::size_t chunk = linkgen::CHUNK_COLUMNS;
    std::vector<std::uint32_t> cols(chunk), draws(chunk + linkgen::DRAW_SLACK), out(chunk),
        out_draws(chunk);
    std::uint64_t checked = 0;
    const std::int32_t n = 2048;
    while (checked < pairs_wanted) {
        const BlockParams params = random_block(random, random() % 4 == 0);
        const double a = params.first, b = params.second;
        const auto xyz = random_positions(random, n, random() % 4 == 0);
        // Value-initialised, so any field not set below is zero or null. The row stands for node
        // 0, and its xyz pointer reads the local positions directly, so these must stay alive
        // until decide returns.
        linkgen::OnePairRow row{};
        row.inputs = inputs.get();
        row.xyz = xyz.front().data();
        row.x = xyz[0][0];
        row.y = xyz[0][1];
        row.z = xyz[0][2];
        row.pair = linkgen::decay_params(a, b);
        std::size_t count = 0;
        // Column 0 is the row's own node and is skipped. The buffers hold one chunk, so a round
        // tests at most that many columns even if n is larger.
        for (std::int32_t col = 1; col < n && count < cols.size(); ++col) {
            const double p = linkgen::distance_decay(
                a, b, linkgen::pair_distance(xyz[0], xyz[static_cast<std::size_t>(col)]));
            // The draw just below, at, and just above p on the grid.
            const double scaled = p * 0x1p24;
            // For p = 0.3, scaled is 5033164.8 and centre 5033164, so the draws fall between
            // 5033162 and 5033166. Those up to 5033164 connect and the two above do not. A
            // probability that is NaN or infinite is centred on draw 0 instead.
            const double centre = std::isfinite(scaled) ? std::floor(scaled) : 0.0;
            const double offset = static_cast<double>(static_cast<int>(random() % 5) - 2);
            // Keeps the draw on the grid, 0 to 2^24 - 1. With p = 2.5 the centre is far beyond the
            // top and the draw becomes 16777215, which must still connect.
            const double k = std::min(std::max(centre + offset, 0.0), 16777215.0);
            cols[count] = static_cast<std::uint32_t>(col);
            draws[count] = static_cast<std::uint32_t>(k);
            ++count;
        }
        std::size_t undecided = 0;
        const std::size_t written = ops.one_pair.decide(row, cols.data(), draws.data(), count,
                                                        out.data(), out_draws.data(), undecided);
        // Per column: 0 for not listed, which means rejected, 1 for accepted and 2 for undecided.
        // Turning the output list into this table lets the loop below also find pairs that are
        // wrongly absent from it.
        std::vector<char> listed(static_cast<std::size_t>(n), 0);
        for (std::size_t i = 0; i < written; ++i) {
            const std::uint32_t col = out[i] & ~linkgen::UNDECIDED_FLAG;
            listed[col] = (out[i] & linkgen::UNDECIDED_FLAG) != 0 ? 2 : 1;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t col = cols[i];
            // Computed again from the same inputs by the same call, so it is the exact value
            // around which the draw was placed.
            const double p =
                linkgen::distance_decay(a, b, linkgen::pair_distance(xyz[0], xyz[col]));
            const bool connects = p > linkgen::draw_value(draws[i]);
            if ((listed[col] == 1 && !connects) || (listed[col] == 0 && connects)) {
                char message[256];
                // The %a format prints doubles in hexadecimal without rounding, so the failing
                // parameters can be entered again bit for bit. Six decimals would not show on
                // which side of a draw p lies.
                std::snprintf(message, sizeof(message), "bound %s pair with a=%a b=%a p=%a draw=%u",
                              connects ? "rejected a connecting" : "accepted a non-connecting", a,
                              b, p, draws[i]);
                failure = message;
                return checked;
            }
        }
        checked += count;
    }
    return checked;
}

// The cut tables at their edges: for random sets and bucket counts, the
// squared distance just past each reject bound must give a probability no
// higher than the bucket's lowest draw, and the one just inside each accept
// bound a probability above its highest draw, by the rule as written (for
// the equal-depth rule, its own rounding). Returns the bounds checked.
std::uint64_t check_cut_bounds(std::uint64_t seed, std::uint64_t sets_wanted,
                               std::string& failure) {
    std::mt19937_64 random(seed);
    std::uint64_t checked = 0;
    // Tests one bucket of draws, lowest to highest, against its two squared-distance bounds. The
    // probability falls with distance for the positive rates used here, so one point just past
    // each bound stands for everything further on. The lowest draw is the easiest to beat and
    // decides the reject side; the highest is the hardest and decides the accept side.
    const auto check = [&](const linkgen::DistanceCuts& cut, std::uint32_t lowest,
                           std::uint32_t highest, const std::function<double(double)>& rule,
                           const char* table) {
        const double reject = cut.reject_beyond;
        // Draw 0 is beaten by any probability above zero, so a bucket starting there is not tested
        // on this side. An infinite bound rejects no finite distance and has no point beyond it to
        // try.
        if (lowest > 0 && std::isfinite(reject)) {
            const double squares = std::nextafter(reject, INF);
            const double p = rule(std::sqrt(squares));
            ++checked;
            if (p > linkgen::draw_value(lowest)) {
                failure = std::string(table) + " reject bound " + std::to_string(reject) +
                          " admits p=" + std::to_string(p) + " above draw " +
                          std::to_string(lowest);
            }
        }
        const double accept = cut.accept_within;
        // No squared distance lies below a bound of zero or less, so such a bucket has no
        // accepting point to test.
        if (std::isfinite(accept) && accept > 0) {
            const double squares = std::nextafter(accept, 0.0);
            const double p = rule(std::sqrt(squares));
            ++checked;
            // Written as a negation so that a NaN probability also counts as a failure.
            if (!(p > linkgen::draw_value(highest))) {
                failure = std::string(table) + " accept bound " + std::to_string(accept) +
                          " admits p=" + std::to_string(p) + " not above draw " +
                          std::to_string(highest);
            }
        }
    };
    for (std::uint64_t set = 0; set < sets_wanted && failure.empty(); ++set) {
        double a = std::uniform_real_distribution<double>(0.01, 1.0)(random);
        // Uniform in the exponent, from about 8e-7 to 7.4, so that very slow and very steep decays
        // come up equally often. The rate is always positive, which the edge test relies on.
        double b = std::exp(std::uniform_real_distribution<double>(-14.0, 2.0)(random));
        switch (random() % 6) {
        case 0: a = std::uniform_real_distribution<double>(1.0, 1024.0)(random); break;
        // Goes down to about 4e-8, less than one grid step of 2^-24 (about 6e-8). Such a set can
        // connect only on draw 0, which leaves nearly every bucket without a pair to accept.
        case 1: a = std::exp(std::uniform_real_distribution<double>(-17.0, -5.0)(random)); break;
        default: break;
        }
        const bool level = random() % 4 == 0;
        // The equal-depth rule: amplitude (a1 * a2) * 0.5, rate b1 + b2.
        const double a1 = a,
                     a2 = level ? std::uniform_real_distribution<double>(0.2, 1.0)(random) : 0.0;
        const double b1 = b, b2 = level ? b * 0.5 : 0.0;
        // For a1 = 0.8, a2 = 0.5 and b = 0.01 this gives amplitude 0.2 and rate 0.015. The table
        // is built from these merged values but judged by the rule below, which multiplies in
        // another order and may round differently in the last bits.
        const double amplitude = level ? (a1 * a2) * 0.5 : a;
        const double rate = level ? b1 + b2 : b;
        const std::function<double(double)> rule = [=](double d) {
            if (level) {
                return (std::exp(d * (-(b1 + b2))) * (a1 * a2)) * 0.5;
            }
            return linkgen::distance_decay(a, b, d);
        };
        const int bucket_bits = static_cast<int>(4 + random() % 9);
        std::vector<linkgen::DistanceCuts> cuts(std::size_t{1} << bucket_bits);
        linkgen::build_distance_cuts(amplitude, rate, bucket_bits, cuts.data());
        // With 4 bits there are 16 buckets, each a sixteenth of the draw range: bucket 3 covers
        // draws 3 * width to 4 * width - 1. The index of a cut is thus the top bits of its draws.
        const std::uint32_t width = linkgen::DRAW_RANGE >> bucket_bits;
        for (std::size_t j = 0; j < cuts.size() && failure.empty(); ++j) {
            const auto lowest = static_cast<std::uint32_t>(j) * width;
            check(cuts[j], lowest, lowest + width - 1, rule, "fine");
        }
        // Coarse cuts of the set alone or beside a second one, or an
        // envelope of it and others that every one of them must satisfy,
        // fitted to squared distances of some scale.
        std::vector<linkgen::DecaySet> sets = {{amplitude, rate}};
        const auto other_set = [&]() {
            return linkgen::DecaySet{std::uniform_real_distribution<double>(0.0, 0.6)(random),
                                     std::uniform_real_distribution<double>(0.001, 0.01)(random)};
        };
        const int kind = static_cast<int>(random() % 3);
        const bool envelope = !level && kind == 0;
        // The limit is drawn anew on each test, so small groups are more common than large ones.
        // The result is between one and six sets. When envelope is false, the short circuit takes
        // no random number.
        while (envelope && sets.size() < 1 + random() % 6) {
            sets.push_back(other_set());
        }
        const bool two_sets = !level && kind == 1;
        if (two_sets) {
            sets.push_back(other_set());
        }
        // An empty sample is among the possible sizes, so the builders are also tried without any
        // distances to fit.
        std::vector<double> sample(random() % 300);
        const double reach = std::exp(std::uniform_real_distribution<double>(-4.0, 12.0)(random));
        for (double& squares : sample) {
            const double distance = std::uniform_real_distribution<double>(0.0, reach)(random);
            squares = distance * distance;
        }
        // The builders receive the squared distances in ascending order.
        std::sort(sample.begin(), sample.end());
        linkgen::CoarseCuts coarse;
        const bool built =
            envelope ? linkgen::build_coarse_envelope(sets.data(), sets.size(), sample, coarse)
                     : linkgen::build_coarse_cuts(sets.data(), sets.size(), sample, coarse);
        // Equal-depth sets stop here, because the loop below judges by distance_decay and not by
        // their own rule. A builder that returns false leaves no table to test.
        if (level || !built) {
            continue;
        }
        // An envelope is a single table shared by all its sets. Otherwise each set has its own
        // part of the entries, an equal share of COARSE_ENTRIES.
        const std::size_t coarse_sets = envelope ? 1 : sets.size();
        for (std::size_t coarse_set = 0; coarse_set < coarse_sets; ++coarse_set) {
            // Walks the candidate draws one bucket at a time, without assuming how wide a bucket
            // is. Each round finds the last draw of the current bucket, checks its cut, and goes
            // on with the draw after it.
            std::uint32_t first = 0;
            while (first < coarse.candidates[coarse_set] && failure.empty()) {
                // The draws from `first` on that share its bucket.
                const std::uint32_t bucket = linkgen::coarse_bucket(coarse, coarse_set, first);
                if (bucket >= linkgen::COARSE_ENTRIES / coarse_sets) {
                    failure = "coarse bucket " + std::to_string(bucket) + " of draw " +
                              std::to_string(first) + " out of range";
                }
                std::uint32_t last = first;
                // A binary search by halving steps, which relies on the draws of a bucket being
                // contiguous. If first is 100 and the bucket ends at 107, the steps 4, 2 and 1 are
                // taken and all larger ones refused. It also stops at the last candidate draw.
                for (std::uint32_t step = linkgen::DRAW_RANGE; step > 0; step /= 2) {
                    if (last + step < coarse.candidates[coarse_set] &&
                        linkgen::coarse_bucket(coarse, coarse_set, last + step) == bucket) {
                        last += step;
                    }
                }
                const linkgen::DistanceCuts& cut =
                    coarse.cuts[linkgen::coarse_position(coarse, coarse_set, first)];
                for (std::size_t member = 0; member < sets.size(); ++member) {
                    // Without an envelope, a table answers only for its own set. With one, every
                    // member must satisfy the same cut, so none is skipped.
                    if (!envelope && member != coarse_set) {
                        continue;
                    }
                    const linkgen::DecaySet decay = sets[member];
                    const std::function<double(double)> set_rule = [decay](double d) {
                        return linkgen::distance_decay(decay.first, decay.second, d);
                    };
                    check(cut, first, last, set_rule, envelope ? "envelope" : "coarse");
                }
                first = last + 1;
            }
        }
    }
    return checked;
}

// The float copies of the positions against the margin they are given: for
// populations of every scale and offset, the squared distance of random
// pairs in float arithmetic, as the vector code computes it, must lie within
// coarse_margin of the rule's. Returns the pairs checked.
std::uint64_t check_float_margin(std::uint64_t seed, std::uint64_t pairs_wanted,
                                 std::string& failure) {
    std::mt19937_64 random(seed);
    std::uint64_t checked = 0;
    while (checked < pairs_wanted && failure.empty()) {
        const std::int32_t n = static_cast<std::int32_t>(2 + random() % 3000);
        // From about 1e-13 to 2e17, uniform in the exponent. The offset can exceed the scale by a
        // factor of up to about 160000, which strains float copies: near 160000 neighbouring
        // floats are 1/64 apart, coarse for a population only a few units wide.
        const double scale = std::exp(std::uniform_real_distribution<double>(-30.0, 40.0)(random));
        const double offset =
            random() % 2 == 0
                ? 0.0
                : scale * std::exp(std::uniform_real_distribution<double>(-5.0, 12.0)(random));
        std::uniform_real_distribution<double> box(-scale, scale);
        std::vector<Point3> xyz(static_cast<std::size_t>(n));
        for (Point3& point : xyz) {
            // Some nodes on top of each other, so that tiny distances occur.
            point = random() % 8 == 0 && &point != &xyz.front()
                        ? *(&point - 1)
                        : Point3{offset + box(random), box(random), offset * 0.5 + box(random)};
        }
        linkgen::SeparateCoordinates coordinates;
        linkgen::OnePairRow row{};
        linkgen::separate_coordinates(xyz, n, coordinates, row);
        // No float copies were made for this population, so there is nothing to compare. It does
        // not count towards the pairs wanted, and the loop tries another one.
        if (row.fxs == nullptr) {
            continue;
        }
        for (int pair = 0; pair < 2000; ++pair) {
            const auto r = static_cast<std::size_t>(random() % static_cast<unsigned>(n));
            const auto c = static_cast<std::size_t>(random() % static_cast<unsigned>(n));
            const float dx = row.fxs[r] - row.fxs[c];
            const float dy = row.fys[r] - row.fys[c];
            const float dz = row.fzs[r] - row.fzs[c];
            // The grouping matters, since float additions in another order round differently. The
            // exact value below uses the same grouping in doubles.
            const float rounded = (dx * dx + dy * dy) + dz * dz;
            const double exact = [&] {
                const double ex = xyz[r][0] - xyz[c][0];
                const double ey = xyz[r][1] - xyz[c][1];
                const double ez = xyz[r][2] - xyz[c][2];
                return (ex * ex + ey * ey) + ez * ez;
            }();
            ++checked;
            // The negated form also fails when either side is NaN. A difference exactly equal to
            // the margin is allowed.
            if (!(std::abs(static_cast<double>(rounded) - exact) <= row.coarse_margin)) {
                failure = "float squared distance " + std::to_string(rounded) + " vs " +
                          std::to_string(exact) + " beyond margin " +
                          std::to_string(row.coarse_margin);
                break;
            }
        }
    }
    return checked;
}

}  // namespace

ExactnessSummary run_exactness_checks(std::uint64_t pair_budget, int threads) {
    ExactnessSummary summary;
    std::vector<SimdPath> paths;
    for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
        if (linkgen::simd_path_supported(path)) {
            paths.push_back(path);
        }
    }

    // Cases until the budget of pair checks (pairs times paths) is spent.
    std::mt19937_64 random(20261220);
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
        std::atomic<std::uint64_t> pairs{0};
        std::atomic<int> mismatches{0};
        parallel_for(cases.size(), threads, [&](std::size_t i) {
            const Case& c = cases[i];
            pairs += share_pairs(c);
            if (sample_digest(c.fast, c) != expected[i]) {
                ++mismatches;
                std::lock_guard<std::mutex> lock(report);
                std::printf("FAILED: %s path %s, n=%d start=%d step=%d seeds %llu %llu\n",
                            c.label.c_str(), linkgen::simd_path_name(path), c.n, c.start, c.step,
                            static_cast<unsigned long long>(c.seeds.state_seed),
                            static_cast<unsigned long long>(c.seeds.stream_seed));
            }
        });
        summary.pairs += pairs;
        summary.cases += cases.size();
        summary.failed += mismatches;
        summary.passed += static_cast<int>(cases.size()) - mismatches;

        std::string failure;
        const std::uint64_t bound_pairs = check_bound_near_draws(
            static_cast<std::uint64_t>(path) + 7, pair_budget / 1000 + 100000, failure);
        summary.bound_pairs += bound_pairs;
        if (failure.empty()) {
            ++summary.passed;
        } else {
            ++summary.failed;
            std::printf("FAILED: %s on path %s\n", failure.c_str(), linkgen::simd_path_name(path));
        }
        std::printf("exactness on %s: %zu cases, %llu pairs, %llu pairs at the bound\n",
                    linkgen::simd_path_name(path), cases.size(),
                    static_cast<unsigned long long>(pairs.load()),
                    static_cast<unsigned long long>(bound_pairs));
    }
    linkgen::clear_forced_simd_path();
    // The checks of the tables and copies the kernels build, on their own.
    const auto record = [&summary](const std::string& failure, std::uint64_t checked,
                                   const char* what) {
        if (failure.empty()) {
            ++summary.passed;
        } else {
            ++summary.failed;
            std::printf("FAILED: %s\n", failure.c_str());
        }
        std::printf("%llu %s\n", static_cast<unsigned long long>(checked), what);
    };
    std::string failure;
    const std::uint64_t cut_bounds = check_cut_bounds(11, 4000, failure);
    record(failure, cut_bounds, "cut table bounds checked at their edges");
    failure.clear();
    const std::uint64_t margin_pairs = check_float_margin(13, 2000000, failure);
    record(failure, margin_pairs, "float squared distances within their margin");
    summary.paths = static_cast<int>(paths.size());
    return summary;
}
