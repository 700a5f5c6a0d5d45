/*
 * Lays out a row type's values per column and hands its rows pointers to them. Types are added
 * first, each keeping its 256 values and, if room allows, a per-column table. Rows then get a view
 * that points into those tables and the type list, so both must outlive it. A view without a table
 * is expanded chunk by chunk into the caller's buffer.
 */
#include "scan/scan_type_tables.hpp"

#include "engine/acceptance_threshold.hpp"

namespace linkgen {

void add_type_values(TypeColumnTables& tables, std::uint8_t type,
                     const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                     const TypeValues& by_column_type) {
    tables.value_index[type] = static_cast<int>(tables.values.size());
    tables.values.push_back(by_column_type);
    bool all_zero = true;
    for (const std::uint32_t value : by_column_type) {
        all_zero = all_zero && value == 0;
    }
    tables.values_all_zero.push_back(all_zero ? 1 : 0);
    // Tables for the types met first while they fit; the others' rows read
    // their values by column type, which gives the same thresholds.
    constexpr std::size_t BUDGET = std::size_t{1} << 24;
    const auto size = static_cast<std::size_t>(n);
    // With n = 2^22, four tables fill the budget exactly and a fifth type gets none.
    if (all_zero || n > LARGEST_TABLED_N || tables.entries + size > BUDGET) {
        return;
    }
    std::vector<std::uint32_t>& table = tables.by_type[type];
    table.resize(size);
    for (std::size_t col = 0; col < size; ++col) {
        table[col] = by_column_type[mtypes[col]];
    }
    tables.entries += size;
}

RowThresholds thresholds_of_type(const TypeColumnTables& tables, std::uint8_t type,
                                 const std::vector<std::uint8_t>& mtypes) {
    RowThresholds thresholds;
    // The type must have been added: an unset index is -1, which the cast turns into a huge
    // subscript.
    const auto index = static_cast<std::size_t>(tables.value_index[type]);
    if (tables.values_all_zero[index] != 0) {
        thresholds.none_connect = true;
        return thresholds;
    }
    const std::vector<std::uint32_t>& table = tables.by_type[type];
    if (!table.empty()) {
        thresholds.table = table.data();
    } else {
        // Points into `values`, which adding another type may reallocate, so views are taken only
        // after the last type is added.
        thresholds.by_type = &tables.values[index];
        thresholds.types = mtypes.data();
    }
    return thresholds;
}

void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first, std::size_t count,
                           std::uint32_t* out) {
    const TypeValues& by_type = *thresholds.by_type;
    // Shifted so that out[0] belongs to column `first`.
    const std::uint8_t* types = thresholds.types + first;
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = by_type[types[i]];
    }
}

bool table_connects_nothing(const std::vector<std::vector<double>>& probabilities) {
    for (const std::vector<double>& line : probabilities) {
        for (const double q : line) {
            if (acceptance_threshold(q) != 0) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace linkgen
