// Checks of the skip sampler's arithmetic: the acceptance count against the
// scan's own comparison, the premise on exp that the bounds rest on, and the
// cell bounds against every pair of populations built to sit on their edges.
#include "skip_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "engine/distance_rule.hpp"
#include "model_cases.hpp"
#include "models/catalog.hpp"
#include "skip/skip_sampler.hpp"
#include "skip/skip_walk.hpp"

namespace {

using linkgen::Point3;
namespace skip = linkgen::skip;

struct Tally {
    int passed = 0;
    int failed = 0;
    void check(bool ok, const char* what) {
        if (ok) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED: %s\n", what);
        }
    }
};

// The scan accepts when q > u for u = k * 2^-24 made as a float and widened.
bool scan_accepts(double q, std::uint32_t k) {
    const float u = static_cast<float>(k) * 0x1p-24f;
    return q > static_cast<double>(u);
}

// The number of accepted draws, by binary search over the monotone predicate.
std::uint32_t scan_count(double q) {
    std::uint32_t low = 0;
    std::uint32_t high = skip::FULL_COUNT;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (scan_accepts(q, middle)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void check_acceptance_count(Tally& tally) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> special{0.0,
                                      -0.0,
                                      -1.0,
                                      std::nan(""),
                                      inf,
                                      -inf,
                                      1.0,
                                      std::nextafter(1.0, 2.0),
                                      std::nextafter(1.0, 0.0),
                                      1.0 - 0x1p-24,
                                      1.0 - 0x1p-25,
                                      0x1p-24,
                                      std::nextafter(0x1p-24, 1.0),
                                      std::nextafter(0x1p-24, 0.0),
                                      0x1p-25,
                                      5e-324,
                                      1e-300,
                                      0.5,
                                      std::nextafter(0.5, 1.0),
                                      3 * 0x1p-24};
    bool brute_equal = true;
    for (const double q : special) {
        std::uint32_t accepted = 0;
        for (std::uint32_t k = 0; k < skip::FULL_COUNT; ++k) {
            accepted += scan_accepts(q, k) ? 1u : 0u;
        }
        brute_equal = brute_equal && accepted == skip::acceptance_count(q);
    }
    tally.check(brute_equal, "acceptance counts of the special probabilities, over all 2^24 draws");
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    bool search_equal = true;
    for (int i = 0; i < 200000; ++i) {
        const double q = i % 2 == 0 ? unit(random) : std::ldexp(unit(random), -(i % 40));
        search_equal = search_equal && scan_count(q) == skip::acceptance_count(q);
        const double at_step = std::floor(unit(random) * 0x1p24) * 0x1p-24;
        for (const double near :
             {at_step, std::nextafter(at_step, 0.0), std::nextafter(at_step, 1.0)}) {
            search_equal = search_equal && scan_count(near) == skip::acceptance_count(near);
        }
    }
    tally.check(search_equal, "acceptance counts of random probabilities and their steps");
}

// The bounds assume an exp below one ulp of error: it underflows to 0 from
// -750 on and does not decrease from one double to the next.
void check_exp_premise(Tally& tally) {
    bool underflows = true;
    for (double x = -750.0; x > -800.0; x -= 0.0625) {
        underflows = underflows && std::exp(x) == 0.0;
    }
    underflows = underflows && std::exp(-750.0) == 0.0;
    tally.check(underflows, "exp is 0 below -750");
    std::mt19937_64 random(12);
    std::uniform_real_distribution<double> span(-760.0, 710.0);
    bool monotone = true;
    for (int i = 0; i < 2000000; ++i) {
        const double x = span(random);
        monotone = monotone && std::exp(x) <= std::exp(std::nextafter(x, 1000.0));
    }
    tally.check(monotone, "exp does not decrease between neighbouring doubles");
}

// A population whose nodes sit in clusters, on slab edges of an earlier
// grid, or spread over many scales, with a few non-finite positions.
std::vector<Point3> population(std::mt19937_64& random, int kind, std::size_t n, double scale) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Point3> points(n);
    for (auto& point : points) {
        for (double& x : point) {
            x = unit(random) * scale;
            if (kind == 1) {
                x = std::floor(x / (scale / 8)) * (scale / 8);  // many exactly equal coordinates
            } else if (kind == 2) {
                x = std::ldexp(unit(random), static_cast<int>(unit(random) * 60) - 30) * scale;
            }
        }
    }
    if (kind == 3 && n > 4) {
        const double inf = std::numeric_limits<double>::infinity();
        points[1] = Point3{std::nan(""), 0.0, 0.0};
        points[2] = Point3{inf, 0.0, 0.0};
        points[3] = Point3{-inf, scale, 0.0};
    }
    return points;
}

