#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/scan_control.hpp"

namespace linkgen {

using Point3 = std::array<double, 3>;
using BlockParams = std::pair<double, double>;

using NodeIndices = std::vector<std::uint32_t>;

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

double dd3_probability(std::int32_t r, std::int32_t c, double a1, double b1, double a2, double b2,
                       const std::vector<Point3>& xyz, const std::vector<double>& depths);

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

}  // namespace linkgen
