/*
 * Samples edges whose probability decays with distance, by two routes over one rule. For the scan,
 * prepare builds cut tables and coordinate copies that sample reads; for the skip sampler,
 * skip_layout builds spatial bounds and cuts that skip_sample reads. Each builder must run before
 * its shares, with the same inputs, since the shares read both.
 */
#include "models/dd2.hpp"

#include <utility>
#include <vector>

#include "engine/distance_rule.hpp"
#include "engine/squared_distance.hpp"
#include "scan/fast_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

double Dd2::probability(const Inputs& inputs, std::int32_t row, std::int32_t col) {
    const double d = pair_distance(inputs.xyz[static_cast<std::size_t>(row)],
                                   inputs.xyz[static_cast<std::size_t>(col)]);
    // With a = 0.5, b = 0.01 and d = 100 this is 0.5 exp(-1), about 0.184.
    return distance_decay(inputs.a, inputs.b, d);
}

// The result points into inputs.xyz, so the inputs must outlive it and keep their positions in
// place.
Dd2::PairBounds Dd2::pair_bounds(const Inputs& inputs, std::int32_t) {
    return PairBounds{DecayThresholdBounds({{inputs.a, inputs.b}}), inputs.xyz.data()};
}

Dd2Tables Dd2::prepare(const Inputs& inputs, std::int32_t n) {
    const double a = inputs.a;
    const double b = inputs.b;
    Dd2Tables tables;
    tables.params = decay_params(a, b);
    tables.bucket_bits = cut_bucket_bits(n, 1);
    // Sized before the build, which writes through a raw pointer: 10 bits, for example, need 1024
    // entries.
    tables.cuts.resize(std::size_t{1} << tables.bucket_bits);
    build_distance_cuts(a, b, tables.bucket_bits, tables.cuts.data());
    const DecaySet set{a, b};
    tables.has_coarse =
        build_coarse_cuts(&set, 1, squared_distance_sample(inputs.xyz, n), tables.coarse);
    tables.coordinates = separate_coordinates(inputs.xyz, n);
    return tables;
}

void Dd2::sample(const Inputs& inputs, const Prepared& prepared, const Share& share) {
    scan_distance_rows<OnePairRow>(
        share, scan_needs, inputs.xyz, prepared.coordinates,
        [&](std::int32_t, OnePairRow& description) {
            // One rule serves every row, so each gets the same description; its pointers borrow
            // from prepared, which must outlive the scan.
            description.pair = prepared.params;
            description.cuts = prepared.cuts.data();
            description.bucket_bits = prepared.bucket_bits;
            description.coarse = prepared.has_coarse ? &prepared.coarse : nullptr;
        },
        [&](std::int32_t row, std::int32_t col) { return probability(inputs, row, col); });
}

namespace skip {

namespace {

DecayLayout dd2_layout(double a, double b, const std::vector<Point3>& xyz, std::int32_t n) {
    const DecayRule rule{a, b, false};
    DecayCutSet cuts(1);
    // The single rule takes slot 0, the one dd2_share reads back.
    cuts.add(0, rule, ordered_pairs(n));
    return DecayLayout{SpatialBounds(xyz, n, {{rule}}, {}), std::move(cuts)};
}

void dd2_share(const Share& share, double a, double b, const std::vector<Point3>& xyz,
               const DecayLayout& layout) {
    auto count_of = [&](std::int32_t row, std::int32_t, const Point3& col_point) {
        return acceptance_count(
            distance_decay(a, b, pair_distance(xyz[static_cast<std::size_t>(row)], col_point)));
    };
    const DecayCuts& cuts = layout.cuts.of(0);
    // Without usable cuts, each pair put to the test has its count computed from the rule itself.
    if (!cuts.usable()) {
        distance_share(share, xyz, layout.bounds, by_count(count_of));
        return;
    }
    distance_share(share, xyz, layout.bounds,
                   [&](Walk& walk, std::int32_t row, std::int32_t, const Point3& col_point,
                       std::uint32_t bound) {
                       // The cuts take the squared distance, so this path calls neither
                       // pair_distance nor distance_decay.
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
    skip::dd2_share(share, inputs.a, inputs.b, inputs.xyz, layout);
}

}  // namespace linkgen