// Moves every node to the nearest slab boundary of `bounds` or one double
// off it, along one axis chosen per node.
void onto_edges(std::vector<Point3>& points, const skip::SpatialBounds& bounds,
                std::mt19937_64& random) {
    for (auto& point : points) {
        const std::size_t k = random() % 3;
        const auto& edges = bounds.axes[k].bounds;
        const double edge = edges[random() % edges.size()];
        const int side = static_cast<int>(random() % 3);
        point[k] = side == 0 ? edge : std::nextafter(edge, side == 1 ? -1e308 : 1e308);
    }
}

// Every pair of nodes with finite positions against the bound the samplers
// use for it.
template <class CountOf>
bool bounds_hold(const skip::SpatialBounds& bounds, const std::vector<Point3>& xyz, std::int32_t n,
                 CountOf&& count_of) {
    for (std::int32_t r = 0; r < n; ++r) {
        if (bounds.node_cell[static_cast<std::size_t>(r)] < 0) {
            continue;
        }
        for (std::int32_t c = 0; c < n; ++c) {
            if (c == r || bounds.node_cell[static_cast<std::size_t>(c)] < 0) {
                continue;
            }
            const std::uint32_t bound = bounds.pair_bound(xyz, r, c);
            const std::uint32_t count = count_of(r, c);
            if (count > bound) {
                std::printf("pair %d -> %d: count %u, bound %u\n", r, c, count, bound);
                return false;
            }
        }
    }
    return true;
}

void check_cell_bounds(Tally& tally) {
    std::mt19937_64 random(13);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> amplitudes{0.3, 1.0, 7.5, 1e-6, 1e300, inf, 0.0, -0.5, std::nan("")};
    bool all_hold = true;
    for (int trial = 0; trial < 160 && all_hold; ++trial) {
        const int kind = trial % 4;
        const double scale = std::ldexp(1.0, static_cast<int>(random() % 40) - 20) * 100.0;
        const std::size_t n = 120 + random() % 200;
        model_cases::BoundDraws draws;
        draws.xyz = population(random, kind, n, scale);
        const double length = scale * std::ldexp(unit(random), -static_cast<int>(random() % 6));
        const double sign = trial % 5 == 4 ? -1.0 : 1.0;
        draws.a1 = amplitudes[random() % amplitudes.size()];
        draws.a2 = amplitudes[random() % amplitudes.size()];
        draws.b1 = sign / length;
        draws.b2 = (trial % 7 == 3 ? -1.0 : 1.0) * (1.0 + unit(random)) / length;
        const auto count = static_cast<std::int32_t>(n);
        for (int pass = 0; pass < 2; ++pass) {
            draws.depths.resize(n);
            for (double& depth : draws.depths) {
                depth = std::floor(unit(random) * 4);
            }
            draws.mtypes.resize(n);
            for (auto& type : draws.mtypes) {
                type = static_cast<std::uint8_t>(random() % 3);
            }
            model_cases::for_each_model([&](auto tag) {
                using Model = typename decltype(tag)::Model;
                if constexpr (model_cases::has_cells<Model>) {
                    const typename Model::Inputs inputs =
                        model_cases::Cases<Model>::skip_bounds(draws);
                    const skip::DecayLayout layout = Model::skip_layout(inputs, count);
                    all_hold = all_hold && bounds_hold(layout.bounds, draws.xyz, count,
                                                       [&](std::int32_t r, std::int32_t c) {
                                                           return skip::acceptance_count(
                                                               Model::probability(inputs, r, c));
                                                       });
                }
            });
            // The next pass puts the nodes on the cell edges of DD2's grid.
            const skip::DecayLayout edges =
                linkgen::Dd2::skip_layout({draws.a1, draws.b1, draws.xyz}, count);
            onto_edges(draws.xyz, edges.bounds, random);
        }
    }
    tally.check(all_hold, "cell bounds hold for every pair, nodes on and beside the slab edges");
}

