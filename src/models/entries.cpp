/*
 * Gives each model an entry point that returns its sampled edges as a Python dict. Apart from the
 * first, which takes no arrays, each one checks its arguments and then hands sample_parallel a
 * callback that runs the model's kernel for one share. The checks come first because kernels index
 * the tables and node arrays without bounds checks of their own. Each share writes to the edge
 * buffer and draws from the seed pair it is handed, while the input arrays are shared by all of
 * them.
 */
#include "models/entries.hpp"

#include "engine/result_dict.hpp"
#include "models/preconditions.hpp"

namespace py = pybind11;

namespace linkgen {

// There are no per-node arrays here whose length could disagree with n, and p is small enough to
// be captured by value.
py::dict model_er(std::int32_t n, double p, std::int32_t threads, std::uint64_t seed1,
                  std::uint64_t seed2) {
    return sample_parallel(n, threads, seed1, seed2,
                           [p](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                               EdgeBuffer& edges, const SeedPair& seeds, ScanControl*) {
                               er_kernel(start, rows_n, step, p, edges.rows, edges.cols,
                                         seeds.state_seed, seeds.stream_seed);
                           });
}

py::dict model_sbm(std::int32_t n, const std::vector<std::vector<double>>& pathways,
                   const std::vector<std::uint8_t>& mtypes, std::int32_t threads,
                   std::uint64_t seed1, std::uint64_t seed2) {
    check_share_count(threads);
    // Ties the table to the types in use before a kernel looks up an entry by them.
    check_type_pair_table(pathways, mtypes, n);
    // The callback captures by reference, so the shares read the caller's arrays without copying
    // them. Nothing may change those arrays while shares run.
    return sample_parallel(n, threads, seed1, seed2,
                           [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                               EdgeBuffer& edges, const SeedPair& seeds, ScanControl*) {
                               sbm_kernel(start, rows_n, step, edges.rows, edges.cols, pathways,
                                          mtypes, seeds.state_seed, seeds.stream_seed);
                           });
}

py::dict model_dd2(std::int32_t n, double a, double b, const std::vector<Point3>& xyz,
                   std::int32_t threads, std::uint64_t seed1, std::uint64_t seed2) {
    check_share_count(threads);
    // The node count arrives separately from the coordinates, so the two have to be compared
    // before nodes are used as indices.
    check_node_sequence("xyz", xyz.size(), n);
    return sample_parallel(n, threads, seed1, seed2,
                           [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                               EdgeBuffer& edges, const SeedPair& seeds, ScanControl*) {
                               dd2_kernel(start, rows_n, step, a, b, edges.rows, edges.cols, xyz,
                                          seeds.state_seed, seeds.stream_seed);
                           });
}

py::dict model_dd3(std::int32_t n, double a1, double b1, double a2, double b2,
                   const std::vector<Point3>& xyz, const std::vector<double>& depths,
                   std::int32_t threads, std::uint64_t seed1, std::uint64_t seed2) {
    check_share_count(threads);
    check_node_sequence("xyz", xyz.size(), n);
    // Depths need their own check, as the kernel reads both arrays with the same node index and a
    // matching xyz says nothing about depths.
    check_node_sequence("depths", depths.size(), n);
    return sample_parallel(n, threads, seed1, seed2,
                           [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                               EdgeBuffer& edges, const SeedPair& seeds, ScanControl*) {
                               // This kernel prepares its own tables, so that work is repeated for
                               // each share. The control argument is left at its null default.
                               dd3_kernel(start, rows_n, step, a1, b1, a2, b2, edges.rows,
                                          edges.cols, xyz, depths, seeds.state_seed,
                                          seeds.stream_seed);
                           });
}

py::dict model_dd2_block_pre(std::int32_t n, const std::vector<BlockParams>& pathways,
                             const std::vector<std::uint8_t>& mtypes,
                             const std::vector<Point3>& xyz, std::int32_t threads,
                             std::uint64_t seed1, std::uint64_t seed2) {
    check_share_count(threads);
    // The table is indexed by the row's type alone, so a node of type 3 needs at least four
    // entries.
    check_row_type_table(pathways, mtypes, n);
    check_node_sequence("xyz", xyz.size(), n);
    return sample_parallel(n, threads, seed1, seed2,
                           [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                               EdgeBuffer& edges, const SeedPair& seeds, ScanControl*) {
                               dd2_block_pre_kernel(start, rows_n, step, pathways, edges.rows,
                                                    edges.cols, xyz, mtypes, seeds.state_seed,
                                                    seeds.stream_seed);
                           });
}

py::dict model_dd2_block(std::int32_t n, const std::vector<std::vector<BlockParams>>& pathways,
                         const std::vector<std::uint8_t>& mtypes, const std::vector<Point3>& xyz,
                         std::int32_t threads, std::uint64_t seed1, std::uint64_t seed2) {
    check_share_count(threads);
    // Here an entry is found by two types, the row's and then the column's, so both the outer
    // table and its inner rows have to fit the types.
    check_type_pair_table(pathways, mtypes, n);
    check_node_sequence("xyz", xyz.size(), n);
    return sample_parallel(n, threads, seed1, seed2,
                           [&](std::int32_t start, std::int32_t rows_n, std::int32_t step,
                               EdgeBuffer& edges, const SeedPair& seeds, ScanControl*) {
                               // Like the other block kernel, this one is given the raw table and
                               // types and no prepared tables, so each share can run independently
                               // of the rest.
                               dd2_block_kernel(start, rows_n, step, pathways, edges.rows,
                                                edges.cols, xyz, mtypes, seeds.state_seed,
                                                seeds.stream_seed);
                           });
}

}  // namespace linkgen
