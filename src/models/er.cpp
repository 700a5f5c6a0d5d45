#include "models/er.hpp"

#include "scan/fast_scan.hpp"
#include "scan/pair_scan.hpp"
#include "skip/skip_walk.hpp"

namespace linkgen {

void Er::sample(const Inputs& inputs, const Share& share) {
    er_kernel(share.start, share.n, share.step, inputs.p, share.edges.rows, share.edges.cols,
              share.seeds.state_seed, share.seeds.stream_seed, share.control);
}

namespace skip {

namespace {

void er_share(std::int32_t start, std::int32_t n, std::int32_t step, double p, EdgeBuffer& edges,
              const SeedPair& seeds, ScanControl* control) {
    Walk walk(seeds);
    const std::uint32_t count = acceptance_count(p);
    const double hazard = hazard_of(count);
    for_each_share_row(start, n, step, control, [&](std::int32_t row) {
        walk.run(static_cast<std::uint64_t>(n), count, hazard, [&](std::uint64_t col) {
            if (col != static_cast<std::uint64_t>(row)) {
                edges.rows.push_back(static_cast<std::uint32_t>(row));
                edges.cols.push_back(static_cast<std::uint32_t>(col));
            }
        });
    });
}

}  // namespace

}  // namespace skip

Er::SkipLayout Er::skip_layout(const Inputs&, std::int32_t) { return skip::NoLayout{}; }

void Er::skip_sample(const Inputs& inputs, const SkipLayout&, const Share& share) {
    skip::er_share(share.start, share.n, share.step, inputs.p, share.edges, share.seeds,
                   share.control);
}

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control) {
    RowThresholds thresholds;
    thresholds.flat = acceptance_threshold(p);
    scan_threshold_rows(
        start, n, step, rows, cols, state_seed, stream_seed, control,
        [&thresholds](std::int32_t) { return thresholds; }, thresholds.flat == 0);
}

void reference::er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p,
                          NodeIndices& rows, NodeIndices& cols, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control) {
    scan_pairs(start, n, step, rows, cols, state_seed, stream_seed, control,
               [p](std::int32_t, std::int32_t) { return p; });
}

}  // namespace linkgen
