// Checks of the skip sampler's arithmetic: the acceptance count against the
// scan's own comparison, the premise on exp that the bounds rest on, and the
// cell bounds against every pair of populations built to sit on their edges.
#include "skip_checks.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "models/distance_rule.hpp"
#include "models/dd2.hpp"
#include "models/dd2_block.hpp"
#include "models/dd2_block_pre.hpp"
#include "models/dd3.hpp"
#include "models/skip_sampler.hpp"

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
        std::vector<Point3> xyz = population(random, kind, n, scale);
        const double length = scale * std::ldexp(unit(random), -static_cast<int>(random() % 6));
        const double sign = trial % 5 == 4 ? -1.0 : 1.0;
        const double a1 = amplitudes[random() % amplitudes.size()];
        const double a2 = amplitudes[random() % amplitudes.size()];
        const double b1 = sign / length;
        const double b2 = (trial % 7 == 3 ? -1.0 : 1.0) * (1.0 + unit(random)) / length;
        const auto count = static_cast<std::int32_t>(n);
        for (int pass = 0; pass < 2; ++pass) {
            const skip::SpatialBounds dd2 = linkgen::Dd2::skip_layout({a1, b1, xyz}, count);
            all_hold =
                all_hold && bounds_hold(dd2, xyz, count, [&](std::int32_t r, std::int32_t c) {
                    return skip::acceptance_count(
                        linkgen::reference::dd2_probability(r, c, a1, b1, xyz));
                });
            std::vector<double> depths(n);
            for (double& depth : depths) {
                depth = std::floor(unit(random) * 4);
            }
            const skip::SpatialBounds dd3 =
                linkgen::Dd3::skip_layout({a1, b1, a2, b2, xyz, depths}, count);
            all_hold =
                all_hold && bounds_hold(dd3, xyz, count, [&](std::int32_t r, std::int32_t c) {
                    return skip::acceptance_count(
                        linkgen::reference::dd3_probability(r, c, a1, b1, a2, b2, xyz, depths));
                });
            std::vector<std::uint8_t> mtypes(n);
            for (auto& type : mtypes) {
                type = static_cast<std::uint8_t>(random() % 3);
            }
            const std::vector<linkgen::BlockParams> pre{{a1, b1}, {a2, b2}, {a1, b2}};
            const skip::SpatialBounds block_pre =
                linkgen::Dd2BlockPre::skip_layout({pre, mtypes, xyz}, count);
            all_hold =
                all_hold && bounds_hold(block_pre, xyz, count, [&](std::int32_t r, std::int32_t c) {
                    return skip::acceptance_count(
                        linkgen::reference::dd2_block_pre_probability(r, c, pre, mtypes, xyz));
                });
            const std::vector<std::vector<linkgen::BlockParams>> block{
                {{a1, b1}, {a2, b2}, {0.0, b1}},
                {{a2, b1}, {a1, -b2}, {a1, b1}},
                {{1.0, 0.0}, {a2, b2}}};
            // Type 2 rows meet only types 0 and 1 when a single node has type 2.
            for (auto& type : mtypes) {
                if (type == 2) {
                    type = 1;
                }
            }
            mtypes[0] = 2;
            const skip::SpatialBounds blocks =
                linkgen::Dd2Block::skip_layout({block, mtypes, xyz}, count);
            all_hold =
                all_hold && bounds_hold(blocks, xyz, count, [&](std::int32_t r, std::int32_t c) {
                    return skip::acceptance_count(
                        linkgen::reference::dd2_block_probability(r, c, block, mtypes, xyz));
                });
            onto_edges(xyz, dd2, random);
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

// The squared-distance cuts against the plain rule, on distances around the
// cuts and everywhere else, for every band of draws.
void check_decay_cuts(Tally& tally) {
    std::mt19937_64 random(15);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    bool agree = true;
    std::uint64_t compared = 0;
    for (int rule = 0; rule < 300 && agree; ++rule) {
        const double a = std::ldexp(unit(random) + 0.01, static_cast<int>(random() % 60) - 40);
        const double b = std::ldexp(unit(random) + 0.01, static_cast<int>(random() % 30) - 15);
        const skip::DecayCuts cuts(a, b);
        if (!cuts.usable()) {
            continue;
        }
        const double reach = 40.0 / b;
        for (int i = 0; i < 20000; ++i) {
            const auto j = static_cast<std::uint32_t>(random() >> 40);
            // Half the distances where q crosses j 2^-24, the rest anywhere.
            double d = unit(random) * reach;
            if (i % 2 == 0 && j > 0) {
                d = std::log(a / (static_cast<double>(j) * 0x1p-24)) / b;
                d = std::nextafter(std::max(d, 0.0), (i % 4 == 0) ? 0.0 : 1e300);
            }
            const double squared = d * d;
            const bool plain = linkgen::distance_decay(a, b, std::sqrt(squared)) >
                               static_cast<double>(j) * 0x1p-24;
            agree = agree && cuts.accepts(squared, j) == plain;
            ++compared;
        }
    }
    std::printf("%llu squared-distance cut decisions against the rule\n",
                static_cast<unsigned long long>(compared));
    tally.check(agree, "squared-distance cuts decide as the plain rule");
}

}  // namespace

SkipSummary run_skip_checks() {
    Tally tally;
    check_acceptance_count(tally);
    check_exp_premise(tally);
    check_rule_bound_edges(tally);
    check_cell_bounds(tally);
    check_decay_cuts(tally);
    return SkipSummary{tally.passed, tally.failed};
}
