#pragma once

// The second sampler of every model: the same law as the scan, pair by pair,
// at a cost of O(n + edges) instead of one draw per ordered pair.
//
// Law. The scan accepts a pair of double probability q when q > k * 2^-24
// for its 24-bit draw k, so the pair is an edge with probability K / 2^24,
// K = acceptance_count(q) the number of draws k in 0 .. 2^24 - 1 below
// q * 2^24. This sampler makes every ordered pair an edge independently with
// that same probability, K computed from the same q (the plain rule of each
// model, the same evaluation order and the same exp).
//
// Method. Per row, the candidate columns are laid out as runs of slots, each
// run with one bound U >= K over its pairs. Candidates come from a Poisson
// walk over the runs: a run of m slots at bound U has the hazard
// lambda = -log(1 - U 2^-24) per slot; an Exp(1) budget E is spent run after
// run, and a candidate falls at slot floor(E / lambda) of the run it runs out
// in, after which E is drawn afresh. A candidate is kept with probability
// K / U by one bounded integer draw, so in exact arithmetic every pair is an
// edge with probability (U / 2^24) (K / U) = K / 2^24, independently.
// ER: one run per row over all columns. SBM: one run per column type. The
// distance models: a grid of cells about one decay length wide, the cells
// again in Morton order as a tree of blocks; per row the tree is walked from
// the root, a block bounded from the row's own position (or, with rates
// below 0, by cell offset) and walked whole once it promises under half a
// candidate, split otherwise; blocks where every pair has K <= 1 are left to
// the far field, one run at U = 1 over all columns that keeps only the
// columns the tree left out; nodes without finite positions pair with every
// node at U = 2^24. Per row the columns are sorted before they are stored.
//
// Rounding of the walk (the only departure from the exact law): E is
// -log(V) for V of 53 random bits (so a gap of hazard above 36.7 has lost
// its 2^-53 of probability), E loses at most 2^-53 * 74 < 2^-46 per run it
// crosses and per candidate (the subtraction and the division that places
// the candidate), and lambda comes from log1p with under an ulp of error, so
// each slot is a candidate with its probability off by a relative 2^-52.
// The total variation distance between the law of a row's edges and the
// exact one is therefore at most (runs crossed + candidates) * 2^-46 plus
// 2^-51 times the row's expected candidates: below 3 * 10^-9 for a row that
// crosses 10^5 runs and keeps 10^5 candidates.
//
// Seeds. Share i owns the rows i, i + shares, ... as in the scan and draws
// from its own Pcg32, seeded from the share's seed pair; the graph depends on
// seed1, seed2 and shares only, not on how the shares are spread over threads
// or calls. Edges come by share, by row, then by column.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/edge_buffer.hpp"
#include "engine/scan_control.hpp"
#include "engine/seeds.hpp"
#include "engine/value_types.hpp"

