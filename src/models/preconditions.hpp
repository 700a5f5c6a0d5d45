#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/value_types.hpp"

namespace linkgen {

// The checks the model declarations make before sampling, so that no kernel reads
// past the end of an input. Each throws std::invalid_argument naming the
// argument, the index and what was needed. Only the first n nodes count, and
// nothing is checked when n <= 1, since such a call reads nothing.

void check_node_sequence(const char* name, std::size_t size, std::int32_t n);

// A table indexed by the row node's type.
void check_type_table(const std::vector<BlockParams>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n);

// Tables indexed by the row node's type, then the column node's.
void check_type_table(const std::vector<std::vector<double>>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n);
void check_type_table(const std::vector<std::vector<BlockParams>>& pathways,
                      const std::vector<std::uint8_t>& mtypes, std::int32_t n);

}  // namespace linkgen
