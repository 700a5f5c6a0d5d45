#pragma once

// Type and column tables: the draw thresholds of a row, one for all its
// columns, one per column (built per row type, once per call, while n is
// small enough), or one per column type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace linkgen {

// A value for each column type, for rows of one type.
using TypeValues = std::array<std::uint32_t, 256>;

// Up to this n a row type's values are laid out per column once; beyond it
// they are looked up by column type as each chunk is drawn.
constexpr std::int32_t LARGEST_TABLED_N = 1 << 22;

// Per-column values (draw thresholds, say) for the rows of each node type
// some row has, made once per call before the shares run and read only
// after: one value per column type, and, while n is small enough and within
// a memory budget, a table of one per column.
struct TypeColumnTables {
    std::vector<TypeValues> values;
    // By the same index: whether every one of the values is 0.
    std::vector<char> values_all_zero;
    std::array<int, 256> value_index = make_unset_index();
    // The per-column table of each row type, or empty.
    std::vector<std::vector<std::uint32_t>> by_type = std::vector<std::vector<std::uint32_t>>(256);
    std::size_t entries = 0;

    static std::array<int, 256> make_unset_index() {
        std::array<int, 256> index{};
        index.fill(-1);
        return index;
    }
};

// Adds the values of the rows of `type` and, while there is room, their
// table: column col gets by_column_type[mtypes[col]].
void add_type_values(TypeColumnTables& tables, std::uint8_t type,
                     const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                     const TypeValues& by_column_type);

// The tables of the types of the first n nodes, whose values by column type
// values_of_type(type) returns.
template <class ValuesOfType>
TypeColumnTables prepare_type_tables(const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                     ValuesOfType&& values_of_type) {
    TypeColumnTables tables;
    for (std::int32_t node = 0; node < n; ++node) {
        const std::uint8_t type = mtypes[static_cast<std::size_t>(node)];
        if (tables.value_index[type] < 0) {
            add_type_values(tables, type, mtypes, n, values_of_type(type));
        }
    }
    return tables;
}

// A value for every column of a row: one for all, a table of one per column,
// or one per column type. `none_connect`: every value is 0, so that no pair
// of the row can connect.
struct RowThresholds {
    std::uint32_t flat = 0;
    const std::uint32_t* table = nullptr;
    const TypeValues* by_type = nullptr;
    const std::uint8_t* types = nullptr;
    bool none_connect = false;
};

// Whether no pair of a row with these thresholds can connect.
inline bool connects_nothing(const RowThresholds& thresholds) {
    return thresholds.none_connect ||
           (thresholds.flat == 0 && thresholds.table == nullptr && thresholds.by_type == nullptr);
}

// Whether no pair can connect under any entry of a table of probabilities
// (each q <= 0 or NaN).
bool table_connects_nothing(const std::vector<std::vector<double>>& probabilities);

// Writes the by-type thresholds of columns first .. first + count - 1 to out.
void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first, std::size_t count,
                           std::uint32_t* out);

// The thresholds of rows of `type` (one of the prepared types): its table
// where it has one, else read by column type as the scan goes.
RowThresholds thresholds_of_type(const TypeColumnTables& tables, std::uint8_t type,
                                 const std::vector<std::uint8_t>& mtypes);

}  // namespace linkgen
