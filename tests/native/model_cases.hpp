#pragma once

// The models as the native checks and timings call them: one row of case
// inputs per model of linkgen::Models (Cases<Model>), read by checks that
// are written once over every model. A new model needs its row here and
// nothing else in tests/native; a row that is missing fails to compile.
//
// A row holds
//   hard(random, n, odd)  random inputs that lean on the hard cases (odd:
//                         NaN, infinities, subnormals, negative rates, ...),
//                         for the exactness checks of the fast scan;
//   call(population)      inputs over a CallPopulation, for the checks of
//                         whole calls on many threads;
//   timed(population)     labelled settings over a TimingPopulation, for
//                         kernel_timing;
// and, for a model whose skip sampler works on cells (SkipLayout is
// skip::DecayLayout),
//   skip_bounds(draws)    inputs whose cell bounds are checked pair by pair;
//   skip_graphs(draws)    inputs whose skip graphs are drawn with cuts and
//                         by the rule alone.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/pcg32.hpp"
#include "models/catalog.hpp"

namespace model_cases {

using linkgen::BlockParams;
using linkgen::Point3;
using Random = std::mt19937_64;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- every model

template <class M>
struct Tag {
    using Model = M;
};

template <class Body, class... Models>
void for_each_in(linkgen::ModelList<Models...>, Body& body) {
    (body(Tag<Models>{}), ...);
}

// body(Tag<Model>{}) for every model, in the order of linkgen::Models.
template <class Body>
void for_each_model(Body&& body) {
    for_each_in(linkgen::Models{}, body);
}

template <class... Models>
constexpr std::size_t count_of(linkgen::ModelList<Models...>) {
    return sizeof...(Models);
}

constexpr std::size_t MODEL_COUNT = count_of(linkgen::Models{});

// body(Tag<Model>{}) for the model at `index` of linkgen::Models.
template <class Body>
void with_model(std::size_t index, Body&& body) {
    std::size_t at = 0;
    for_each_model([&](auto tag) {
        if (at++ == index) {
            body(tag);
        }
    });
}

// "DD3 a1=0.3 b1=0.005 ...": the model's name, its numbers and the size of
// its tables by type.
template <class Inputs, class Value, class Check>
std::string describe(const linkgen::Parameter<Inputs, Value, Check>& parameter,
                     const Inputs& inputs) {
    if constexpr (std::is_same_v<Value, double>) {
        return std::string(" ") + parameter.name + "=" + std::to_string(inputs.*parameter.member);
    } else if constexpr (std::is_same_v<Check, linkgen::IndexedByTypes<Inputs>>) {
        return " types=" + std::to_string((inputs.*parameter.member).size());
    } else {
        return "";
    }
}

template <class Model>
std::string label(const typename Model::Inputs& inputs) {
    std::string text = Model::name;
    std::apply([&](const auto&... parameter) { ((text += describe(parameter, inputs)), ...); },
               Model::parameters);
    return text;
}

template <class Model>
constexpr bool has_cells = std::is_same_v<typename Model::SkipLayout, linkgen::skip::DecayLayout>;

// ---------------------------------------------------------------- hard inputs

// Probabilities that sit on, next to, or far outside the draw grid.
inline double special_probability(Random& random) {
    const int k = static_cast<int>(random() % (1u << 24));
    switch (random() % 18) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return NaN;
    case 3: return INF;
    case 4: return -INF;
    case 5: return 1.0;
    case 6: return std::nextafter(1.0, 0.0);
    case 7: return 1e-310;  // subnormal
    case 8: return 0x1p-30;  // below the smallest nonzero draw
    case 9: return k * 0x1p-24;  // exactly a draw value
    case 10: return std::nextafter(k * 0x1p-24, 1.0);
    case 11: return std::nextafter(k * 0x1p-24, 0.0);
    case 12: return -0.25;
    case 13: return 1.5;
    // Sparse: a few hits per row, now and then two close together.
    case 14: return std::uniform_real_distribution<double>(0.0, 0.03)(random);
    case 15: return std::uniform_real_distribution<double>(0.0, 0.002)(random);
    default: return std::uniform_real_distribution<double>(0.0, 1.0)(random);
    }
}

