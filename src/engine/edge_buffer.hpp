#pragma once

#include <cstdint>
#include <vector>

namespace linkgen {

// One share's edges: position j of rows and cols is the edge rows[j] -> cols[j].
struct EdgeBuffer {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> cols;
};

}  // namespace linkgen
