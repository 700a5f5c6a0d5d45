/*
 * Declares the functions that run one connection model each and hand the result back as a Python
 * dict. Every function takes the node count n, the model's own inputs, a thread count and two
 * 64-bit seeds. Because the result is a Python object, the calling thread must hold the GIL when
 * it receives it.
 */
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "models/kernels.hpp"

namespace linkgen {

pybind11::dict model_er(std::int32_t n, double p, std::int32_t threads, std::uint64_t seed1,
                        std::uint64_t seed2);

// Types are stored in 8 bits, so at most 256 can be told apart. The nested vector doesn't itself
// force pathways to be square.
pybind11::dict model_sbm(std::int32_t n, const std::vector<std::vector<double>>& pathways,
                         const std::vector<std::uint8_t>& mtypes, std::int32_t threads,
                         std::uint64_t seed1, std::uint64_t seed2);

pybind11::dict model_dd2(std::int32_t n, double a, double b, const std::vector<Point3>& xyz,
                         std::int32_t threads, std::uint64_t seed1, std::uint64_t seed2);

pybind11::dict model_dd3(std::int32_t n, double a1, double b1, double a2, double b2,
                         const std::vector<Point3>& xyz, const std::vector<double>& depths,
                         std::int32_t threads, std::uint64_t seed1, std::uint64_t seed2);

pybind11::dict model_dd2_block_pre(std::int32_t n, const std::vector<BlockParams>& pathways,
                                   const std::vector<std::uint8_t>& mtypes,
                                   const std::vector<Point3>& xyz, std::int32_t threads,
                                   std::uint64_t seed1, std::uint64_t seed2);

// Here pathways is nested, while model_dd2_block_pre takes a flat list.
pybind11::dict model_dd2_block(std::int32_t n,
                               const std::vector<std::vector<BlockParams>>& pathways,
                               const std::vector<std::uint8_t>& mtypes,
                               const std::vector<Point3>& xyz, std::int32_t threads,
                               std::uint64_t seed1, std::uint64_t seed2);

}  // namespace linkgen