inline double special_amplitude(Random& random) {
    switch (random() % 14) {
    case 0: return 0.0;
    case 1: return -0.3;
    case 2: return NaN;
    case 3: return INF;
    case 4: return 2.5;  // saturates near the node
    case 5: return 1e-310;  // subnormal
    case 6: return 1e300;  // beyond the bound's range
    case 7: return 1.0;
    case 8: return static_cast<double>(random() % (1u << 24)) * 0x1p-24;
    default: return std::uniform_real_distribution<double>(0.05, 1.0)(random);
    }
}

inline double special_rate(Random& random) {
    switch (random() % 14) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return NaN;
    case 3: return INF;
    case 4: return -INF;
    case 5: return -0.004;  // grows with distance
    case 6: return 2.0;  // far pairs underflow
    case 7: return -1.0;  // far pairs overflow
    case 8: return 1e-300;
    default: return std::uniform_real_distribution<double>(0.0005, 0.02)(random);
    }
}

inline std::vector<Point3> random_positions(Random& random, std::int32_t n, bool odd_values) {
    std::uniform_real_distribution<double> box(0.0, 1000.0);
    std::vector<Point3> xyz(static_cast<std::size_t>(n));
    for (Point3& point : xyz) {
        point = {box(random), box(random), box(random)};
        if (odd_values) {
            switch (random() % 64) {
            case 0: point[random() % 3] = NaN; break;
            case 1: point[random() % 3] = INF; break;
            case 2: point[random() % 3] = -INF; break;
            case 3: point = xyz.front(); break;  // same position: distance 0
            case 4: point[random() % 3] = 1e300; break;
            default: break;
            }
        }
    }
    return xyz;
}

inline std::vector<double> random_depths(Random& random, std::int32_t n, bool odd_values) {
    std::vector<double> depths(static_cast<std::size_t>(n));
    for (double& depth : depths) {
        // Few distinct values, so that equal depths are common, and some
        // that differ from them by less than a float can tell.
        depth = static_cast<double>(random() % 40);
        if (random() % 8 == 0) {
            depth += std::ldexp(1.0, -40) * static_cast<double>(1 + random() % 3);
        }
        if (odd_values) {
            switch (random() % 32) {
            case 0: depth = NaN; break;
            case 1: depth = INF; break;
            case 2: depth = -INF; break;
            case 3: depth = -0.0; break;
            case 4: depth = 0.0; break;
            case 5: depth = 1e300; break;  // beyond float's range
            case 6: depth = -1e300; break;
            case 7: depth = 1e-310; break;  // subnormal
            default: break;
            }
        }
    }
    return depths;
}

inline std::vector<std::uint8_t> random_types(Random& random, std::int32_t n, int type_count) {
    std::vector<std::uint8_t> mtypes(static_cast<std::size_t>(n));
    for (std::uint8_t& type : mtypes) {
        type = static_cast<std::uint8_t>(random() % static_cast<unsigned>(type_count));
    }
    return mtypes;
}

inline BlockParams random_block(Random& random, bool odd_values) {
    if (odd_values) {
        return {special_amplitude(random), special_rate(random)};
    }
    return {std::uniform_real_distribution<double>(0.05, 0.6)(random),
            std::uniform_real_distribution<double>(0.001, 0.01)(random)};
}

inline int random_type_count(Random& random) { return static_cast<int>(1 + random() % 6); }

// ---------------------------------------------------------------- populations

// The nodes and tables of the checks of whole calls: positions in a small
// box, so that many pairs connect; three types.
struct CallPopulation {
    std::vector<Point3> xyz;
    std::vector<double> depths;
    std::vector<std::uint8_t> mtypes;
    std::vector<std::vector<double>> type_pairs;
    std::vector<BlockParams> row_blocks;
    std::vector<std::vector<BlockParams>> pair_blocks;

