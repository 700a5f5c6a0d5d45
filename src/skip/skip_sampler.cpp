#include "skip/skip_sampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "engine/acceptance_threshold.hpp"
#include "engine/distance_rule.hpp"
#include "engine/draws.hpp"
#include "engine/pcg32.hpp"
#include "engine/squared_distance.hpp"

namespace linkgen::skip {

static_assert(FULL_COUNT == DRAW_RANGE,
              "the scan's draws and the skip sampler's counts share one range");

// The scan's count, so that both samplers give every pair the same law.
std::uint32_t acceptance_count(double q) { return acceptance_threshold(q); }

double hazard_of(std::uint32_t count) {
    if (count == FULL_COUNT) {
        return std::numeric_limits<double>::infinity();
    }
    return -std::log1p(-static_cast<double>(count) * 0x1p-24);
}

// Why no pair can exceed the bound. Write fl() for a double operation
// rounded to nearest; fl is monotone: x <= y implies fl(x) <= fl(y) for
// every operation with the other operand fixed (and for sqrt).
//
// 1. d_lo <= d <= d_hi for the pair's computed distance d: the caller builds
//    d_lo and d_hi by the very expression of the rule from per-axis gaps that
//    are at most (at least) every computed |dx|, |dy|, |dz| of the pairs
//    they cover, so by monotonicity of each step.
// 2. x = fl(d * (-b)) <= x_b: for b >= 0 the product is non-increasing in d,
//    so d >= d_lo gives it; for b < 0 it is increasing and d <= d_hi does.
//    (b NaN or +inf gives q NaN or 0 for every pair; b = -inf gives
//    q = +inf or NaN: the bound is then 0 or full without this step.)
// 3. exp(x) <= e_hi: with an exp whose error is below one ulp, exp(x) <=
//    e^x + ulp(e^x) <= e^x_b (1 + 2^-52) + 2^-1074 and e^x_b <=
//    (exp(x_b) + 2^-1074) / (1 - 2^-52); so exp(x) <= exp(x_b) (1 + 2^-50)
//    + 3 * 2^-1074, which e_hi = fl(fl(exp(x_b) * (1 + 2^-40)) + 2^-1072)
//    exceeds even after its own two roundings. For x_b < -750, e^x_b is
//    below 2^-1082, so such an exp returns 0 and every q is 0 or NaN.
// 4. q = fl(exp(x) * a) <= fl(e_hi * a) for a > 0 (a <= 0 or NaN makes every
//    q <= 0 or NaN), and the halving keeps the order.
// 5. acceptance_count is non-decreasing in q.
// The tests check 3's premise on this platform's exp and the bounds at their
// edges.
std::uint32_t decay_bound_count(const DecayRule& rule, double d_lo, double d_hi) {
    const double a = rule.a;
    const double b = rule.b;
    if (!(a > 0.0) || std::isnan(b) || b == std::numeric_limits<double>::infinity()) {
        return 0;
    }
    if (b == -std::numeric_limits<double>::infinity()) {
        return FULL_COUNT;
    }
    const double x_bound = b >= 0.0 ? d_lo * (-b) : d_hi * (-b);
    if (x_bound < -750.0) {
        return 0;
    }
    const double e_hi = std::exp(x_bound) * (1.0 + 0x1p-40) + 0x1p-1072;
    double q_hi = e_hi * a;
    if (rule.halved) {
        q_hi = q_hi * 0.5;
    }
    return acceptance_count(q_hi);
}

TypeColumns group_by_type(const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    TypeColumns columns;
    for (std::int32_t node = 0; node < n; ++node) {
        columns.nodes[mtypes[static_cast<std::size_t>(node)]].push_back(
            static_cast<std::uint32_t>(node));
    }
    return columns;
}

namespace {

constexpr std::int32_t MOST_SLABS_PER_AXIS = 2048;
constexpr double MOST_BOUND_EVALUATIONS = 0x1p25;

bool is_finite_point(const Point3& point) {
    return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

std::int32_t slab_of(const SpatialBounds::Axis& axis, double x, double origin, double side) {
    const std::int32_t last = axis.slabs() - 1;
    const double guess = std::floor((x - origin) / side);
    std::int32_t slab = guess <= 0.0                         ? 0
                        : guess >= static_cast<double>(last) ? last
                                                             : static_cast<std::int32_t>(guess);
    while (slab > 0 && x < axis.bounds[static_cast<std::size_t>(slab)]) {
        --slab;
    }
    while (slab < last && x >= axis.bounds[static_cast<std::size_t>(slab) + 1]) {
        ++slab;
    }
    return slab;
}

// Slab s holds the x with bounds[s] <= x < bounds[s + 1] (the last slab up
// to bounds[S], the largest x). For two nodes in slabs i < j, x_j - x_i lies
// between bounds[j] - bounds[i + 1] and bounds[j + 1] - bounds[i] as real
// numbers, so their rounded differences bound the computed |dx| from below
// and above; the gaps per offset take the extremes over all slab pairs.
SpatialBounds::Axis make_axis(double low, double high, std::int32_t slabs, double side) {
    SpatialBounds::Axis axis;
    const auto count = static_cast<std::size_t>(slabs);
    axis.bounds.resize(count + 1);
    for (std::size_t s = 0; s < count; ++s) {
        axis.bounds[s] = low + static_cast<double>(s) * side;
    }
    axis.bounds[count] = std::max(high, axis.bounds[count - 1]);
    axis.gap_lo.assign(count, 0.0);
    axis.gap_hi.assign(count, 0.0);
    for (std::size_t offset = 0; offset < count; ++offset) {
        double lo = std::numeric_limits<double>::infinity();
        double hi = 0.0;
        for (std::size_t i = 0; i + offset < count; ++i) {
            if (offset > 0) {
                lo = std::min(lo, axis.bounds[i + offset] - axis.bounds[i + 1]);
            }
            hi = std::max(hi, axis.bounds[i + offset + 1] - axis.bounds[i]);
        }
        axis.gap_lo[offset] = offset == 0 ? 0.0 : std::max(lo, 0.0);
        axis.gap_hi[offset] = hi;
    }
    return axis;
}

}  // namespace

SpatialBounds::SpatialBounds(const std::vector<Point3>& xyz, std::int32_t node_count,
                             const std::vector<std::vector<DecayRule>>& rules_of_group,
                             std::vector<std::uint8_t> groups_of_nodes)
    : n(node_count > 1 ? node_count : 0), group_of_node(std::move(groups_of_nodes)) {
    const auto nodes = static_cast<std::size_t>(n);
    if (group_of_node.empty()) {
        group_of_node.assign(nodes, 0);
    }
    // The extent of the finite positions.
    std::array<double, 3> low{0.0, 0.0, 0.0};
    std::array<double, 3> high{0.0, 0.0, 0.0};
    bool any_finite = false;
    for (std::size_t i = 0; i < nodes; ++i) {
        if (!is_finite_point(xyz[i])) {
            continue;
        }
        for (std::size_t k = 0; k < 3; ++k) {
            low[k] = any_finite ? std::min(low[k], xyz[i][k]) : xyz[i][k];
            high[k] = any_finite ? std::max(high[k], xyz[i][k]) : xyz[i][k];
        }
        any_finite = true;
    }
    // Cells about as wide as the longest decay length of the rules in use,
    // fewer where the bound tables would grow too large.
    std::vector<bool> group_used(rules_of_group.size(), false);
    for (std::size_t i = 0; i < nodes; ++i) {
        group_used[group_of_node[i]] = true;
    }
    double longest_length = 0.0;
    double rule_total = 0.0;
    for (std::size_t g = 0; g < rules_of_group.size(); ++g) {
        if (!group_used[g]) {
            continue;
        }
        for (const DecayRule& rule : rules_of_group[g]) {
            rule_total += 1.0;
            if (rule.a > 0.0 && std::isfinite(rule.b) && rule.b != 0.0) {
                longest_length = std::max(longest_length, 1.0 / std::fabs(rule.b));
            }
        }
    }
    const double most_cells = std::max(
        1.0, std::min(static_cast<double>(n), MOST_BOUND_EVALUATIONS / std::max(rule_total, 1.0)));
    std::array<std::int32_t, 3> slabs{1, 1, 1};
    double side = longest_length;
    if (any_finite && longest_length > 0.0) {
        while (true) {
            double cells = 1.0;
            for (std::size_t k = 0; k < 3; ++k) {
                const double extent = high[k] - low[k];
                const double wanted = std::ceil(extent / side);
                slabs[k] =
                    !(extent > side * 0x1p-30) || !(wanted > 1.0)
                        ? 1
                        : static_cast<std::int32_t>(std::min(wanted, double{MOST_SLABS_PER_AXIS}));
                cells *= slabs[k];
            }
            if (cells <= most_cells) {
                break;
            }
            side *= std::cbrt(cells / most_cells) * 1.01;
        }
    }
    for (std::size_t k = 0; k < 3; ++k) {
        axes[k] = make_axis(low[k], high[k], slabs[k], slabs[k] == 1 ? 1.0 : side);
    }
    // Nodes by cell, in increasing index within each cell.
    const std::int32_t cells = slabs[0] * slabs[1] * slabs[2];
    node_cell.assign(nodes, -1);
    cell_begin.assign(static_cast<std::size_t>(cells) + 1, 0);
    for (std::size_t i = 0; i < nodes; ++i) {
        if (!is_finite_point(xyz[i])) {
            odd_nodes.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        std::array<std::int32_t, 3> slab{};
        for (std::size_t k = 0; k < 3; ++k) {
            slab[k] = slabs[k] == 1 ? 0 : slab_of(axes[k], xyz[i][k], low[k], side);
        }
        const std::int32_t cell = (slab[0] * slabs[1] + slab[1]) * slabs[2] + slab[2];
        node_cell[i] = cell;
        ++cell_begin[static_cast<std::size_t>(cell) + 1];
    }
    for (std::size_t c = 0; c < static_cast<std::size_t>(cells); ++c) {
        cell_begin[c + 1] += cell_begin[c];
    }
    cell_nodes.resize(static_cast<std::size_t>(cell_begin.back()));
    std::vector<std::int32_t> fill(cell_begin.begin(), cell_begin.end() - 1);
    for (std::size_t i = 0; i < nodes; ++i) {
        if (node_cell[i] >= 0) {
            cell_nodes[static_cast<std::size_t>(fill[static_cast<std::size_t>(node_cell[i])]++)] =
                static_cast<std::uint32_t>(i);
        }
    }
    // The same nodes in Morton order of their cells.
    for (std::size_t k = 0; k < 3; ++k) {
        while ((std::int32_t{1} << bits[k]) < slabs[k]) {
            ++bits[k];
        }
        levels = std::max(levels, bits[k]);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        spread[k].assign(static_cast<std::size_t>(slabs[k]), 0);
        for (std::int32_t slab = 0; slab < slabs[k]; ++slab) {
            std::uint32_t code = 0;
            std::int32_t position = 0;
            for (std::int32_t level = 0; level < levels; ++level) {
                for (std::size_t axis = 3; axis-- > 0;) {
                    if (bits[axis] > level) {
                        if (axis == k && ((slab >> level) & 1) != 0) {
                            code |= std::uint32_t{1} << position;
                        }
                        ++position;
                    }
                }
            }
            spread[k][static_cast<std::size_t>(slab)] = code;
        }
    }
    const std::size_t codes = std::size_t{1} << (bits[0] + bits[1] + bits[2]);
    block_begin.assign(codes + 1, 0);
    std::vector<std::uint32_t> code_of_cell(static_cast<std::size_t>(cells));
    for (std::int32_t c = 0; c < cells; ++c) {
        const auto slab = slabs_of_cell(c);
        code_of_cell[static_cast<std::size_t>(c)] = spread[0][static_cast<std::size_t>(slab[0])] |
                                                    spread[1][static_cast<std::size_t>(slab[1])] |
                                                    spread[2][static_cast<std::size_t>(slab[2])];
        block_begin[code_of_cell[static_cast<std::size_t>(c)] + 1] =
            cell_begin[static_cast<std::size_t>(c) + 1] - cell_begin[static_cast<std::size_t>(c)];
    }
    for (std::size_t code = 0; code < codes; ++code) {
        block_begin[code + 1] += block_begin[code];
    }
    block_nodes.resize(cell_nodes.size());
    block_points.resize(cell_nodes.size());
    for (std::int32_t c = 0; c < cells; ++c) {
        const auto from = static_cast<std::size_t>(cell_begin[static_cast<std::size_t>(c)]);
        const auto to = static_cast<std::size_t>(cell_begin[static_cast<std::size_t>(c) + 1]);
        std::copy(cell_nodes.begin() + static_cast<std::ptrdiff_t>(from),
                  cell_nodes.begin() + static_cast<std::ptrdiff_t>(to),
                  block_nodes.begin() + block_begin[code_of_cell[static_cast<std::size_t>(c)]]);
    }
    for (std::size_t i = 0; i < block_nodes.size(); ++i) {
        block_points[i] = xyz[block_nodes[i]];
    }
    // The bound of every cell offset, per group of rows.
    groups.resize(rules_of_group.size());
    for (std::size_t g = 0; g < rules_of_group.size(); ++g) {
        if (!group_used[g]) {
            continue;
        }
        GroupTable& table = groups[g];
        table.used = true;
        table.count.assign(static_cast<std::size_t>(cells), 0);
        table.hazard.assign(static_cast<std::size_t>(cells), 0.0);
        for (std::int32_t dx = 0; dx < slabs[0]; ++dx) {
            for (std::int32_t dy = 0; dy < slabs[1]; ++dy) {
                for (std::int32_t dz = 0; dz < slabs[2]; ++dz) {
                    const auto ux = static_cast<std::size_t>(dx);
                    const auto uy = static_cast<std::size_t>(dy);
                    const auto uz = static_cast<std::size_t>(dz);
                    const double d_lo = std::sqrt(squared_distance(
                        axes[0].gap_lo[ux], axes[1].gap_lo[uy], axes[2].gap_lo[uz]));
                    const double d_hi = std::sqrt(squared_distance(
                        axes[0].gap_hi[ux], axes[1].gap_hi[uy], axes[2].gap_hi[uz]));
                    std::uint32_t count = 0;
                    for (const DecayRule& rule : rules_of_group[g]) {
                        count = std::max(count, decay_bound_count(rule, d_lo, d_hi));
                    }
                    const std::size_t index = offset_index(dx, dy, dz);
                    table.count[index] = count;
                    table.hazard[index] = hazard_of(count);
                    if (count >= 2) {
                        table.reach[0] = std::max(table.reach[0], dx);
                        table.reach[1] = std::max(table.reach[1], dy);
                        table.reach[2] = std::max(table.reach[2], dz);
                    }
                }
            }
        }
        build_levels(table, rules_of_group[g], low, high, rule_total);
    }
}

namespace {

// Bounds by squared distance from a point: a pair whose computed squared
// distance is at least s has a computed distance of at least fl(sqrt(s)), by
// monotonicity of sqrt, and so a count of at most the bound there.
std::uint32_t bound_at_squared(const std::vector<DecayRule>& rules, double s) {
    const double d = std::sqrt(s);
    std::uint32_t count = 0;
    for (const DecayRule& rule : rules) {
        count =
            std::max(count, decay_bound_count(rule, d, std::numeric_limits<double>::infinity()));
    }
    return count;
}

}  // namespace

void SpatialBounds::build_levels(GroupTable& table, const std::vector<DecayRule>& rules,
                                 const std::array<double, 3>& low,
                                 const std::array<double, 3>& high, double rule_total) {
    for (const DecayRule& rule : rules) {
        if (rule.a > 0.0 && rule.b < 0.0) {
            return;  // a rate below 0 bounds by the farthest distance: offsets only
        }
    }
    // No pair's computed squared distance exceeds the box's, by monotonicity.
    const double top_s = squared_distance(high[0] - low[0], high[1] - low[1], high[2] - low[2]);
    if (!std::isfinite(top_s)) {
        return;
    }
    double span = top_s;
    table.far_s = std::numeric_limits<double>::infinity();
    if (bound_at_squared(rules, top_s) <= 1) {
        double near = 0.0;
        double far = top_s;
        for (int step = 0; step < 80 && near < far; ++step) {
            const double middle = near + (far - near) * 0.5;
            if (middle <= near || middle >= far) {
                break;
            }
            (bound_at_squared(rules, middle) <= 1 ? far : near) = middle;
        }
        table.far_s = far;
        span = far;
    }
    const auto levels = static_cast<std::size_t>(
        std::clamp(std::floor(0x1p22 / std::max(rule_total, 1.0)), 64.0, 4096.0));
    table.level_s.resize(levels);
    table.level_count.resize(levels);
    table.level_hazard.resize(levels);
    const double width = span / static_cast<double>(levels);
    for (std::size_t j = 0; j < levels; ++j) {
        table.level_s[j] = static_cast<double>(j) * width;
        table.level_count[j] = bound_at_squared(rules, table.level_s[j]);
        table.level_hazard[j] = hazard_of(table.level_count[j]);
    }
    table.level_scale = width > 0.0 ? 1.0 / width : 0.0;
    table.by_level = true;
}

std::size_t SpatialBounds::offset_index(std::int32_t dx, std::int32_t dy, std::int32_t dz) const {
    return static_cast<std::size_t>((dx * axes[1].slabs() + dy) * axes[2].slabs() + dz);
}


std::array<std::int32_t, 3> SpatialBounds::slabs_of_cell(std::int32_t cell) const {
    const std::int32_t sy = axes[1].slabs();
    const std::int32_t sz = axes[2].slabs();
    return {cell / (sy * sz), (cell / sz) % sy, cell % sz};
}


SpatialBounds::Decision SpatialBounds::locate(const GroupTable& table, const Point3& at_point,
                                              const std::array<std::int32_t, 3>& at_slab,
                                              const std::array<std::int32_t, 3>& to_slab) const {
    Block block{levels, {0, 0, 0}};
    while (true) {
        const Decision decision = decide(table, at_point, at_slab, block);
        if (decision.visit != Visit::Split) {
            return decision;
        }
        const std::int32_t level = block.level - 1;
        for (std::size_t k = 0; k < 3; ++k) {
            if (bits[k] > level) {
                block.base[k] += to_slab[k] & (std::int32_t{1} << level);
            }
        }
        block.level = level;
    }
}

std::uint32_t SpatialBounds::pair_bound(const std::vector<Point3>& xyz, std::int32_t row,
                                        std::int32_t col) const {
    const auto r = static_cast<std::size_t>(row);
    const GroupTable& table = groups[group_of_node[r]];
    const auto at = slabs_of_cell(node_cell[r]);
    const auto to = slabs_of_cell(node_cell[static_cast<std::size_t>(col)]);
    if (table.by_level) {
        const Decision decision = locate(table, xyz[r], at, to);
        return decision.visit == Visit::Skip ? 1 : decision.count;
    }
    const std::int32_t dx = std::abs(to[0] - at[0]);
    const std::int32_t dy = std::abs(to[1] - at[1]);
    const std::int32_t dz = std::abs(to[2] - at[2]);
    if (dx > table.reach[0] || dy > table.reach[1] || dz > table.reach[2]) {
        return 1;
    }
    return table.count[offset_index(dx, dy, dz)];
}

DecayCuts::DecayCuts(const DecayRule& rule, Decisions decisions) : rule_(rule) {
    usable_ = rule.a > 0.0 && rule.a <= 0x1p100 && rule.b > 0.0 && std::isfinite(rule.b);
    if (!usable_ || decisions == Decisions::ByRule) {
        return;  // every decision left to the rule
    }
    bands_.resize(BANDS);
    const double farthest = (800.0 / rule.b) * (800.0 / rule.b);
    // Where the exact rule meets a threshold, as a first guess of the cut.
    const double top = rule.halved ? rule.a * 0.5 : rule.a;
    auto crossing = [&](double threshold) {
        const double d = std::log(top / threshold) / rule.b;
        return d * d;
    };
    auto accept_cut = [&](double threshold) {
        return search(
            farthest, [&](double s) { return probability(s) * (1.0 - 0x1p-40) > threshold; }, true,
            crossing(threshold));
    };
    bands_[0].accept = accept_cut(0x1p-900);
    for (std::size_t band = 1; band < BANDS; ++band) {
        const double low = static_cast<double>(band_low(band)) * 0x1p-24;
        const double high = static_cast<double>(band_high(band) - 1) * 0x1p-24;
        bands_[band].accept = accept_cut(high);
        bands_[band].reject = search(
            farthest, [&](double s) { return probability(s) * (1.0 + 0x1p-40) <= low; }, false,
            crossing(low));
    }
}

std::uint32_t DecayCuts::band_low(std::size_t band) {
    if (band < 8) {
        return static_cast<std::uint32_t>(band);
    }
    return static_cast<std::uint32_t>((8 + (band - 8) % 8) << ((band - 8) / 8));
}

std::uint32_t DecayCuts::band_high(std::size_t band) {
    if (band < 8) {
        return static_cast<std::uint32_t>(band + 1);
    }
    return static_cast<std::uint32_t>((9 + (band - 8) % 8) << ((band - 8) / 8));
}

// A cut is any squared distance where `holds` holds: the search looks for
// the last one from the near side (or the far side) and stops within 2^-28
// of it, which leaves a sliver of pairs to the rule. It first tries a
// bracket of 2^-19 around `guess`, where the rule's exact value crosses the
// threshold, and searches the whole range only when that bracket fails.
template <class Holds>
double DecayCuts::search(double farthest, Holds&& holds, bool from_near, double guess) {
    const double none = from_near ? -1.0 : std::numeric_limits<double>::infinity();
    double good = from_near ? 0.0 : farthest;
    double bad = from_near ? farthest : 0.0;
    const double inner = guess * (1.0 - 0x1p-19);
    const double outer = guess * (1.0 + 0x1p-19);
    const double guess_good = from_near ? inner : outer;
    const double guess_bad = from_near ? outer : inner;
    if (guess > 0.0 && std::isfinite(outer) && holds(guess_good) && !holds(guess_bad)) {
        good = guess_good;
        bad = guess_bad;
    } else {
        if (!holds(good)) {
            return none;
        }
        if (holds(bad)) {
            return from_near ? farthest : 0.0;
        }
    }
    for (int step = 0; step < 200; ++step) {
        const double middle = good + (bad - good) * 0.5;
        if (middle == good || middle == bad ||
            std::abs(bad - good) <= std::max(good, bad) * 0x1p-28) {
            break;
        }
        (holds(middle) ? good : bad) = middle;
    }
    return good;
}

namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

}  // namespace

// Rules are equal when their doubles are, bit for bit.
void DecayCutSet::add(std::size_t number, const DecayRule& rule, std::uint64_t pairs) {
    const auto key = std::make_tuple(bits_of(rule.a), bits_of(rule.b), rule.halved);
    const auto [known, added] = known_.try_emplace(key, static_cast<std::uint32_t>(cuts_.size()));
    const std::size_t distinct = known->second;
    if (added) {
        cuts_.emplace_back(rule, DecayCuts::Decisions::ByRule);
        pairs_.push_back(0);
    }
    index_[number] = known->second;
    const bool short_of_cuts = pairs_[distinct] < FEWEST_PAIRS_FOR_CUTS;
    pairs_[distinct] += std::min(pairs, FEWEST_PAIRS_FOR_CUTS);
    if (short_of_cuts && pairs_[distinct] >= FEWEST_PAIRS_FOR_CUTS && with_cuts_ < MOST_CUT_RULES) {
        cuts_[distinct] = DecayCuts(rule);
        ++with_cuts_;
    }
}

void DecayCutSet::decide_by_cuts() {
    for (DecayCuts& cuts : cuts_) {
        cuts = DecayCuts(cuts.decay_rule());
    }
    with_cuts_ = cuts_.size();
}

void DecayCutSet::decide_by_rule() {
    for (DecayCuts& cuts : cuts_) {
        cuts = DecayCuts(cuts.decay_rule(), DecayCuts::Decisions::ByRule);
    }
}

}  // namespace linkgen::skip