// The bound of one rule at its edges: at the exact distance of a pair and
// around it, over signs and sizes of the rate, against the rule itself.
void check_rule_bound_edges(Tally& tally) {
    std::mt19937_64 random(14);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    bool holds = true;
    for (int i = 0; i < 400000 && holds; ++i) {
        const double a = std::ldexp(unit(random), static_cast<int>(random() % 80) - 40);
        const double b = (i % 3 == 0 ? -1.0 : 1.0) *
                         std::ldexp(unit(random), static_cast<int>(random() % 40) - 20);
        const double d = std::ldexp(unit(random), static_cast<int>(random() % 40) - 10);
        const std::uint32_t exact = skip::acceptance_count(linkgen::distance_decay(a, b, d));
        const std::uint32_t bound = skip::decay_bound_count(skip::DecayRule{a, b, false}, d, d);
        const double equal_q = (std::exp(d * (-(b + b))) * (a * a)) * 0.5;
        const std::uint32_t equal = skip::acceptance_count(equal_q);
        const std::uint32_t equal_bound =
            skip::decay_bound_count(skip::DecayRule{a * a, b + b, true}, d, d);
        // The bound is tight up to its margin: never below, and at most one
        // step above once rounded to counts.
        holds = exact <= bound && equal <= equal_bound && bound <= exact + 1 + exact / 1000000;
    }
    tally.check(holds, "a rule's bound at a pair's own distance covers it and stays tight");
}

// The plain q of a rule at distance d, by the models' own rules: two nodes
// d apart along x, at equal depths for the halved rule (whose a and b are
// then a1 * a2 and b1 + b2, with a2 = 1 and b2 = 0 exact).
double model_probability(const skip::DecayRule& rule, double d) {
    const std::vector<Point3> xyz{{0.0, 0.0, 0.0}, {d, 0.0, 0.0}};
    if (rule.halved) {
        return linkgen::Dd3::probability({rule.a, rule.b, 1.0, 0.0, xyz, {1.0, 1.0}}, 0, 1);
    }
    return linkgen::Dd2::probability({rule.a, rule.b, xyz}, 0, 1);
}

// One rule's cuts against the plain rule on distances around the crossings
// of j 2^-24 and anywhere else, for every band of draws: the decision for a
// drawn j, and the keep of a candidate at a bound against the keep by the
// acceptance count, with the same draws taken.
bool cuts_agree(const skip::DecayRule& rule, std::mt19937_64& random, int pairs,
                std::uint64_t& compared) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const skip::DecayCuts cuts(rule);
    if (!cuts.usable()) {
        return true;
    }
    const double top = rule.halved ? rule.a * 0.5 : rule.a;
    const double reach = 40.0 / rule.b;
    bool agree = true;
    for (int i = 0; i < pairs && agree; ++i) {
        const auto j = static_cast<std::uint32_t>(random() >> 40);
        // Some distances far enough for q to vanish.
        double d = unit(random) * (i % 8 == 1 ? 20.0 * reach : reach);
        if (i % 2 == 0 && j > 0) {
            d = std::log(top / (static_cast<double>(j) * 0x1p-24)) / rule.b;
            d = std::nextafter(std::max(d, 0.0), (i % 4 == 0) ? 0.0 : 1e300);
        }
        const double q = model_probability(rule, d);
        const double squared = d * d;
        agree = cuts.accepts(squared, j) == (q > static_cast<double>(j) * 0x1p-24);
        const std::uint32_t count = skip::acceptance_count(q);
        const std::uint32_t span = skip::FULL_COUNT - std::max(count, 1u);
        const std::uint32_t bound =
            std::max(count, 1u) +
            (i % 3 == 0 ? 0u : static_cast<std::uint32_t>(random() % (span + 1)));
        const linkgen::SeedPair seeds{random(), random()};
        skip::Walk by_count(seeds);
        skip::Walk by_cuts(seeds);
        const bool kept = by_count.keep(count, bound);
        agree = agree && cuts.keeps(squared, bound, [&] { return by_cuts.below(bound); }) == kept &&
                by_count.below(1u << 31) == by_cuts.below(1u << 31);
        compared += 2;
    }
    if (!agree) {
        std::printf("rule a = %a, b = %a%s\n", rule.a, rule.b, rule.halved ? ", halved" : "");
    }
    return agree;
}