    explicit CallPopulation(std::int32_t n) {
        linkgen::Pcg32 values(7, 11);
        for (std::int32_t i = 0; i < n; ++i) {
            xyz.push_back({10.0 * values.next_uniform(), 10.0 * values.next_uniform(),
                           10.0 * values.next_uniform()});
            depths.push_back(static_cast<double>(values.next_u32() % 5));
            mtypes.push_back(static_cast<std::uint8_t>(values.next_u32() % 3));
        }
        for (int t = 0; t < 3; ++t) {
            type_pairs.emplace_back();
            pair_blocks.emplace_back();
            row_blocks.emplace_back(0.2 + 0.3 * t, 0.1 * t);
            for (int s = 0; s < 3; ++s) {
                type_pairs.back().push_back(0.1 + 0.25 * s + 0.05 * t);
                pair_blocks.back().emplace_back(0.9 - 0.2 * s, 0.05 * (t + s));
            }
        }
    }
};

// The nodes of the timings: positions uniform in a 1000^3 box, five node
// types, depths in layers of 10; and the benchmark's SBM population, five
// types with shares of 35, 25, 20, 12 and 8 %.
struct TimingPopulation {
    std::vector<Point3> xyz;
    std::vector<std::uint8_t> mtypes;
    std::vector<double> depths;
    std::vector<std::uint8_t> shared_types;

    explicit TimingPopulation(std::int32_t n) {
        Random random(7);
        std::uniform_real_distribution<double> box(0.0, 1000.0);
        xyz.resize(static_cast<std::size_t>(n));
        for (Point3& point : xyz) {
            point = {box(random), box(random), box(random)};
        }
        mtypes.resize(static_cast<std::size_t>(n));
        depths.resize(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < mtypes.size(); ++i) {
            mtypes[i] = static_cast<std::uint8_t>(random() % 5);
            depths[i] = static_cast<double>(static_cast<int>(xyz[i][2] / 10.0));
        }
        shared_types.resize(static_cast<std::size_t>(n));
        std::discrete_distribution<int> shares({35, 25, 20, 12, 8});
        for (std::uint8_t& type : shared_types) {
            type = static_cast<std::uint8_t>(shares(random));
        }
    }
};

template <class Model>
struct Timed {
    std::string label;
    typename Model::Inputs inputs;
};

// The draws of one population of the cell-bound checks: two decay rules and
// nodes that lean on the edges of the cells.
struct BoundDraws {
    double a1, b1, a2, b2;
    std::vector<Point3> xyz;
    std::vector<double> depths;
    std::vector<std::uint8_t> mtypes;  // types 0, 1 and 2
};

// The draws of one population of the checks of skip graphs with and without
// cuts: a rule the cuts can take (a, b), a rate they cannot (odd_rate, below
// 0 or steep), and the nodes.
struct GraphDraws {
    double a, b, odd_rate;
    std::vector<Point3> xyz;
    std::vector<double> depths;
    std::vector<std::uint8_t> mtypes;  // types 0 .. 3
};

// ---------------------------------------------------------------- the rows

template <class Model>
struct Cases;

template <>
struct Cases<linkgen::Er> {
    using Inputs = linkgen::Er::Inputs;
    static Inputs hard(Random& random, std::int32_t, bool odd) {
        return {odd ? special_probability(random)
                    : std::uniform_real_distribution<double>(0.0, 0.4)(random)};
    }
    static Inputs call(const CallPopulation&) { return {0.3}; }
    static std::vector<Timed<linkgen::Er>> timed(const TimingPopulation&) {
        std::vector<Timed<linkgen::Er>> settings;
        for (double p : {0.001, 0.01, 0.3}) {
            settings.push_back({"ER p=" + std::to_string(p).substr(0, 5), {p}});
        }
        return settings;
    }
};

