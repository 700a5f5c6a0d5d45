#pragma once

// The plain form of every kernel: one generator step and one evaluation of the
// probability rule as written (one exp per pair in the distance models) for
// each pair. Slow by design; the fast kernels in kernels.hpp must reproduce
// these edge for edge, and the benchmarks use them as the baseline.

#include "models/kernels.hpp"

namespace linkgen::reference {

void er_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double p, NodeIndices& rows,
               NodeIndices& cols, std::uint64_t state_seed, std::uint64_t stream_seed,
               ScanControl* control = nullptr);

void sbm_kernel(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                NodeIndices& cols, const std::vector<std::vector<double>>& pathways,
                const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                std::uint64_t stream_seed, ScanControl* control = nullptr);

void dd2_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a, double b,
                NodeIndices& rows, NodeIndices& cols, const std::vector<Point3>& xyz,
                std::uint64_t state_seed, std::uint64_t stream_seed,
                ScanControl* control = nullptr);

// Each distance rule for one pair, as written; the fast kernels fall back on
// these for the pairs their bounds leave open.
double dd2_probability(std::int32_t r, std::int32_t c, double a, double b,
                       const std::vector<Point3>& xyz);

double dd3_probability(std::int32_t r, std::int32_t c, double a1, double b1, double a2, double b2,
                       const std::vector<Point3>& xyz, const std::vector<double>& depths);

double dd2_block_pre_probability(std::int32_t r, std::int32_t c,
                                 const std::vector<BlockParams>& pathways,
                                 const std::vector<std::uint8_t>& mtypes,
                                 const std::vector<Point3>& xyz);

double dd2_block_probability(std::int32_t r, std::int32_t c,
                             const std::vector<std::vector<BlockParams>>& pathways,
                             const std::vector<std::uint8_t>& mtypes,
                             const std::vector<Point3>& xyz);

void dd3_kernel(std::int32_t start, std::int32_t n, std::int32_t step, double a1, double b1,
                double a2, double b2, NodeIndices& rows, NodeIndices& cols,
                const std::vector<Point3>& xyz, const std::vector<double>& depths,
                std::uint64_t state_seed, std::uint64_t stream_seed,
                ScanControl* control = nullptr);

void dd2_block_pre_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                          const std::vector<BlockParams>& pathways, NodeIndices& rows,
                          NodeIndices& cols, const std::vector<Point3>& xyz,
                          const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                          std::uint64_t stream_seed, ScanControl* control = nullptr);

void dd2_block_kernel(std::int32_t start, std::int32_t n, std::int32_t step,
                      const std::vector<std::vector<BlockParams>>& pathways, NodeIndices& rows,
                      NodeIndices& cols, const std::vector<Point3>& xyz,
                      const std::vector<std::uint8_t>& mtypes, std::uint64_t state_seed,
                      std::uint64_t stream_seed, ScanControl* control = nullptr);

}  // namespace linkgen::reference
