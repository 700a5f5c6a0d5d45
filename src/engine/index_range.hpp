#pragma once

// Node indices as callers hand them over, of any integer type: whether one
// lies outside 0 .. n-1, compared without a conversion that could wrap.

#include <cstdint>
#include <type_traits>

namespace linkgen {

template <typename Index>
bool index_outside(Index value, std::int64_t n) {
    if constexpr (std::is_signed<Index>::value) {
        return value < 0 || static_cast<std::int64_t>(value) >= n;
    } else {
        return static_cast<std::uint64_t>(value) >= static_cast<std::uint64_t>(n);
    }
}

}  // namespace linkgen