template <>
struct Cases<linkgen::Sbm> {
    using Inputs = linkgen::Sbm::Inputs;
    static Inputs hard(Random& random, std::int32_t n, bool odd) {
        const int types = random_type_count(random);
        std::vector<std::vector<double>> pathways(static_cast<std::size_t>(types));
        for (auto& row : pathways) {
            row.resize(static_cast<std::size_t>(types));
            for (double& entry : row) {
                entry = odd ? special_probability(random)
                            : std::uniform_real_distribution<double>(0.0, 0.3)(random);
            }
        }
        // Rows of a type none of whose pairs can connect take no draws: the
        // stream jumps past them.
        if (types > 1 && random() % 3 == 0) {
            const double never[] = {0.0, -0.0, NaN, -INF, -1.0, -1e-300};
            for (double& entry : pathways[random() % static_cast<unsigned>(types)]) {
                entry = never[random() % 6];
            }
        }
        std::vector<std::uint8_t> mtypes = random_types(random, n, types);
        return {std::move(pathways), std::move(mtypes)};
    }
    static Inputs call(const CallPopulation& p) { return {p.type_pairs, p.mtypes}; }
    static std::vector<Timed<linkgen::Sbm>> timed(const TimingPopulation& p) {
        std::vector<std::vector<double>> sbm(5, std::vector<double>(5));
        for (std::size_t t = 0; t < 5; ++t) {
            for (std::size_t s = 0; s < 5; ++s) {
                sbm[t][s] = 0.002 * static_cast<double>(1 + t + s);
            }
        }
        // The benchmark's dense table and that table over 25.
        const std::vector<std::vector<double>> dense = {{0.30, 0.20, 0.10, 0.35, 0.15},
                                                        {0.25, 0.40, 0.15, 0.10, 0.20},
                                                        {0.10, 0.15, 0.50, 0.20, 0.30},
                                                        {0.35, 0.10, 0.20, 0.30, 0.25},
                                                        {0.15, 0.20, 0.30, 0.25, 0.40}};
        std::vector<std::vector<double>> sparse = dense;
        for (std::vector<double>& line : sparse) {
            for (double& q : line) {
                q /= 25.0;
            }
        }
        return {{"SBM 5 types", {sbm, p.mtypes}},
                {"SBM bench sparse", {sparse, p.shared_types}},
                {"SBM bench dense", {dense, p.shared_types}}};
    }
};

template <>
struct Cases<linkgen::Dd2> {
    using Inputs = linkgen::Dd2::Inputs;
    static Inputs hard(Random& random, std::int32_t n, bool odd) {
        const BlockParams params = random_block(random, odd);
        return {params.first, params.second, random_positions(random, n, odd)};
    }
    static Inputs call(const CallPopulation& p) { return {0.9, 0.2, p.xyz}; }
    static std::vector<Timed<linkgen::Dd2>> timed(const TimingPopulation& p) {
        return {{"DD2 a=0.3 b=0.005", {0.3, 0.005, p.xyz}}};
    }
    static Inputs skip_bounds(const BoundDraws& d) { return {d.a1, d.b1, d.xyz}; }
    static std::vector<Inputs> skip_graphs(const GraphDraws& d) { return {{d.a, d.b, d.xyz}}; }
};

template <>
struct Cases<linkgen::Dd3> {
    using Inputs = linkgen::Dd3::Inputs;
    static Inputs hard(Random& random, std::int32_t n, bool odd) {
        const BlockParams first = random_block(random, odd);
        const BlockParams second = random_block(random, odd);
        std::vector<Point3> xyz = random_positions(random, n, odd);
        std::vector<double> depths = random_depths(random, n, odd);
        return {first.first,   first.second,   second.first,
                second.second, std::move(xyz), std::move(depths)};
    }
    static Inputs call(const CallPopulation& p) { return {0.9, 0.2, 0.6, 0.1, p.xyz, p.depths}; }
    static std::vector<Timed<linkgen::Dd3>> timed(const TimingPopulation& p) {
        return {{"DD3", {0.3, 0.005, 0.15, 0.004, p.xyz, p.depths}}};
    }
    static Inputs skip_bounds(const BoundDraws& d) {
        return {d.a1, d.b1, d.a2, d.b2, d.xyz, d.depths};
    }
    static std::vector<Inputs> skip_graphs(const GraphDraws& d) {
        return {{d.a, d.b, 0.8, d.b * 0.5, d.xyz, d.depths},
                {2.0, d.b, d.a, d.odd_rate, d.xyz, d.depths}};
    }
};

