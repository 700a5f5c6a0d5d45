#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "models/model_declaration.hpp"
#include "scan/scan_type_tables.hpp"
#include "skip/skip_sampler.hpp"

namespace linkgen {

// What every share of an SBM call reads, made once per call before the
// shares run: the draw thresholds of each row type, and whether no pair of
// the call can connect.
struct SbmTables {
    TypeColumnTables thresholds;
    bool no_pair_connects;
};

// SBM: a pair connects with the probability pathways[row type][column type].
struct Sbm {
    struct Inputs {
        std::vector<std::vector<double>> pathways;
        std::vector<std::uint8_t> mtypes;
    };
    static constexpr const char* name = "SBM";
    static constexpr auto parameters =
        std::make_tuple(parameter("pathways", &Inputs::pathways, indexed_by_types(&Inputs::mtypes)),
                        parameter("mtypes", &Inputs::mtypes));
    static double probability(const Inputs& inputs, std::int32_t row, std::int32_t col);
    static bool symmetric(const Inputs& inputs) { return table_is_symmetric(inputs.pathways); }
    static constexpr ScanNeeds scan_needs = THRESHOLD_SCAN_NEEDS;
    using Prepared = SbmTables;
    static Prepared prepare(const Inputs& inputs, std::int32_t n);
    static void sample(const Inputs& inputs, const Prepared& prepared, const Share& share);
    // Every pair's thresholds, exactly, from a table by type pair.
    struct PairBounds {
        std::size_t type_count = 0;
        std::vector<std::uint32_t> thresholds;  // row type * type_count + column type
        const std::uint8_t* types = nullptr;
        PairThresholds upper(std::int32_t lo, std::int32_t hi) const {
            const std::size_t t = types[lo];
            const std::size_t s = types[hi];
            return {thresholds[t * type_count + s], thresholds[s * type_count + t]};
        }
    };
    static PairBounds pair_bounds(const Inputs& inputs, std::int32_t n);
    // The skip sampler: what it builds once per call, then one share.
    using SkipLayout = skip::TypeColumns;
    static SkipLayout skip_layout(const Inputs& inputs, std::int32_t n);
    static void skip_sample(const Inputs& inputs, const SkipLayout& layout, const Share& share);
};

}  // namespace linkgen
