/*
 * Checks that node sequences and type tables are long enough for the indices a call over n nodes
 * needs, and throws std::invalid_argument with the sizes and nodes involved when they are not. The
 * type checks first make sure mtypes covers n nodes, then note in one pass the first two nodes of
 * each type, and test the table once per type in use rather than once per pair. With n of 1 or
 * less nothing is required, since there are no pairs.
 */
#include "models/preconditions.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace linkgen {

namespace {

constexpr int TYPE_COUNT = 256;
constexpr std::int64_t NO_NODE = -1;

// The first and second node of each type among the first n nodes.
struct TypeUsage {
    std::array<std::int64_t, TYPE_COUNT> first;
    // NO_NODE here means the type has at most one node, so no node of that type has a partner of
    // its own type.
    std::array<std::int64_t, TYPE_COUNT> second;
};

TypeUsage find_type_usage(const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    TypeUsage usage;
    usage.first.fill(NO_NODE);
    usage.second.fill(NO_NODE);
    for (std::int32_t node = 0; node < n; ++node) {
        const std::uint8_t type = mtypes[static_cast<std::size_t>(node)];
        if (usage.first[type] == NO_NODE) {
            usage.first[type] = node;
        } else if (usage.second[type] == NO_NODE) {
            usage.second[type] = node;
        }
    }
    return usage;
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

void check_outer_entry(std::size_t table_size, int type, const TypeUsage& usage) {
    if (table_size <= static_cast<std::size_t>(type)) {
        fail("pathways has " + std::to_string(table_size) + " entries, but node " +
             std::to_string(usage.first[type]) + " has type " + std::to_string(type));
    }
}

// Checks that mtypes covers the first n nodes, then calls check_type(type,
// usage) for each type among them.
template <class CheckType>
void check_each_used_type(const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                          CheckType check_type) {
    if (n <= 1) {
        return;
    }
    // Must come before find_type_usage, which indexes mtypes up to n - 1 without a check.
    check_node_sequence("mtypes", mtypes.size(), n);
    const TypeUsage usage = find_type_usage(mtypes, n);
    for (int type = 0; type < TYPE_COUNT; ++type) {
        if (usage.first[type] != NO_NODE) {
            check_type(type, usage);
        }
    }
}

// A row node of `type` pairs with every other node among the first n: its
// inner list needs an entry for the largest type among those other nodes.
template <class Entry>
void check_type_pairs(const std::vector<std::vector<Entry>>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    check_each_used_type(mtypes, n, [&pathways](int type, const TypeUsage& usage) {
        // Has to pass before pathways[type] is read below.
        check_outer_entry(pathways.size(), type, usage);
        int needed = TYPE_COUNT - 1;
        // Stops at or above 0 because n is at least 2 here, so a row node has some partner. With
        // mtypes {0, 0, 3}, type 0 needs entry 3, but type 3 has no second node, so it steps down
        // to entry 0.
        while (usage.first[needed] == NO_NODE ||
               (needed == type && usage.second[type] == NO_NODE)) {
            --needed;
        }
        const std::size_t inner_size = pathways[static_cast<std::size_t>(type)].size();
        if (inner_size <= static_cast<std::size_t>(needed)) {
            // For a type paired with itself the first node is the row, so the second is named as
            // partner.
            const std::int64_t partner = needed == type ? usage.second[type] : usage.first[needed];
            fail("pathways[" + std::to_string(type) + "] has " + std::to_string(inner_size) +
                 " entries, but node " + std::to_string(usage.first[type]) + " of type " +
                 std::to_string(type) + " needs entry " + std::to_string(needed) + " for node " +
                 std::to_string(partner) + " of type " + std::to_string(needed));
        }
    });
}

}  // namespace

void check_node_sequence(const char* name, std::size_t size, std::int32_t n) {
    // Testing n > 1 first keeps a negative n from being cast to a huge size. Longer sequences
    // pass.
    if (n > 1 && size < static_cast<std::size_t>(n)) {
        fail(std::string(name) + " has " + std::to_string(size) + " entries, but n is " +
             std::to_string(n));
    }
}

void check_type_table(const std::vector<BlockParams>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    // Each entry is a fixed-size pair, so only the outer length can fall short.
    check_each_used_type(mtypes, n, [&pathways](int type, const TypeUsage& usage) {
        check_outer_entry(pathways.size(), type, usage);
    });
}

void check_type_table(const std::vector<std::vector<double>>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    check_type_pairs(pathways, mtypes, n);
}

void check_type_table(const std::vector<std::vector<BlockParams>>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n) {
    check_type_pairs(pathways, mtypes, n);
}

}  // namespace linkgen