template <>
struct Cases<linkgen::Dd2BlockPre> {
    using Inputs = linkgen::Dd2BlockPre::Inputs;
    static Inputs hard(Random& random, std::int32_t n, bool odd) {
        const int types = random_type_count(random);
        std::vector<BlockParams> pathways(static_cast<std::size_t>(types));
        for (BlockParams& entry : pathways) {
            entry = random_block(random, odd);
        }
        std::vector<std::uint8_t> mtypes = random_types(random, n, types);
        std::vector<Point3> xyz = random_positions(random, n, odd);
        return {std::move(pathways), std::move(mtypes), std::move(xyz)};
    }
    static Inputs call(const CallPopulation& p) { return {p.row_blocks, p.mtypes, p.xyz}; }
    static std::vector<Timed<linkgen::Dd2BlockPre>> timed(const TimingPopulation& p) {
        std::vector<BlockParams> pre(5);
        for (std::size_t t = 0; t < 5; ++t) {
            const auto type = static_cast<double>(t);
            pre[t] = {0.3 - 0.04 * type, 0.005 + 0.0005 * type};
        }
        return {{"DD2_block_pre", {pre, p.mtypes, p.xyz}}};
    }
    static Inputs skip_bounds(const BoundDraws& d) {
        return {{{d.a1, d.b1}, {d.a2, d.b2}, {d.a1, d.b2}}, d.mtypes, d.xyz};
    }
    static std::vector<Inputs> skip_graphs(const GraphDraws& d) {
        return {{{{d.a, d.b}, {1.0, d.b * 2}, {0.5, d.odd_rate}, {d.a, d.b}}, d.mtypes, d.xyz}};
    }
};

template <>
struct Cases<linkgen::Dd2Block> {
    using Inputs = linkgen::Dd2Block::Inputs;
    static Inputs hard(Random& random, std::int32_t n, bool odd) {
        const int types = random_type_count(random);
        std::vector<std::vector<BlockParams>> pathways(static_cast<std::size_t>(types));
        for (auto& row : pathways) {
            row.resize(static_cast<std::size_t>(types));
            for (BlockParams& entry : row) {
                entry = random_block(random, odd);
            }
        }
        std::vector<std::uint8_t> mtypes = random_types(random, n, types);
        std::vector<Point3> xyz = random_positions(random, n, odd);
        return {std::move(pathways), std::move(mtypes), std::move(xyz)};
    }
    static Inputs call(const CallPopulation& p) { return {p.pair_blocks, p.mtypes, p.xyz}; }
    static std::vector<Timed<linkgen::Dd2Block>> timed(const TimingPopulation& p) {
        std::vector<std::vector<BlockParams>> block(5, std::vector<BlockParams>(5));
        for (std::size_t t = 0; t < 5; ++t) {
            for (std::size_t s = 0; s < 5; ++s) {
                const auto types = static_cast<double>(t + s);
                block[t][s] = {0.3 - 0.02 * types, 0.005 + 0.0003 * types};
            }
        }
        return {{"DD2_block", {block, p.mtypes, p.xyz}}};
    }
    static Inputs skip_bounds(const BoundDraws& d) {
        // Type 2 rows meet only types 0 and 1 when a single node has type 2.
        std::vector<std::uint8_t> mtypes = d.mtypes;
        for (auto& type : mtypes) {
            if (type == 2) {
                type = 1;
            }
        }
        mtypes[0] = 2;
        return {{{{d.a1, d.b1}, {d.a2, d.b2}, {0.0, d.b1}},
                 {{d.a2, d.b1}, {d.a1, -d.b2}, {d.a1, d.b1}},
                 {{1.0, 0.0}, {d.a2, d.b2}}},
                std::move(mtypes),
                d.xyz};
    }
    static std::vector<Inputs> skip_graphs(const GraphDraws& d) {
        std::vector<std::vector<BlockParams>> block(4);
        for (std::size_t t = 0; t < 4; ++t) {
            for (std::size_t s = 0; s < 4; ++s) {
                block[t].push_back({t == s ? 1.2 : d.a * 0.5, (t + s == 3) ? d.odd_rate : d.b});
            }
        }
        return {{block, d.mtypes, d.xyz}};
    }
};

}  // namespace model_cases
