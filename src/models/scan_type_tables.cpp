/*
 * Lays out a row type's draw thresholds one per column, or writes them chunk by chunk from the
 * column types. A caller asks find_column_table first and builds only on null, since each build
 * adds n to the shared entries count.
 */
#include "models/scan_type_tables.hpp"

#include "models/scan_thresholds.hpp"

namespace linkgen {

const std::uint32_t* find_column_table(const TypeColumnTables& tables, std::uint8_t type) {
    const std::vector<std::uint32_t>& table = tables.by_type[type];
    return table.empty() ? nullptr : table.data();
}

const std::uint32_t* build_column_table(TypeColumnTables& tables, std::uint8_t type,
                                        const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                        const TypeValues& by_column_type) {
    constexpr std::size_t BUDGET = std::size_t{1} << 24;
    const auto size = static_cast<std::size_t>(n);
    // At n = 2^22 four tables fill the budget exactly and a fifth drops them all, so pointers
    // returned earlier for other types dangle.
    if (tables.entries + size > BUDGET) {
        for (std::vector<std::uint32_t>& other : tables.by_type) {
            // Assigning a new vector gives the memory back; clear() would keep it.
            other = std::vector<std::uint32_t>();
        }
        tables.entries = 0;
    }
    std::vector<std::uint32_t>& table = tables.by_type[type];
    table.resize(size);
    for (std::size_t col = 0; col < size; ++col) {
        table[col] = by_column_type[mtypes[col]];
    }
    tables.entries += size;
    return table.data();
}

void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first,
                           std::size_t count, std::uint32_t* out) {
    const TypeValues& by_type = *thresholds.by_type;
    const std::uint8_t* types = thresholds.types + first;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = by_type[types[i]];
    }
}

bool table_connects_nothing(const std::vector<std::vector<double>>& probabilities) {
    for (const std::vector<double>& line : probabilities) {
        for (const double q : line) {
            // One nonzero threshold settles it; an empty table gives true.
            if (acceptance_threshold(q) != 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace linkgen
