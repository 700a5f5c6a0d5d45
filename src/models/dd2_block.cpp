#include "models/dd2_block.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "scan/fast_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

double Dd2Block::probability(const Inputs& inputs, std::int32_t row, std::int32_t col) {
    const auto r = static_cast<std::size_t>(row);
    const auto c = static_cast<std::size_t>(col);
    const BlockParams& params = inputs.pathways[inputs.mtypes[r]][inputs.mtypes[c]];
    const double d = pair_distance(inputs.xyz[r], inputs.xyz[c]);
    return distance_decay(params.first, params.second, d);
}

PairProbabilities Dd2Block::pair_probabilities(const Inputs& inputs, std::int32_t lo,
                                               std::int32_t hi) {
    // The distance is the same both ways, to the bit; so is the rule of two
    // nodes of one type.
    const auto l = static_cast<std::size_t>(lo);
    const auto h = static_cast<std::size_t>(hi);
    const double d = pair_distance(inputs.xyz[l], inputs.xyz[h]);
    const std::uint8_t t = inputs.mtypes[l];
    const std::uint8_t s = inputs.mtypes[h];
    const BlockParams& forward = inputs.pathways[t][s];
    const double q_forward = distance_decay(forward.first, forward.second, d);
    if (t == s) {
        return {q_forward, q_forward};
    }
    const BlockParams& backward = inputs.pathways[s][t];
    return {q_forward, distance_decay(backward.first, backward.second, d)};
}

Dd2Block::PairBounds Dd2Block::pair_bounds(const Inputs& inputs, std::int32_t n) {
    PairBounds bounds;
    if (n <= 1) {
        return bounds;
    }
    const std::size_t k =
        std::size_t{*std::max_element(inputs.mtypes.begin(), inputs.mtypes.begin() + n)} + 1;
    if (k > MOST_BOUNDED_TYPES) {
        return bounds;
    }
    // Entries a ragged table lacks belong to no pair: a NaN rule, bounded by 2^24.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<BlockParams> rules(k * k, BlockParams{nan, nan});
    const auto& pathways = inputs.pathways;
    for (std::size_t t = 0; t < k && t < pathways.size(); ++t) {
        for (std::size_t s = 0; s < k && s < pathways[t].size(); ++s) {
            rules[t * k + s] = pathways[t][s];
        }
    }
    bounds.decay = DecayThresholdBounds(rules);
    bounds.type_count = k;
    bounds.xyz = inputs.xyz.data();
    bounds.types = inputs.mtypes.data();
    return bounds;
}

Dd2Block::SkipLayout Dd2Block::skip_layout(const Inputs& inputs, std::int32_t n) {
    // A row of type t meets every column type that occurs, its own only if
    // another node has it (the entry may be missing otherwise).
    // A single node has no pair, and its type may be missing.
    std::array<std::int64_t, 256> type_size{};
    for (std::int32_t node = 0; node < n && n > 1; ++node) {
        ++type_size[inputs.mtypes[static_cast<std::size_t>(node)]];
    }
    auto meets = [&](std::size_t t, std::size_t s) {
        return n > 1 && type_size[t] != 0 && type_size[s] != 0 && (s != t || type_size[t] > 1);
    };
    // The cuts of each pair of types, numbered row type * 256 + column type.
    skip::DecayCutSet cuts(256 * 256);
    for (std::size_t t = 0; t < 256; ++t) {
        for (std::size_t s = 0; s < 256; ++s) {
            if (meets(t, s)) {
                const BlockParams& entry = inputs.pathways[t][s];
                const std::uint64_t pairs =
                    static_cast<std::uint64_t>(type_size[t]) *
                    static_cast<std::uint64_t>(type_size[s] - (s == t ? 1 : 0));
                cuts.add(t * 256 + s, skip::DecayRule{entry.first, entry.second, false}, pairs);
            }
        }
    }
    skip::SpatialBounds bounds =
        skip::typed_bounds(inputs.xyz, inputs.mtypes, n, [&](const std::vector<std::uint8_t>&) {
            std::vector<std::vector<skip::DecayRule>> rules(256);
            for (std::size_t t = 0; t < 256; ++t) {
                for (std::size_t s = 0; s < 256; ++s) {
                    if (meets(t, s)) {
                        const BlockParams& entry = inputs.pathways[t][s];
                        rules[t].push_back(skip::DecayRule{entry.first, entry.second, false});
                    }
                }
            }
            return rules;
        });
    return skip::DecayLayout{std::move(bounds), std::move(cuts)};
}

