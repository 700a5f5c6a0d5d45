#pragma once

// Upper bounds on the acceptance thresholds of a pair's two directions that
// cost no evaluation of the rule: for a sampler that settles most pairs on
// bounds and evaluates the rule only where they do not settle it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/value_types.hpp"

namespace linkgen {

// For a pair lo < hi: numbers at least acceptance_threshold of the rule's
// probability of lo -> hi (forward) and of hi -> lo (backward).
struct PairThresholds {
    std::uint32_t forward;
    std::uint32_t backward;
};

// The probabilities of a pair's two directions, lo -> hi (forward) and
// hi -> lo (backward).
struct PairProbabilities {
    double forward;
    double backward;
};

// Bounds on the thresholds of distance rules a exp(-b d) (distance_decay),
// by squared distance: buckets of squared distances, 16 per octave, shared
// by all the rules, and per rule and bucket the threshold at the bucket's
// nearest squared distance, raised by a relative margin far above the
// rounding of the root and of exp. The rule decreases with distance, so the
// last bucket bounds every squared distance beyond it and the first every
// one below. A rule that is not a decay (an amplitude outside (0, 2^30], a
// rate outside (0, inf), NaN) is bounded by 2^24: it is left to the rule.
class DecayThresholdBounds {
   public:
    DecayThresholdBounds() = default;
    explicit DecayThresholdBounds(const std::vector<BlockParams>& rules);

    // The bucket of a squared distance, as the rules compute it.
    std::size_t bucket(double squared) const {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &squared, sizeof(bits));
        const std::uint64_t key = (bits & ~SIGN_BIT) >> KEY_SHIFT;
        if (key <= first_key_) {
            return 0;
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(key - first_key_, buckets_ - 1));
    }

    // The bound of rule `rule` (its place in the constructor's list) over
    // the bucket.
    std::uint32_t upper(std::size_t rule, std::size_t bucket) const {
        return table_[rule * buckets_ + bucket];
    }

   private:
    static constexpr std::uint64_t SIGN_BIT = std::uint64_t{1} << 63;
    // The exponent and the top four bits of the significand: 16 buckets per octave.
    static constexpr int KEY_SHIFT = 48;
    std::uint64_t first_key_ = 0;
    std::uint64_t buckets_ = 1;
    std::vector<std::uint32_t> table_;
};

}  // namespace linkgen