void check_decay_cuts(Tally& tally) {
    std::mt19937_64 random(15);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    bool agree = true;
    std::uint64_t compared = 0;
    auto random_rule = [&](bool halved) {
        const double a = std::ldexp(unit(random) + 0.01, static_cast<int>(random() % 60) - 40);
        const double b = std::ldexp(unit(random) + 0.01, static_cast<int>(random() % 30) - 15);
        return skip::DecayRule{a, b, halved};
    };
    for (int rule = 0; rule < 300 && agree; ++rule) {
        agree = cuts_agree(random_rule(false), random, 20000, compared);
    }
    // The equal-depth rule: the product of two amplitudes and the sum of
    // two rates, as that rule rounds them, then halved.
    for (int rule = 0; rule < 150 && agree; ++rule) {
        const skip::DecayRule one = random_rule(false);
        const skip::DecayRule two = random_rule(false);
        agree = cuts_agree(skip::DecayRule{one.a * two.a, one.b + two.b, true}, random, 20000,
                           compared);
    }
    // Rules of the kind a table of types holds: amplitudes of 1 and above,
    // rates from tiny to large, each plain and halved.
    for (const double a : {1.0, 1.5, 7.5, 0x1p100, 0.3, 0x1p-30}) {
        for (const double b : {1e-9, 1e-4, 0.02, 3.0, 1e6}) {
            for (const bool halved : {false, true}) {
                agree = agree && cuts_agree(skip::DecayRule{a, b, halved}, random, 20000, compared);
            }
        }
    }
    std::printf("%llu squared-distance cut decisions against the rule\n",
                static_cast<unsigned long long>(compared));
    tally.check(agree, "squared-distance cuts decide and keep as the plain rule");
}

// The same graph with every decision left to the rule as with cuts for
// every rule, and as with the layout's own choice of rules with cuts, share
// by share, for each distance model on inputs whose rules the cuts can and
// cannot take.
template <class Model>
bool same_graph_by_rule(const typename Model::Inputs& inputs, std::int32_t n, std::int32_t shares) {
    const typename Model::SkipLayout layout = Model::skip_layout(inputs, n);
    typename Model::SkipLayout by_cuts = layout;
    by_cuts.cuts.decide_by_cuts();
    typename Model::SkipLayout by_rule = layout;
    by_rule.cuts.decide_by_rule();
    for (std::int32_t share = 0; share < shares; ++share) {
        const linkgen::SeedPair seeds = linkgen::explicit_seed_pair(7, 8, share);
        std::array<linkgen::EdgeBuffer, 3> edges;
        const std::array<const typename Model::SkipLayout*, 3> layouts{&by_rule, &by_cuts, &layout};
        for (std::size_t i = 0; i < 3; ++i) {
            Model::skip_sample(inputs, *layouts[i],
                               linkgen::Share{share, n, shares, edges[i], seeds, nullptr});
        }
        for (std::size_t i = 1; i < 3; ++i) {
            if (edges[i].rows != edges[0].rows || edges[i].cols != edges[0].cols ||
                edges[0].rows.empty()) {
                std::printf("%s share %d: %zu edges by the rule, %zu with cuts (%s)\n", Model::name,
                            share, edges[0].rows.size(), edges[i].rows.size(),
                            i == 1 ? "every rule" : "the layout's choice");
                return false;
            }
        }
    }
    return true;
}