void Dd2Block::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    const auto& types = inputs.mtypes;
    // The number must be formed as in skip_layout, or a pair would be judged by the cuts of other
    // types: row type 2 and column type 5 give 2 * 256 + 5 = 517. The row type is widened before
    // it is multiplied.
    skip::typed_decay_share(share, inputs.xyz, layout, [&](std::size_t row, std::size_t col) {
        return std::size_t{types[row]} * 256 + types[col];
    });
}

Dd2BlockTables Dd2Block::prepare(const Inputs& inputs, std::int32_t n) {
    const std::vector<std::vector<BlockParams>>& pathways = inputs.pathways;
    const std::vector<std::uint8_t>& mtypes = inputs.mtypes;
    Dd2BlockTables tables;
    tables.index_by_type.fill(-1);
    // Column types run below the largest type present; the cut tables of a
    // row type hold one set per column type. (A lone node's types may be
    // missing, and it pairs with nothing.)
    std::size_t column_types = 1;
    if (n > 1) {
        const auto end = mtypes.begin() + n;
        column_types = std::size_t{*std::max_element(mtypes.begin(), end)} + 1;
    }
    tables.bucket_bits = cut_bucket_bits(n, column_types * column_types);
    tables.coordinates = separate_coordinates(inputs.xyz, n);
    if (n <= 1) {
        return tables;
    }
    const std::size_t buckets = std::size_t{1} << tables.bucket_bits;
    const std::vector<double> sample = squared_distance_sample(inputs.xyz, n);
    // Entries past the end of a type's list are needed by no column its rows
    // pair with, and connect nothing here.
    std::vector<DecaySet> sets(column_types);
    for (std::size_t node = 0; node < static_cast<std::size_t>(n); ++node) {
        const std::uint8_t type = mtypes[node];
        if (tables.index_by_type[type] >= 0) {
            continue;
        }
        const std::vector<BlockParams>& entries = pathways[type];
        Dd2BlockRowTables row_tables;
        row_tables.cuts.resize(column_types * buckets);
        for (std::size_t other = 0; other < column_types; ++other) {
            sets[other] = other < entries.size() ? entries[other] : BlockParams{0.0, 0.0};
            row_tables.params[other] = decay_params(sets[other].first, sets[other].second);
            build_distance_cuts(sets[other].first, sets[other].second, tables.bucket_bits,
                                row_tables.cuts.data() + other * buckets);
        }
        row_tables.has_coarse =
            build_coarse_envelope(sets.data(), column_types, sample, row_tables.coarse);
        tables.index_by_type[type] = static_cast<int>(tables.by_index.size());
        tables.by_index.push_back(std::move(row_tables));
    }
    return tables;
}

void Dd2Block::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    const std::vector<std::uint8_t>& mtypes = inputs.mtypes;
    scan_distance_rows<TypePairRow>(
        share, scan_needs, inputs.xyz, prepared.coordinates,
        [&](std::int32_t row, TypePairRow& description) {
            const std::uint8_t type = mtypes[static_cast<std::size_t>(row)];
            const Dd2BlockRowTables& row_tables =
                prepared.by_index[static_cast<std::size_t>(prepared.index_by_type[type])];
            description.by_column_type = row_tables.params.data();
            description.types = mtypes.data();
            description.cuts = row_tables.cuts.data();
            description.bucket_bits = prepared.bucket_bits;
            description.coarse = row_tables.has_coarse ? &row_tables.coarse : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) { return probability(inputs, row, col); });
}

}  // namespace linkgen
