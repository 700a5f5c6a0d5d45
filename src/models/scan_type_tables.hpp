#pragma once

// Type and column tables: the draw thresholds of a row, one for all its
// columns, one per column (built per row type while n is small enough), or
// one per column type.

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

// Per-column values (draw thresholds, say) for the rows of each node type,
// made the first time a row of that type comes up: first one value per
// column type, then, while n is small enough, a table of one per column.
// Past a memory budget the column tables are dropped and rebuilt on demand.
struct TypeColumnTables {
    std::vector<TypeValues> values;
    // By the same index: whether every one of the values is 0.
    std::vector<char> values_all_zero;
    std::array<int, 256> value_index = make_unset_index();
    std::vector<std::vector<std::uint32_t>> by_type = std::vector<std::vector<std::uint32_t>>(256);
    std::size_t entries = 0;

    static std::array<int, 256> make_unset_index() {
        std::array<int, 256> index{};
        index.fill(-1);
        return index;
    }
};

// The table of rows of `type`, or null when it is not built.
const std::uint32_t* find_column_table(const TypeColumnTables& tables, std::uint8_t type);

// Builds the table of rows of `type`: column col gets by_column_type[mtypes[col]].
const std::uint32_t* build_column_table(TypeColumnTables& tables, std::uint8_t type,
                                        const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                        const TypeValues& by_column_type);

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
void fill_chunk_thresholds(const RowThresholds& thresholds, std::uint32_t first,
                           std::size_t count, std::uint32_t* out);

// The thresholds of rows of `type`, whose values by column type
// `by_column_type()` returns: a table built on first use while n is small
// enough for tables to pay, else read by column type as the scan goes.
template <class ByColumnType>
RowThresholds thresholds_by_type(TypeColumnTables& tables, std::uint8_t type,
                                 const std::vector<std::uint8_t>& mtypes, std::int32_t n,
                                 ByColumnType&& by_column_type) {
    RowThresholds thresholds;
    if (tables.value_index[type] < 0) {
        tables.value_index[type] = static_cast<int>(tables.values.size());
        tables.values.push_back(by_column_type());
        bool all_zero = true;
        for (const std::uint32_t value : tables.values.back()) {
            all_zero = all_zero && value == 0;
        }
        tables.values_all_zero.push_back(all_zero ? 1 : 0);
    }
    const auto index = static_cast<std::size_t>(tables.value_index[type]);
    const TypeValues& by_type = tables.values[index];
    if (tables.values_all_zero[index] != 0) {
        thresholds.none_connect = true;
        return thresholds;
    }
    if (n <= LARGEST_TABLED_N) {
        thresholds.table = find_column_table(tables, type);
        if (thresholds.table == nullptr) {
            thresholds.table = build_column_table(tables, type, mtypes, n, by_type);
        }
    } else {
        thresholds.by_type = &by_type;
        thresholds.types = mtypes.data();
    }
    return thresholds;
}

}  // namespace linkgen