void check_graphs_by_rule(Tally& tally) {
    std::mt19937_64 random(16);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::int32_t n = 3000;
    const std::int32_t shares = 3;
    bool same = true;
    for (int trial = 0; trial < 6 && same; ++trial) {
        // Dense at first, then wider boxes; a few odd positions in the last.
        const double side = 10.0 * (trial + 1);
        model_cases::GraphDraws draws;
        draws.xyz.resize(static_cast<std::size_t>(n));
        for (auto& point : draws.xyz) {
            point = Point3{unit(random) * side, unit(random) * side, unit(random) * side};
        }
        if (trial == 5) {
            draws.xyz[5] = Point3{std::nan(""), 0.0, 0.0};
        }
        draws.depths.resize(static_cast<std::size_t>(n));
        for (double& depth : draws.depths) {
            depth = std::floor(unit(random) * 3);
        }
        draws.mtypes.resize(static_cast<std::size_t>(n));
        for (auto& type : draws.mtypes) {
            type = static_cast<std::uint8_t>(random() % 4);
        }
        draws.b = 0.1 + unit(random) * 0.3;
        draws.a = trial % 3 == 2 ? 1.5 : 0.2 + 0.5 * unit(random);
        draws.odd_rate = trial % 2 == 0 ? -0.01 : draws.b * 3;
        model_cases::for_each_model([&](auto tag) {
            using Model = typename decltype(tag)::Model;
            if constexpr (model_cases::has_cells<Model>) {
                for (const auto& inputs : model_cases::Cases<Model>::skip_graphs(draws)) {
                    same = same && same_graph_by_rule<Model>(inputs, n, shares);
                }
            }
        });
    }
    tally.check(same, "the skip graphs with cuts equal those with every decision by the rule");
}

// A share given as the list of its rows draws the edges it draws by start
// and step, and a share of some of them draws edges of those rows alone, in
// their order: for every model on its hard inputs.
template <class Model>
bool rows_by_list_hold(model_cases::Random& random) {
    const auto n = static_cast<std::int32_t>(2 + random() % 400);
    const auto shares = static_cast<std::int32_t>(1 + random() % 5);
    const typename Model::Inputs inputs =
        model_cases::Cases<Model>::hard(random, n, random() % 2 == 0);
    const typename Model::SkipLayout layout = Model::skip_layout(inputs, n);
    for (std::int32_t share = 0; share < shares; ++share) {
        const linkgen::SeedPair seeds = linkgen::explicit_seed_pair(3, 4, share);
        std::vector<std::int32_t> all;
        std::vector<std::int32_t> some;
        for (std::int32_t row = share; row < n; row += shares) {
            all.push_back(row);
            if (random() % 3 != 0) {
                some.push_back(row);
            }
        }
        linkgen::EdgeBuffer by_step;
        linkgen::EdgeBuffer by_list;
        linkgen::EdgeBuffer by_part;
        Model::skip_sample(inputs, layout,
                           linkgen::Share{share, n, shares, by_step, seeds, nullptr});
        Model::skip_sample(inputs, layout,
                           linkgen::Share{share, n, shares, by_list, seeds, nullptr, &all});
        Model::skip_sample(inputs, layout,
                           linkgen::Share{share, n, shares, by_part, seeds, nullptr, &some});
        if (by_list.rows != by_step.rows || by_list.cols != by_step.cols) {
            std::printf("%s n=%d share %d: the list of its rows draws other edges\n", Model::name,
                        n, share);
            return false;
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < by_part.rows.size(); ++i) {
            while (next < some.size() && static_cast<std::int32_t>(by_part.rows[i]) != some[next]) {
                ++next;
            }
            if (next == some.size()) {
                std::printf("%s n=%d share %d: an edge of a row outside the list or out of order\n",
                            Model::name, n, share);
                return false;
            }
        }
    }
    return true;
}

void check_rows_by_list(Tally& tally) {
    model_cases::Random random(29);
    bool hold = true;
    for (int trial = 0; trial < 40 && hold; ++trial) {
        model_cases::for_each_model([&](auto tag) {
            using Model = typename decltype(tag)::Model;
            hold = hold && rows_by_list_hold<Model>(random);
        });
    }
    tally.check(hold, "a share's rows given as a list draw as its rows by start and step");
}

}  // namespace

SkipSummary run_skip_checks() {
    Tally tally;
    check_acceptance_count(tally);
    check_exp_premise(tally);
    check_rule_bound_edges(tally);
    check_cell_bounds(tally);
    check_decay_cuts(tally);
    check_graphs_by_rule(tally);
    check_rows_by_list(tally);
    return SkipSummary{tally.passed, tally.failed};
}
