#include "models/dd2_block_pre.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "scan/fast_scan.hpp"
#include "scan/pair_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

Dd2BlockPreTables Dd2BlockPre::prepare(const Inputs& inputs, std::int32_t n) {
    return prepare_dd2_block_pre(inputs.pathways, inputs.xyz, n);
}

void Dd2BlockPre::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    dd2_block_pre_share_kernel(prepared, share.start, share.n, share.step, inputs.pathways,
                               share.edges.rows, share.edges.cols, inputs.xyz, inputs.mtypes,
                               share.seeds.state_seed, share.seeds.stream_seed, share.control);
}

Dd2BlockPreTables prepare_dd2_block_pre(const std::vector<BlockParams>& pathways,
                                        const std::vector<Point3>& xyz, std::int32_t n) {
    // Types without an entry belong to no row node (the entries were checked).
    const std::size_t types = std::min<std::size_t>(pathways.size(), 256);
    Dd2BlockPreTables tables;
    tables.bucket_bits = cut_bucket_bits(n, types);
    const std::size_t buckets = std::size_t{1} << tables.bucket_bits;
    tables.cuts.resize(types * buckets);
    tables.coarse.resize(types);
    tables.has_coarse.resize(types);
    const std::vector<double> sample = squared_distance_sample(xyz, n);
    for (std::size_t type = 0; type < types; ++type) {
        tables.params_by_type[type] = decay_params(pathways[type].first, pathways[type].second);
        build_distance_cuts(pathways[type].first, pathways[type].second, tables.bucket_bits,
                            tables.cuts.data() + type * buckets);
        tables.has_coarse[type] =
            build_coarse_cuts(&pathways[type], 1, sample, tables.coarse[type]) ? 1 : 0;
    }
    tables.coordinates = separate_coordinates(xyz, n);
    return tables;
}

void dd2_block_pre_share_kernel(const Dd2BlockPreTables& tables, std::int32_t start, std::int32_t n,
                                std::int32_t step, const std::vector<BlockParams>& pathways,
                                NodeIndices& rows, NodeIndices& cols,
                                const std::vector<Point3>& xyz,
                                const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                                std::uint64_t stream_seed, ScanControl* control) {
    const std::size_t buckets = std::size_t{1} << tables.bucket_bits;
    scan_distance_rows<RowTypePairRow>(
        start, n, step, rows, cols, xyz, tables.coordinates, state_seed, stream_seed, control,
        [&](std::int32_t row, RowTypePairRow& description) {
            const std::uint8_t type = mtypes[static_cast<std::size_t>(row)];
            description.pair = tables.params_by_type[type];
            description.cuts = tables.cuts.data() + type * buckets;
            description.bucket_bits = tables.bucket_bits;
            description.coarse = tables.has_coarse[type] != 0 ? &tables.coarse[type] : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) {
            return reference::dd2_block_pre_probability(row, col, pathways, mtypes, xyz);
        });
}

Dd2BlockPre::SkipLayout Dd2BlockPre::skip_layout(const Inputs& inputs, std::int32_t n) {
    // The cuts of each row type's rule, numbered by the type.
    std::array<std::uint64_t, 256> type_size{};
    for (std::int32_t node = 0; node < n; ++node) {
        ++type_size[inputs.mtypes[static_cast<std::size_t>(node)]];
    }
    skip::DecayCutSet cuts(256);
    std::vector<std::vector<skip::DecayRule>> rules(256);
    for (std::size_t t = 0; t < 256 && n > 1; ++t) {
        if (type_size[t] != 0) {
            const BlockParams& entry = inputs.pathways[t];
            rules[t].push_back(skip::DecayRule{entry.first, entry.second, false});
            cuts.add(t, rules[t].front(), type_size[t] * static_cast<std::uint64_t>(n - 1));
        }
    }
    skip::SpatialBounds bounds = skip::typed_bounds(
        inputs.xyz, inputs.mtypes, n, [&](const std::vector<std::uint8_t>&) { return rules; });
    return skip::DecayLayout{std::move(bounds), std::move(cuts)};
}

void Dd2BlockPre::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    skip::typed_decay_share(share, inputs.xyz, layout,
                            [&](std::size_t row, std::size_t) { return inputs.mtypes[row]; });
}

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control) {
    dd2_block_pre_share_kernel(prepare_dd2_block_pre(pathways, xyz, n), start, n, step, pathways,
                               rows, cols, xyz, mtypes, state_seed, stream_seed, control);
}

double reference::dd2_block_pre_probability(std::int32_t r, std::int32_t c,
                                            const std::vector<BlockParams>& pathways,
                                            const std::vector<std::uint8_t>& mtypes,
                                            const std::vector<Point3>& xyz) {
    const BlockParams& params = pathways[mtypes[static_cast<std::size_t>(r)]];
    const double d =
        pair_distance(xyz[static_cast<std::size_t>(r)], xyz[static_cast<std::size_t>(c)]);
    return distance_decay(params.first, params.second, d);
}

void reference::dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                                     const std::vector<BlockParams>& pathways, NodeIndices& rows,
                                     NodeIndices& cols, const std::vector<Point3>& xyz,
                                     const std::vector<std::uint8_t>& mtypes,
                                     std::uint64_t state_seed, std::uint64_t stream_seed,
                                     ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [&](std::int32_t row, std::int32_t col) {
                   return dd2_block_pre_probability(row, col, pathways, mtypes, xyz);
               });
}

}  // namespace linkgen