namespace linkgen::skip {

constexpr std::uint32_t FULL_COUNT = std::uint32_t{1} << 24;

// How many of the 2^24 draws k * 2^-24 lie strictly below q: 0 for q <= 0 and
// NaN, 2^24 for q >= 1, ceil(q * 2^24) in between (q * 2^24 is exact).
std::uint32_t acceptance_count(double q);

// One decay rule p = exp(d * (-b)) * a, halved afterwards when `halved`
// (the equal-depth rule of the depth model, with a = a1 * a2 and b = b1 + b2
// rounded as that rule rounds them).
struct DecayRule {
    double a;
    double b;
    bool halved;
};

// An acceptance count that no pair whose computed distance d lies in
// [d_lo, d_hi] can exceed under `rule`; see the proof in skip_sampler.cpp.
std::uint32_t decay_bound_count(const DecayRule& rule, double d_lo, double d_hi);

// Decides candidates of one decaying rule a exp(-b d), halved afterwards
// when the rule says so, mostly without its exp: the pair is kept when
// q > j 2^-24 for a uniform j below the bound, and per band of j two squared
// distances settle it: up to the first, q exceeds every j of the band; from
// the second on, q reaches none. Where q is normal, the computed q lies
// within 2^-42 of a exp(-b d) at the computed d (rounding d * (-b) moves the
// exponent by at most 745 * 2^-53, exp adds under an ulp, the product half
// an ulp), and halving a q of at least 2^-1021 is exact, so the halved q
// lies within the same 2^-42 of a exp(-b d) / 2. One evaluation at a cut,
// taken with a margin of 2^-40 each way, therefore speaks for every distance
// on its side (a farther q that is not normal, or whose half is not, lies
// below 2^-1020, below every j >= 1 that a reject cut speaks for). The bands
// of j >= 1 compare with at least 2^-24, where q and its exp are normal for
// a <= 2^100; the band of j = 0 (q > 0) is cut on the near side only, at
// q > 2^-900 (its exp then above 2^-1000, normal), its far side evaluated.
// Pairs between the two cuts are evaluated. Usable for 0 < a <= 2^100 and
// finite b > 0.
class DecayCuts {
   public:
    // ByRule leaves every decision to the rule, for checking the cuts.
    enum class Decisions { ByCuts, ByRule };
    explicit DecayCuts(const DecayRule& rule, Decisions decisions = Decisions::ByCuts);
    bool usable() const { return usable_; }
    // Whether any decision is left to the cuts (else every one is the rule's).
    bool has_cuts() const { return !bands_.empty(); }
    const DecayRule& decay_rule() const { return rule_; }
    // The plain rule's q at this computed squared distance.
    double probability(double squared) const {
        const double q = distance_decay(rule_.a, rule_.b, std::sqrt(squared));
        return rule_.halved ? q * 0.5 : q;
    }
    // Whether q(squared distance) > j 2^-24, as the plain rule decides it.
    bool accepts(double squared, std::uint32_t j) const {
        if (bands_.empty()) {
            return probability(squared) > static_cast<double>(j) * 0x1p-24;
        }
        const Band& band = bands_[band_of(j)];
        if (squared <= band.accept) {
            return true;
        }
        if (squared >= band.reject) {
            return false;
        }
        return probability(squared) > static_cast<double>(j) * 0x1p-24;
    }
    // Whether a candidate found at `bound` is kept, deciding as a keep by
    // the pair's acceptance count K does and drawing j = draw() exactly
    // where it draws: kept without a draw when K = bound (q above
    // (bound - 1) 2^-24, as K never exceeds the bound), dropped without one
    // when K = 0 (q not above 0), else kept when q > j 2^-24. The rule is
    // evaluated at most once.
    template <class Draw>
    bool keeps(double squared, std::uint32_t bound, Draw&& draw) const {
        if (bands_.empty()) {
            const std::uint32_t count = acceptance_count(probability(squared));
            return count == bound || (count != 0 && draw() < count);
        }
        double q = 0.0;
        bool evaluated = false;
        auto above = [&](std::uint32_t j) {
            const Band& band = bands_[band_of(j)];
            if (squared <= band.accept) {
                return true;
            }
            if (squared >= band.reject) {
                return false;
            }
            if (!evaluated) {
                q = probability(squared);
                evaluated = true;
            }
            return q > static_cast<double>(j) * 0x1p-24;
        };
        if (above(bound - 1)) {
            return true;
        }
        if (!above(0)) {
            return false;
        }
        return above(draw());
    }

   private:
    static constexpr std::size_t BANDS = 8 + 21 * 8;  // 0 .. 7 one each, then 8 per octave
    struct Band {
        double accept = -1.0;  // q > every j of the band at squared distances up to this
        double reject = std::numeric_limits<double>::infinity();  // q > none from this on
    };
    static std::uint32_t band_low(std::size_t band);
    static std::uint32_t band_high(std::size_t band);
    static std::size_t band_of(std::uint32_t j) {
        if (j < 8) {
            return j;
        }
        const int top = 31 - __builtin_clz(j);
        return 8 + static_cast<std::size_t>(top - 3) * 8 + ((j >> (top - 3)) & 7u);
    }
    template <class Holds>
    static double search(double farthest, Holds&& holds, bool from_near, double guess);

    DecayRule rule_;
    bool usable_ = false;
    std::vector<Band> bands_;  // BANDS of them, or none where the rule decides alone
};

// The cuts of every decay rule a distance model's candidates can meet, under
// the model's own numbering of its rules (a depth order, a row type, a pair
// of types), each distinct (a, b, halved) once. The cuts of one rule cost
// some 6,000 evaluations of it to build and a few cache lines to read per
// candidate, and a rule's candidates are a small part of its pairs (a few
// per 10^4 in a sparse spatial graph): a rule gets cuts once it decides at
// least FEWEST_PAIRS_FOR_CUTS ordered pairs, where they pay for themselves,
// and at most MOST_CUT_RULES rules get them; the others are decided by the
// rule, which draws the same graph.
class DecayCutSet {
   public:
    static constexpr std::uint64_t FEWEST_PAIRS_FOR_CUTS = std::uint64_t{1} << 27;
    static constexpr std::size_t MOST_CUT_RULES = 4096;
    explicit DecayCutSet(std::size_t numbers) : index_(numbers, 0) {}
    // Numbers the model never asks for need no rule.
    void add(std::size_t number, const DecayRule& rule, std::uint64_t pairs);
    const DecayCuts& of(std::size_t number) const { return cuts_[index_[number]]; }
    std::size_t distinct() const { return cuts_.size(); }
    std::size_t with_cuts() const { return with_cuts_; }
    // Every decision by the rule, or by cuts wherever usable whatever the
    // pairs, for checking the cuts.
    void decide_by_rule();
    void decide_by_cuts();

