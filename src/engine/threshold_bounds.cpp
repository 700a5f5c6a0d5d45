#include "engine/threshold_bounds.hpp"

#include <cmath>
#include <limits>

#include "engine/acceptance_threshold.hpp"
#include "engine/distance_rule.hpp"
#include "engine/draws.hpp"

namespace linkgen {

namespace {

// Most buckets per rule: the nearest ones merge into the first beyond it.
constexpr std::uint64_t MOST_BUCKETS = 8192;

// The bound's relative margin: the rule's root and exp each round within an
// ulp, so that a pair's probability exceeds the one at its bucket's nearest
// squared distance by a factor of at most 1 + 2^-50.
constexpr double MARGIN = 1 + 0x1p-20;

bool is_decay(const BlockParams& rule) {
    const double amplitude = rule.first;
    const double rate = rule.second;
    return amplitude > 0 && amplitude <= 0x1p30 && rate > 0 &&
           rate < std::numeric_limits<double>::infinity();
}

std::uint64_t key_of(double squared, int shift) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &squared, sizeof(bits));
    return bits >> shift;
}

double squared_of(std::uint64_t key, int shift) {
    const std::uint64_t bits = key << shift;
    double squared = 0;
    std::memcpy(&squared, &bits, sizeof(squared));
    return squared;
}

}  // namespace

DecayThresholdBounds::DecayThresholdBounds(const std::vector<BlockParams>& rules) {
    // From where every rule is within 2^-12 of its amplitude to where every
    // one is below 2^-26, beyond which the threshold is 1 or 0.
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last = 0;
    for (const BlockParams& rule : rules) {
        if (!is_decay(rule)) {
            continue;
        }
        const double nearest = 0x1p-12 / rule.second;
        const double farthest =
            std::max(0.0, (std::log(rule.first) + 26 * std::log(2.0)) / rule.second);
        first = std::min(first, key_of(nearest * nearest, KEY_SHIFT));
        last = std::max(last, key_of(farthest * farthest, KEY_SHIFT) + 1);
    }
    if (first <= last) {
        first_key_ = std::max(first, last - std::min(last, MOST_BUCKETS - 1));
        buckets_ = last - first_key_ + 1;
    }
    table_.assign(rules.size() * buckets_, DRAW_RANGE);
    for (std::size_t r = 0; r < rules.size(); ++r) {
        if (!is_decay(rules[r])) {
            continue;
        }
        for (std::uint64_t bucket = 0; bucket < buckets_; ++bucket) {
            const double nearest = bucket == 0 ? 0.0 : squared_of(first_key_ + bucket, KEY_SHIFT);
            const double q =
                distance_decay(rules[r].first, rules[r].second, std::sqrt(nearest)) * MARGIN;
            table_[r * buckets_ + bucket] = std::max<std::uint32_t>(1, acceptance_threshold(q));
        }
    }
}

}  // namespace linkgen
