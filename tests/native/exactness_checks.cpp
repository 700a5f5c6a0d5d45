// Every fast kernel against the plain scan of the same rule, on random inputs
// that lean on the hard cases: probabilities on and next to the draw grid,
// k = 0 draws, NaN, infinities, subnormals, negative rates, amplitudes above
// 1, tied and non-finite depths, rows of every length modulo the vector width
// and across chunk boundaries, and every share layout. Each case is sampled
// once by the reference and once per dispatch path this CPU supports.
#include "exactness_checks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/distance_rule.hpp"
#include "models/catalog.hpp"
#include "scan/fast_scan.hpp"
#include "scan/scan_ops.hpp"

namespace {

using linkgen::BlockParams;
using linkgen::NodeIndices;
using linkgen::Point3;
using linkgen::SimdPath;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// One sampled share, as a kernel call sees it.
using KernelCall =
    std::function<void(std::int32_t start, std::int32_t n, std::int32_t step, NodeIndices& rows,
                       NodeIndices& cols, std::uint64_t, std::uint64_t)>;

struct Case {
    std::string label;
    std::int32_t n;
    std::int32_t start;
    std::int32_t step;
    std::uint64_t state_seed;
    std::uint64_t stream_seed;
    KernelCall reference;
    KernelCall fast;
};

// The pairs a share visits: its rows times n - 1.
std::uint64_t share_pairs(const Case& c) {
    if (c.n <= 1 || c.start >= c.n) {
        return 0;
    }
    const std::uint64_t rows =
        static_cast<std::uint64_t>(c.n - 1 - c.start) / static_cast<std::uint64_t>(c.step) + 1;
    return rows * static_cast<std::uint64_t>(c.n - 1);
}

// Probabilities that sit on, next to, or far outside the draw grid.
double special_probability(std::mt19937_64& random) {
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

double special_amplitude(std::mt19937_64& random) {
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

double special_rate(std::mt19937_64& random) {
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

std::vector<Point3> random_positions(std::mt19937_64& random, std::int32_t n, bool odd_values) {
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

std::vector<double> random_depths(std::mt19937_64& random, std::int32_t n, bool odd_values) {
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

std::vector<std::uint8_t> random_types(std::mt19937_64& random, std::int32_t n, int type_count) {
    std::vector<std::uint8_t> mtypes(static_cast<std::size_t>(n));
    for (std::uint8_t& type : mtypes) {
        type = static_cast<std::uint8_t>(random() % static_cast<unsigned>(type_count));
    }
    return mtypes;
}

BlockParams random_block(std::mt19937_64& random, bool odd_values) {
    if (odd_values) {
        return {special_amplitude(random), special_rate(random)};
    }
    return {std::uniform_real_distribution<double>(0.05, 0.6)(random),
            std::uniform_real_distribution<double>(0.001, 0.01)(random)};
}

// Node counts: most mid-sized, some tiny (rows shorter than a vector), some
// across the scan's column chunks.
std::int32_t random_n(std::mt19937_64& random) {
    switch (random() % 10) {
    case 0: return static_cast<std::int32_t>(random() % 40);
    case 1: return static_cast<std::int32_t>(4090 + random() % 4200);
    default: return static_cast<std::int32_t>(200 + random() % 2200);
    }
}

Case make_case(std::mt19937_64& random) {
    Case c;
    c.n = random_n(random);
    c.step = static_cast<std::int32_t>(1 + random() % 4);
    c.start = static_cast<std::int32_t>(random() % static_cast<unsigned>(c.step));
    c.state_seed = random();
    c.stream_seed = random();
    const bool odd = random() % 2 == 0;
    const std::int32_t n = c.n;
    switch (random() % 6) {
    case 0: {
        const double p = odd ? special_probability(random)
                             : std::uniform_real_distribution<double>(0.0, 0.4)(random);
        c.label = "ER p=" + std::to_string(p);
        c.reference = [p](auto start, auto size, auto step, auto& rows, auto& cols, auto s1,
                          auto s2) {
            linkgen::reference::er_kernel(start, size, step, p, rows, cols, s1, s2);
        };
        c.fast = [p](auto start, auto size, auto step, auto& rows, auto& cols, auto s1, auto s2) {
            linkgen::er_kernel(start, size, step, p, rows, cols, s1, s2);
        };
        break;
    }
    case 1: {
        const int types = static_cast<int>(1 + random() % 6);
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
        auto mtypes = random_types(random, n, types);
        c.label = "SBM types=" + std::to_string(types);
        c.reference = [pathways, mtypes](auto start, auto size, auto step, auto& rows, auto& cols,
                                         auto s1, auto s2) {
            linkgen::reference::sbm_kernel(start, size, step, rows, cols, pathways, mtypes, s1, s2);
        };
        c.fast = [pathways, mtypes](auto start, auto size, auto step, auto& rows, auto& cols,
                                    auto s1, auto s2) {
            linkgen::sbm_kernel(start, size, step, rows, cols, pathways, mtypes, s1, s2);
        };
        break;
    }
    case 2: {
        const BlockParams params = random_block(random, odd);
        const double a = params.first;
        const double b = params.second;
        auto xyz = random_positions(random, n, odd);
        c.label = "DD2 a=" + std::to_string(a) + " b=" + std::to_string(b);
        c.reference = [a, b, xyz](auto start, auto size, auto step, auto& rows, auto& cols, auto s1,
                                  auto s2) {
            linkgen::reference::dd2_kernel(start, size, step, a, b, rows, cols, xyz, s1, s2);
        };
        c.fast = [a, b, xyz](auto start, auto size, auto step, auto& rows, auto& cols, auto s1,
                             auto s2) {
            linkgen::dd2_kernel(start, size, step, a, b, rows, cols, xyz, s1, s2);
        };
        break;
    }
    case 3: {
        const BlockParams first = random_block(random, odd);
        const BlockParams second = random_block(random, odd);
        const double a1 = first.first, b1 = first.second;
        const double a2 = second.first, b2 = second.second;
        auto xyz = random_positions(random, n, odd);
        auto depths = random_depths(random, n, odd);
        c.label = "DD3 a1=" + std::to_string(a1) + " b1=" + std::to_string(b1) +
                  " a2=" + std::to_string(a2) + " b2=" + std::to_string(b2);
        c.reference = [=](auto start, auto size, auto step, auto& rows, auto& cols, auto s1,
                          auto s2) {
            linkgen::reference::dd3_kernel(start, size, step, a1, b1, a2, b2, rows, cols, xyz,
                                           depths, s1, s2);
        };
        c.fast = [=](auto start, auto size, auto step, auto& rows, auto& cols, auto s1, auto s2) {
            linkgen::dd3_kernel(start, size, step, a1, b1, a2, b2, rows, cols, xyz, depths, s1, s2);
        };
        break;
    }
    case 4: {
        const int types = static_cast<int>(1 + random() % 6);
        std::vector<BlockParams> pathways(static_cast<std::size_t>(types));
        for (BlockParams& entry : pathways) {
            entry = random_block(random, odd);
        }
        auto mtypes = random_types(random, n, types);
        auto xyz = random_positions(random, n, odd);
        c.label = "DD2_block_pre types=" + std::to_string(types);
        c.reference = [=](auto start, auto size, auto step, auto& rows, auto& cols, auto s1,
                          auto s2) {
            linkgen::reference::dd2_block_pre_kernel(start, size, step, pathways, rows, cols, xyz,
                                                     mtypes, s1, s2);
        };
        c.fast = [=](auto start, auto size, auto step, auto& rows, auto& cols, auto s1, auto s2) {
            linkgen::dd2_block_pre_kernel(start, size, step, pathways, rows, cols, xyz, mtypes, s1,
                                          s2);
        };
        break;
    }
    default: {
        const int types = static_cast<int>(1 + random() % 6);
        std::vector<std::vector<BlockParams>> pathways(static_cast<std::size_t>(types));
        for (auto& row : pathways) {
            row.resize(static_cast<std::size_t>(types));
            for (BlockParams& entry : row) {
                entry = random_block(random, odd);
            }
        }
        auto mtypes = random_types(random, n, types);
        auto xyz = random_positions(random, n, odd);
        c.label = "DD2_block types=" + std::to_string(types);
        c.reference = [=](auto start, auto size, auto step, auto& rows, auto& cols, auto s1,
                          auto s2) {
            linkgen::reference::dd2_block_kernel(start, size, step, pathways, rows, cols, xyz,
                                                 mtypes, s1, s2);
        };
        c.fast = [=](auto start, auto size, auto step, auto& rows, auto& cols, auto s1, auto s2) {
            linkgen::dd2_block_kernel(start, size, step, pathways, rows, cols, xyz, mtypes, s1, s2);
        };
        break;
    }
    }
    return c;
}

// A digest of a share's edges in order, so that the reference's edges need
// not be kept while every path is checked.
std::uint64_t digest(const NodeIndices& rows, const NodeIndices& cols) {
    std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t edge = (std::uint64_t{rows[i]} << 32) | cols[i];
        hash = (hash ^ edge) * 0x100000001b3ULL;
        hash ^= hash >> 29;
    }
    return hash;
}

std::uint64_t sample_digest(const KernelCall& kernel, const Case& c) {
    NodeIndices rows, cols;
    kernel(c.start, c.n, c.step, rows, cols, c.state_seed, c.stream_seed);
    return digest(rows, cols);
}

// Runs body(i) for i in 0 .. count - 1 on `threads` threads.
void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                body(i);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// The distance bound on its own, where it is hardest: for random pairs, draws
// placed on both sides of, and right at, the pair's exact probability. Every
// pair the bound accepts must connect by the rule, every pair it rejects must
// not; undecided pairs are free.
std::uint64_t check_bound_near_draws(std::uint64_t seed, std::uint64_t pairs_wanted,
                                     std::string& failure) {
    std::mt19937_64 random(seed);
    const linkgen::ScanOps& ops = linkgen::scan_ops();
    auto inputs = std::make_unique<linkgen::CandidateInputs>();
    constexpr std::size_t chunk = linkgen::CHUNK_COLUMNS;
    std::vector<std::uint32_t> cols(chunk), draws(chunk + linkgen::DRAW_SLACK), out(chunk),
        out_draws(chunk);
    std::uint64_t checked = 0;
    const std::int32_t n = 2048;
    while (checked < pairs_wanted) {
        const BlockParams params = random_block(random, random() % 4 == 0);
        const double a = params.first, b = params.second;
        const auto xyz = random_positions(random, n, random() % 4 == 0);
        linkgen::OnePairRow row{};
        row.inputs = inputs.get();
        row.xyz = xyz.front().data();
        row.x = xyz[0][0];
        row.y = xyz[0][1];
        row.z = xyz[0][2];
        row.pair = linkgen::decay_params(a, b);
        std::size_t count = 0;
        for (std::int32_t col = 1; col < n && count < cols.size(); ++col) {
            const double p = linkgen::distance_decay(
                a, b, linkgen::pair_distance(xyz[0], xyz[static_cast<std::size_t>(col)]));
            // The draw just below, at, and just above p on the grid.
            const double scaled = p * 0x1p24;
            const double centre = std::isfinite(scaled) ? std::floor(scaled) : 0.0;
            const double offset = static_cast<double>(static_cast<int>(random() % 5) - 2);
            const double k = std::min(std::max(centre + offset, 0.0), 16777215.0);
            cols[count] = static_cast<std::uint32_t>(col);
            draws[count] = static_cast<std::uint32_t>(k);
            ++count;
        }
        std::size_t undecided = 0;
        const std::size_t written = ops.one_pair.decide(row, cols.data(), draws.data(), count,
                                                        out.data(), out_draws.data(), undecided);
        std::vector<char> listed(static_cast<std::size_t>(n), 0);
        for (std::size_t i = 0; i < written; ++i) {
            const std::uint32_t col = out[i] & ~linkgen::UNDECIDED_FLAG;
            listed[col] = (out[i] & linkgen::UNDECIDED_FLAG) != 0 ? 2 : 1;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t col = cols[i];
            const double p =
                linkgen::distance_decay(a, b, linkgen::pair_distance(xyz[0], xyz[col]));
            const bool connects = p > linkgen::draw_value(draws[i]);
            if ((listed[col] == 1 && !connects) || (listed[col] == 0 && connects)) {
                char message[256];
                std::snprintf(message, sizeof(message), "bound %s pair with a=%a b=%a p=%a draw=%u",
                              connects ? "rejected a connecting" : "accepted a non-connecting", a,
                              b, p, draws[i]);
                failure = message;
                return checked;
            }
        }
        checked += count;
    }
    return checked;
}

// The cut tables at their edges: for random sets and bucket counts, the
// squared distance just past each reject bound must give a probability no
// higher than the bucket's lowest draw, and the one just inside each accept
// bound a probability above its highest draw, by the rule as written (for
// the equal-depth rule, its own rounding). Returns the bounds checked.
std::uint64_t check_cut_bounds(std::uint64_t seed, std::uint64_t sets_wanted,
                               std::string& failure) {
    std::mt19937_64 random(seed);
    std::uint64_t checked = 0;
    const auto check = [&](const linkgen::DistanceCuts& cut, std::uint32_t lowest,
                           std::uint32_t highest, const std::function<double(double)>& rule,
                           const char* table) {
        const double reject = cut.reject_beyond;
        if (lowest > 0 && std::isfinite(reject)) {
            const double squares = std::nextafter(reject, INF);
            const double p = rule(std::sqrt(squares));
            ++checked;
            if (p > linkgen::draw_value(lowest)) {
                failure = std::string(table) + " reject bound " + std::to_string(reject) +
                          " admits p=" + std::to_string(p) + " above draw " +
                          std::to_string(lowest);
            }
        }
        const double accept = cut.accept_within;
        if (std::isfinite(accept) && accept > 0) {
            const double squares = std::nextafter(accept, 0.0);
            const double p = rule(std::sqrt(squares));
            ++checked;
            if (!(p > linkgen::draw_value(highest))) {
                failure = std::string(table) + " accept bound " + std::to_string(accept) +
                          " admits p=" + std::to_string(p) + " not above draw " +
                          std::to_string(highest);
            }
        }
    };
    for (std::uint64_t set = 0; set < sets_wanted && failure.empty(); ++set) {
        double a = std::uniform_real_distribution<double>(0.01, 1.0)(random);
        double b = std::exp(std::uniform_real_distribution<double>(-14.0, 2.0)(random));
        switch (random() % 6) {
        case 0: a = std::uniform_real_distribution<double>(1.0, 1024.0)(random); break;
        case 1: a = std::exp(std::uniform_real_distribution<double>(-17.0, -5.0)(random)); break;
        default: break;
        }
        const bool level = random() % 4 == 0;
        // The equal-depth rule: amplitude (a1 * a2) * 0.5, rate b1 + b2.
        const double a1 = a,
                     a2 = level ? std::uniform_real_distribution<double>(0.2, 1.0)(random) : 0.0;
        const double b1 = b, b2 = level ? b * 0.5 : 0.0;
        const double amplitude = level ? (a1 * a2) * 0.5 : a;
        const double rate = level ? b1 + b2 : b;
        const std::function<double(double)> rule = [=](double d) {
            if (level) {
                return (std::exp(d * (-(b1 + b2))) * (a1 * a2)) * 0.5;
            }
            return linkgen::distance_decay(a, b, d);
        };
        const int bucket_bits = static_cast<int>(4 + random() % 9);
        std::vector<linkgen::DistanceCuts> cuts(std::size_t{1} << bucket_bits);
        linkgen::build_distance_cuts(amplitude, rate, bucket_bits, cuts.data());
        const std::uint32_t width = linkgen::DRAW_RANGE >> bucket_bits;
        for (std::size_t j = 0; j < cuts.size() && failure.empty(); ++j) {
            const auto lowest = static_cast<std::uint32_t>(j) * width;
            check(cuts[j], lowest, lowest + width - 1, rule, "fine");
        }
        // Coarse cuts of the set alone or beside a second one, or an
        // envelope of it and others that every one of them must satisfy,
        // fitted to squared distances of some scale.
        std::vector<linkgen::DecaySet> sets = {{amplitude, rate}};
        const auto other_set = [&]() {
            return linkgen::DecaySet{std::uniform_real_distribution<double>(0.0, 0.6)(random),
                                     std::uniform_real_distribution<double>(0.001, 0.01)(random)};
        };
        const int kind = static_cast<int>(random() % 3);
        const bool envelope = !level && kind == 0;
        while (envelope && sets.size() < 1 + random() % 6) {
            sets.push_back(other_set());
        }
        const bool two_sets = !level && kind == 1;
        if (two_sets) {
            sets.push_back(other_set());
        }
        std::vector<double> sample(random() % 300);
        const double reach = std::exp(std::uniform_real_distribution<double>(-4.0, 12.0)(random));
        for (double& squares : sample) {
            const double distance = std::uniform_real_distribution<double>(0.0, reach)(random);
            squares = distance * distance;
        }
        std::sort(sample.begin(), sample.end());
        linkgen::CoarseCuts coarse;
        const bool built =
            envelope ? linkgen::build_coarse_envelope(sets.data(), sets.size(), sample, coarse)
                     : linkgen::build_coarse_cuts(sets.data(), sets.size(), sample, coarse);
        if (level || !built) {
            continue;
        }
        const std::size_t coarse_sets = envelope ? 1 : sets.size();
        for (std::size_t coarse_set = 0; coarse_set < coarse_sets; ++coarse_set) {
            std::uint32_t first = 0;
            while (first < coarse.candidates[coarse_set] && failure.empty()) {
                // The draws from `first` on that share its bucket.
                const std::uint32_t bucket = linkgen::coarse_bucket(coarse, coarse_set, first);
                if (bucket >= linkgen::COARSE_ENTRIES / coarse_sets) {
                    failure = "coarse bucket " + std::to_string(bucket) + " of draw " +
                              std::to_string(first) + " out of range";
                }
                std::uint32_t last = first;
                for (std::uint32_t step = linkgen::DRAW_RANGE; step > 0; step /= 2) {
                    if (last + step < coarse.candidates[coarse_set] &&
                        linkgen::coarse_bucket(coarse, coarse_set, last + step) == bucket) {
                        last += step;
                    }
                }
                const linkgen::DistanceCuts& cut =
                    coarse.cuts[linkgen::coarse_position(coarse, coarse_set, first)];
                for (std::size_t member = 0; member < sets.size(); ++member) {
                    if (!envelope && member != coarse_set) {
                        continue;
                    }
                    const linkgen::DecaySet decay = sets[member];
                    const std::function<double(double)> set_rule = [decay](double d) {
                        return linkgen::distance_decay(decay.first, decay.second, d);
                    };
                    check(cut, first, last, set_rule, envelope ? "envelope" : "coarse");
                }
                first = last + 1;
            }
        }
    }
    return checked;
}

// The float copies of the positions against the margin they are given: for
// populations of every scale and offset, the squared distance of random
// pairs in float arithmetic, as the vector code computes it, must lie within
// coarse_margin of the rule's. Returns the pairs checked.
std::uint64_t check_float_margin(std::uint64_t seed, std::uint64_t pairs_wanted,
                                 std::string& failure) {
    std::mt19937_64 random(seed);
    std::uint64_t checked = 0;
    while (checked < pairs_wanted && failure.empty()) {
        const std::int32_t n = static_cast<std::int32_t>(2 + random() % 3000);
        const double scale = std::exp(std::uniform_real_distribution<double>(-30.0, 40.0)(random));
        const double offset =
            random() % 2 == 0
                ? 0.0
                : scale * std::exp(std::uniform_real_distribution<double>(-5.0, 12.0)(random));
        std::uniform_real_distribution<double> box(-scale, scale);
        std::vector<Point3> xyz(static_cast<std::size_t>(n));
        for (Point3& point : xyz) {
            // Some nodes on top of each other, so that tiny distances occur.
            point = random() % 8 == 0 && &point != &xyz.front()
                        ? *(&point - 1)
                        : Point3{offset + box(random), box(random), offset * 0.5 + box(random)};
        }
        linkgen::SeparateCoordinates coordinates;
        linkgen::OnePairRow row{};
        linkgen::separate_coordinates(xyz, n, coordinates, row);
        if (row.fxs == nullptr) {
            continue;
        }
        for (int pair = 0; pair < 2000; ++pair) {
            const auto r = static_cast<std::size_t>(random() % static_cast<unsigned>(n));
            const auto c = static_cast<std::size_t>(random() % static_cast<unsigned>(n));
            const float dx = row.fxs[r] - row.fxs[c];
            const float dy = row.fys[r] - row.fys[c];
            const float dz = row.fzs[r] - row.fzs[c];
            const float rounded = (dx * dx + dy * dy) + dz * dz;
            const double exact = [&] {
                const double ex = xyz[r][0] - xyz[c][0];
                const double ey = xyz[r][1] - xyz[c][1];
                const double ez = xyz[r][2] - xyz[c][2];
                return (ex * ex + ey * ey) + ez * ez;
            }();
            ++checked;
            if (!(std::abs(static_cast<double>(rounded) - exact) <= row.coarse_margin)) {
                failure = "float squared distance " + std::to_string(rounded) + " vs " +
                          std::to_string(exact) + " beyond margin " +
                          std::to_string(row.coarse_margin);
                break;
            }
        }
    }
    return checked;
}

}  // namespace

ExactnessSummary run_exactness_checks(std::uint64_t pair_budget, int threads) {
    ExactnessSummary summary;
    std::vector<SimdPath> paths;
    for (SimdPath path : {SimdPath::portable, SimdPath::avx2, SimdPath::avx512}) {
        if (linkgen::simd_path_supported(path)) {
            paths.push_back(path);
        }
    }

    // Cases until the budget of pair checks (pairs times paths) is spent.
    std::mt19937_64 random(20261220);
    std::vector<Case> cases;
    std::uint64_t planned = 0;
    while (planned < pair_budget) {
        cases.push_back(make_case(random));
        planned += share_pairs(cases.back()) * paths.size();
    }

    std::vector<std::uint64_t> expected(cases.size());
    parallel_for(cases.size(), threads,
                 [&](std::size_t i) { expected[i] = sample_digest(cases[i].reference, cases[i]); });

    std::mutex report;
    for (SimdPath path : paths) {
        linkgen::force_simd_path(path);
        std::atomic<std::uint64_t> pairs{0};
        std::atomic<int> mismatches{0};
        parallel_for(cases.size(), threads, [&](std::size_t i) {
            const Case& c = cases[i];
            pairs += share_pairs(c);
            if (sample_digest(c.fast, c) != expected[i]) {
                ++mismatches;
                std::lock_guard<std::mutex> lock(report);
                std::printf("FAILED: %s path %s, n=%d start=%d step=%d seeds %llu %llu\n",
                            c.label.c_str(), linkgen::simd_path_name(path), c.n, c.start, c.step,
                            static_cast<unsigned long long>(c.state_seed),
                            static_cast<unsigned long long>(c.stream_seed));
            }
        });
        summary.pairs += pairs;
        summary.cases += cases.size();
        summary.failed += mismatches;
        summary.passed += static_cast<int>(cases.size()) - mismatches;

        std::string failure;
        const std::uint64_t bound_pairs = check_bound_near_draws(
            static_cast<std::uint64_t>(path) + 7, pair_budget / 1000 + 100000, failure);
        summary.bound_pairs += bound_pairs;
        if (failure.empty()) {
            ++summary.passed;
        } else {
            ++summary.failed;
            std::printf("FAILED: %s on path %s\n", failure.c_str(), linkgen::simd_path_name(path));
        }
        std::printf("exactness on %s: %zu cases, %llu pairs, %llu pairs at the bound\n",
                    linkgen::simd_path_name(path), cases.size(),
                    static_cast<unsigned long long>(pairs.load()),
                    static_cast<unsigned long long>(bound_pairs));
    }
    linkgen::clear_forced_simd_path();
    // The checks of the tables and copies the kernels build, on their own.
    const auto record = [&summary](const std::string& failure, std::uint64_t checked,
                                   const char* what) {
        if (failure.empty()) {
            ++summary.passed;
        } else {
            ++summary.failed;
            std::printf("FAILED: %s\n", failure.c_str());
        }
        std::printf("%llu %s\n", static_cast<unsigned long long>(checked), what);
    };
    std::string failure;
    const std::uint64_t cut_bounds = check_cut_bounds(11, 4000, failure);
    record(failure, cut_bounds, "cut table bounds checked at their edges");
    failure.clear();
    const std::uint64_t margin_pairs = check_float_margin(13, 2000000, failure);
    record(failure, margin_pairs, "float squared distances within their margin");
    summary.paths = static_cast<int>(paths.size());
    return summary;
}
