/*
 * Draws directed edges whose probability a * exp(-b * d) decays with distance, the row node's type
 * alone picking (a, b). Two samplers share that rule: prepare builds the tables that sample scans
 * with, and skip_layout builds the cuts and spatial bounds that skip_sample walks. Both
 * preparations come before the shares, which take them as const. Types index pathways unchecked
 * here, so inputs must have been validated first.
 */
#include "models/dd2_block_pre.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "scan/fast_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

double Dd2BlockPre::probability(const Inputs& inputs, std::int32_t row, std::int32_t col) {
    const BlockParams& params = inputs.pathways[inputs.mtypes[static_cast<std::size_t>(row)]];
    const double d = pair_distance(inputs.xyz[static_cast<std::size_t>(row)],
                                   inputs.xyz[static_cast<std::size_t>(col)]);
    return distance_decay(params.first, params.second, d);
}

PairProbabilities Dd2BlockPre::pair_probabilities(const Inputs& inputs, std::int32_t lo,
                                                  std::int32_t hi) {
    // The distance is the same both ways, to the bit; so is the rule of two
    // nodes of one type.
    const auto l = static_cast<std::size_t>(lo);
    const auto h = static_cast<std::size_t>(hi);
    const double d = pair_distance(inputs.xyz[l], inputs.xyz[h]);
    const BlockParams& forward = inputs.pathways[inputs.mtypes[l]];
    const double q_forward = distance_decay(forward.first, forward.second, d);
    // One type means one rule at one distance, so a single exponential serves both directions.
    if (inputs.mtypes[l] == inputs.mtypes[h]) {
        return {q_forward, q_forward};
    }
    const BlockParams& backward = inputs.pathways[inputs.mtypes[h]];
    // Order matters: first the probability with lo as the row, then with hi as the row.
    return {q_forward, distance_decay(backward.first, backward.second, d)};
}

// The result points into inputs.xyz and inputs.mtypes, so inputs must outlive it and keep those
// vectors unresized.
Dd2BlockPre::PairBounds Dd2BlockPre::pair_bounds(const Inputs& inputs, std::int32_t) {
    // Every node's type has its entry (the inputs were checked).
    return PairBounds{DecayThresholdBounds(inputs.pathways), inputs.xyz.data(),
                      inputs.mtypes.data()};
}

Dd2BlockPreTables Dd2BlockPre::prepare(const Inputs& inputs, std::int32_t n) {
    const std::vector<BlockParams>& pathways = inputs.pathways;
    // Types without an entry belong to no row node (the entries were checked).
    const std::size_t types = std::min<std::size_t>(pathways.size(), 256);
    Dd2BlockPreTables tables;
    // More types can mean fewer buckets, since all tables share one entry limit. For n = 4096 and
    // 2 types this gives 10 bits: 1024 buckets per type, with type 1 starting at entry 1024.
    tables.bucket_bits = cut_bucket_bits(n, types);
    const std::size_t buckets = std::size_t{1} << tables.bucket_bits;
    tables.cuts.resize(types * buckets);
    tables.coarse.resize(types);
    tables.has_coarse.resize(types);
    // Depends on positions alone, so one sample fits every type's coarse cuts; it is empty for
    // small n, which selects a fixed layout.
    const std::vector<double> sample = squared_distance_sample(inputs.xyz, n);
    for (std::size_t type = 0; type < types; ++type) {
        tables.params_by_type[type] = decay_params(pathways[type].first, pathways[type].second);
        build_distance_cuts(pathways[type].first, pathways[type].second, tables.bucket_bits,
                            tables.cuts.data() + type * buckets);
        // Fails for a type that can connect but whose rate is not positive and finite or whose
        // amplitude is too large; the flag records this per type.
        tables.has_coarse[type] =
            build_coarse_cuts(&pathways[type], 1, sample, tables.coarse[type]) ? 1 : 0;
    }
    tables.coordinates = separate_coordinates(inputs.xyz, n);
    return tables;
}

void Dd2BlockPre::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    const std::size_t buckets = std::size_t{1} << prepared.bucket_bits;
    scan_distance_rows<RowTypePairRow>(
        share, scan_needs, inputs.xyz, prepared.coordinates,
        [&](std::int32_t row, RowTypePairRow& description) {
            const std::uint8_t type = inputs.mtypes[static_cast<std::size_t>(row)];
            description.pair = prepared.params_by_type[type];
            // Must use the same stride as prepare, or a row would read another type's cuts.
            description.cuts = prepared.cuts.data() + type * buckets;
            description.bucket_bits = prepared.bucket_bits;
            // Null tells the scan that this type has no coarse cuts.
            description.coarse = prepared.has_coarse[type] != 0 ? &prepared.coarse[type] : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) { return probability(inputs, row, col); });
}

Dd2BlockPre::SkipLayout Dd2BlockPre::skip_layout(const Inputs& inputs, std::int32_t n) {
    // The cuts of each row type's rule, numbered by the type.
    // A single node has no pair, and its type may be missing.
    std::array<std::uint64_t, 256> type_size{};
    for (std::int32_t node = 0; node < n && n > 1; ++node) {
        ++type_size[inputs.mtypes[static_cast<std::size_t>(node)]];
    }
    skip::DecayCutSet cuts(256);
    std::vector<std::vector<skip::DecayRule>> rules(256);
    for (std::size_t t = 0; t < 256 && n > 1; ++t) {
        if (type_size[t] != 0) {
            const BlockParams& entry = inputs.pathways[t];
            // The false flag leaves the probability unhalved.
            rules[t].push_back(skip::DecayRule{entry.first, entry.second, false});
            // Counts the ordered pairs whose row has type t: 2 such nodes among n = 5 give 2 * 4 =
            // 8. Widened to 64 bits because the product can exceed 32.
            cuts.add(t, rules[t].front(), type_size[t] * static_cast<std::uint64_t>(n - 1));
        }
    }
    skip::SpatialBounds bounds = skip::typed_bounds(
        inputs.xyz, inputs.mtypes, n, [&](const std::vector<std::uint8_t>&) { return rules; });
    return skip::DecayLayout{std::move(bounds), std::move(cuts)};
}

void Dd2BlockPre::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    // Returns the row's type as the cut number, matching the numbering in skip_layout; the second
    // argument has no influence.
    skip::typed_decay_share(share, inputs.xyz, layout,
                            [&](std::size_t row, std::size_t) { return inputs.mtypes[row]; });
}

}  // namespace linkgen