   private:
    std::vector<DecayCuts> cuts_;
    std::vector<std::uint64_t> pairs_;  // per distinct rule, summed over its numbers
    std::size_t with_cuts_ = 0;
    std::vector<std::uint32_t> index_;
    std::map<std::tuple<std::uint64_t, std::uint64_t, bool>, std::uint32_t> known_;
};

// The nodes 0 .. n-1 grouped by type, each group in increasing order.
struct TypeColumns {
    std::array<std::vector<std::uint32_t>, 256> nodes;
};
TypeColumns group_by_type(const std::vector<std::uint8_t>& mtypes, std::int32_t n);

// A grid of cells over the positions of the first n nodes and, per group of
// rows that share their rules (one group, or one per row type), the bound of
// every cell offset. Built once per call and read by every share.
class SpatialBounds {
   public:
    // rules_of_group[g] lists the rules a row of group g can use with any
    // column; group_of_node[i] is node i's group (empty: every node in group 0).
    SpatialBounds(const std::vector<Point3>& xyz, std::int32_t n,
                  const std::vector<std::vector<DecayRule>>& rules_of_group,
                  std::vector<std::uint8_t> group_of_node);

    struct Axis {
        std::vector<double> bounds;  // slab s holds bounds[s] <= x < bounds[s + 1]
        std::vector<double> gap_lo;  // per slab offset: at most any |computed dx|
        std::vector<double> gap_hi;  // per slab offset: at least any |computed dx|
        std::int32_t slabs() const { return static_cast<std::int32_t>(bounds.size()) - 1; }
    };
    // Bounds by cell offset, for any rules (rates of either sign).
    struct GroupTable {
        std::vector<std::uint32_t> count;  // per offset (|dx|, |dy|, |dz|)
        std::vector<double> hazard;  // -log1p(-count 2^-24)
        std::array<std::int32_t, 3> reach{};  // offsets beyond reach have count <= 1
        bool used = false;
        // Bounds by the squared distance from the row's own position to a
        // cell, for groups whose rules all decay (no rate below 0): a cell
        // whose squared gap s is at least level_s[j] has count at most
        // level_count[j]; from far_s on, at most 1.
        bool by_level = false;
        double level_scale = 0.0;  // about levels per unit of s
        double far_s = 0.0;
        std::vector<double> level_s;
        std::vector<std::uint32_t> level_count;
        std::vector<double> level_hazard;
        std::size_t level_of(double s) const;
    };

    std::int32_t n;
    std::array<Axis, 3> axes;
    std::vector<std::int32_t> cell_begin;  // nodes of cell c: cell_nodes[begin[c] .. begin[c+1])
    std::vector<std::uint32_t> cell_nodes;  // by cell, then by index
    std::vector<std::int32_t> node_cell;  // -1: a coordinate is not finite
    std::vector<std::uint32_t> odd_nodes;  // nodes with a coordinate that is not finite
    std::vector<std::uint8_t> group_of_node;
    std::vector<GroupTable> groups;
    // The cells again in Morton order (axis k padded to 2^bits[k] slabs), so
    // that every aligned block of 2^l slabs per axis is one run of nodes:
    // block nodes are block_nodes[block_begin[code] .. block_begin[code + size]).
    std::array<std::int32_t, 3> bits{};
    std::int32_t levels = 0;  // the largest of bits
    std::array<std::vector<std::uint32_t>, 3> spread;  // slab -> its Morton bits, per axis
    std::vector<std::int32_t> block_begin;
    std::vector<std::uint32_t> block_nodes;
    std::vector<Point3> block_points;  // the positions of block_nodes, read in order

    // One block of the tree over the cells, seen from one row: skipped
    // (every pair far), walked whole at `count`, or split into its children.
    struct Block {
        std::int32_t level;
        std::array<std::int32_t, 3> base;
    };
    enum class Visit { Skip, Walk, Split };
    struct Decision {
        Visit visit;
        std::uint32_t count;
        double hazard;
        std::size_t code;
        std::size_t size;
    };
    Decision decide(const GroupTable& table, const Point3& at_point,
                    const std::array<std::int32_t, 3>& at_slab, const Block& block) const;
    // Down the tree from the root along the cell at to_slab, deciding as the
    // walk decides: where that cell's pairs with the row are settled.
    Decision locate(const GroupTable& table, const Point3& at_point,
                    const std::array<std::int32_t, 3>& at_slab,
                    const std::array<std::int32_t, 3>& to_slab) const;

