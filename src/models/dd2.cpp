#include "models/dd2.hpp"

#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/squared_distance.hpp"
#include "scan/fast_scan.hpp"
#include "scan/pair_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

Dd2Tables Dd2::prepare(const Inputs& inputs, std::int32_t n) {
    return prepare_dd2(inputs.a, inputs.b, inputs.xyz, n);
}

void Dd2::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    dd2_share_kernel(prepared, share.start, share.n, share.step, inputs.a, inputs.b,
                     share.edges.rows, share.edges.cols, inputs.xyz, share.seeds.state_seed,
                     share.seeds.stream_seed, share.control);
}

Dd2Tables prepare_dd2(double a, double b, const std::vector<Point3>& xyz, std::int32_t n) {
    Dd2Tables tables;
    tables.params = decay_params(a, b);
    tables.bucket_bits = cut_bucket_bits(n, 1);
    tables.cuts.resize(std::size_t{1} << tables.bucket_bits);
    build_distance_cuts(a, b, tables.bucket_bits, tables.cuts.data());
    const DecaySet set{a, b};
    tables.has_coarse = build_coarse_cuts(&set, 1, squared_distance_sample(xyz, n), tables.coarse);
    tables.coordinates = separate_coordinates(xyz, n);
    return tables;
}

void dd2_share_kernel(const Dd2Tables& tables, std::int32_t start, std::int32_t n,
                      std::int32_t step, double a, double b, NodeIndices& rows, NodeIndices& cols,
                      const std::vector<Point3>& xyz, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control) {
    scan_distance_rows<OnePairRow>(
        start, n, step, rows, cols, xyz, tables.coordinates, state_seed, stream_seed, control,
        [&](std::int32_t, OnePairRow& description) {
            description.pair = tables.params;
            description.cuts = tables.cuts.data();
            description.bucket_bits = tables.bucket_bits;
            description.coarse = tables.has_coarse ? &tables.coarse : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) {
            return reference::dd2_probability(row, col, a, b, xyz);
        });
}

namespace skip {

namespace {

DecayLayout dd2_layout(double a, double b, const std::vector<Point3>& xyz, std::int32_t n) {
    const DecayRule rule{a, b, false};
    DecayCutSet cuts(1);
    cuts.add(0, rule, ordered_pairs(n));
    return DecayLayout{SpatialBounds(xyz, n, {{rule}}, {}), std::move(cuts)};
}

void dd2_share(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
               const std::vector<Point3>& xyz, const DecayLayout& layout, EdgeBuffer& edges,
               const SeedPair& seeds, ScanControl* control) {
    auto count_of = [&](std::int32_t row, std::int32_t, const Point3& col_point) {
        return acceptance_count(
            distance_decay(a, b, pair_distance(xyz[static_cast<std::size_t>(row)], col_point)));
    };
    const DecayCuts& cuts = layout.cuts.of(0);
    if (!cuts.usable()) {
        distance_share(start, n, step, xyz, layout.bounds, edges, seeds, control,
                       by_count(count_of));
        return;
    }
    distance_share(start, n, step, xyz, layout.bounds, edges, seeds, control,
                   [&](Walk& walk, std::int32_t row, std::int32_t, const Point3& col_point,
                       std::uint32_t bound) {
                       const double squared =
                           pair_squared_distance(xyz[static_cast<std::size_t>(row)], col_point);
                       return cuts.accepts(squared, walk.below(bound));
                   });
}

}  // namespace

}  // namespace skip

Dd2::SkipLayout Dd2::skip_layout(const Inputs& inputs, std::int32_t n) {
    return skip::dd2_layout(inputs.a, inputs.b, inputs.xyz, n);
}

void Dd2::skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share) {
    skip::dd2_share(share.start, share.n, share.step, inputs.a, inputs.b, inputs.xyz, layout,
                    share.edges, share.seeds, share.control);
}

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed, ScanControl* control) {
    dd2_share_kernel(prepare_dd2(a, b, xyz, n), start, n, step, a, b, rows, cols, xyz, state_seed,
                     stream_seed, control);
}

double reference::dd2_probability(std::int32_t r, std::int32_t c, double a, double b,
                                  const std::vector<Point3>& xyz) {
    const double d =
        pair_distance(xyz[static_cast<std::size_t>(r)], xyz[static_cast<std::size_t>(c)]);
    return distance_decay(a, b, d);
}

void reference::dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a,
                           double b, NodeIndices& rows, NodeIndices& cols,
                           const std::vector<Point3>& xyz, std::uint64_t state_seed,
                           std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(
        start, n, step, rows, cols, state_seed, stream_seed, control,
        [&](std::int32_t row, std::int32_t col) { return dd2_probability(row, col, a, b, xyz); });
}

}  // namespace linkgen
