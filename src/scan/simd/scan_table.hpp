// An instruction set's table of scan kernels, SCAN_OPS: included last by the
// set's unit, after simd/scan_kernels.hpp (and the coarse loop where the set
// has it).

#include "scan/scan_ops.hpp"
#include "scan/scan_rows.hpp"

namespace linkgen::LINKGEN_SIMD_NAMESPACE {

namespace {

template <class Row>
constexpr DistanceKernels<Row> distance_kernels() {
    return DistanceKernels<Row>{decide_distance<Row>, cut_distance<Row>,
                                CoarseCutLoop<Row>::function};
}

}  // namespace

extern const ScanOps SCAN_OPS;
const ScanOps SCAN_OPS = {PATH,
                          CAPABILITIES,
                          draw_and_select,
                          distance_kernels<OnePairRow>(),
                          distance_kernels<TypePairRow>(),
                          distance_kernels<DepthOrderRow>()};

}  // namespace linkgen::LINKGEN_SIMD_NAMESPACE