    std::size_t offset_index(std::int32_t dx, std::int32_t dy, std::int32_t dz) const;
    // The rounded square of the gap between coordinate x of a node in slab
    // `from` and any node of slab `to` along axis k: at most the rounded
    // square of their computed difference.
    double squared_gap(std::size_t k, double x, std::int32_t from, std::int32_t to) const;
    // The bound the samplers use for the pair (row, col) of two nodes with
    // finite positions: the count of its cell, or 1 in the far field.
    std::uint32_t pair_bound(const std::vector<Point3>& xyz, std::int32_t row,
                             std::int32_t col) const;
    std::array<std::int32_t, 3> slabs_of_cell(std::int32_t cell) const;

   private:
    static void build_levels(GroupTable& table, const std::vector<DecayRule>& rules,
                             const std::array<double, 3>& low, const std::array<double, 3>& high,
                             double rule_total);
};

// Inline: the walk of every row calls these about once per candidate.

inline std::size_t SpatialBounds::GroupTable::level_of(double s) const {
    const double guess = s * level_scale;
    const std::size_t last = level_s.size() - 1;
    std::size_t j = guess < static_cast<double>(last) ? static_cast<std::size_t>(guess) : last;
    while (j > 0 && level_s[j] > s) {
        --j;
    }
    return j;
}

inline double SpatialBounds::squared_gap(std::size_t k, double x, std::int32_t from,
                                         std::int32_t to) const {
    if (to == from) {
        return 0.0;
    }
    const auto& edges = axes[k].bounds;
    const double gap = to > from ? edges[static_cast<std::size_t>(to)] - x
                                 : x - edges[static_cast<std::size_t>(to) + 1];
    return gap * gap;
}

// Blocks are walked whole while they promise at most this many candidates.
inline constexpr double CANDIDATES_PER_WHOLE_BLOCK = 0.5 * 0x1p24;

inline SpatialBounds::Decision SpatialBounds::decide(const GroupTable& table,
                                                     const Point3& at_point,
                                                     const std::array<std::int32_t, 3>& at_slab,
                                                     const Block& block) const {
    std::array<double, 3> gap{};
    std::int32_t free_bits = 0;
    std::size_t code = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::int32_t width = std::int32_t{1} << std::min(bits[k], block.level);
        free_bits += std::min(bits[k], block.level);
        const std::int32_t first = block.base[k];
        const std::int32_t last = std::min(first + width, axes[k].slabs()) - 1;
        if (first > last) {
            return Decision{Visit::Skip, 0, 0.0, 0, 0};
        }
        const std::int32_t nearest = std::clamp(at_slab[k], first, last);
        gap[k] = squared_gap(k, at_point[k], at_slab[k], nearest);
        code |= spread[k][static_cast<std::size_t>(first)];
    }
    const double squared = (gap[0] + gap[1]) + gap[2];
    const std::size_t size = std::size_t{1} << free_bits;
    if (squared >= table.far_s) {
        return Decision{Visit::Skip, 0, 0.0, code, size};
    }
    const std::int32_t nodes = block_begin[code + size] - block_begin[code];
    if (nodes == 0) {
        return Decision{Visit::Skip, 0, 0.0, code, size};
    }
    const std::size_t level = table.level_of(squared);
    const std::uint32_t count = table.level_count[level];
    const bool whole =
        block.level == 0 || static_cast<double>(nodes) * count <= CANDIDATES_PER_WHOLE_BLOCK;
    return Decision{whole ? Visit::Walk : Visit::Split, count, table.level_hazard[level], code,
                    size};
}

// The ordered pairs r != c of n nodes.
inline std::uint64_t ordered_pairs(std::int32_t n) {
    return n > 1 ? static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n - 1) : 0;
}

// What a distance model's skip sampler builds once per call and every share
// reads: the cells with their bounds, and the cuts of its rules.
struct DecayLayout {
    SpatialBounds bounds;
    DecayCutSet cuts;
};

// What a model's skip sampler builds once per call when it needs nothing.
// The samplers themselves are the models' (skip_sample in each model file),
// written with the walk of skip_walk.hpp.
struct NoLayout {};

// The rate of candidates per slot of a run at acceptance count `count`:
// -log(1 - count 2^-24), infinite at the full count.
double hazard_of(std::uint32_t count);

}  // namespace linkgen::skip
