/*
 * Turns a steady-clock start point into elapsed seconds, and repeated measurements into one middle
 * figure.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

// What the benchmark programs time with.
namespace bench_timing {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, so the caller's order stays; needs at least one value.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // Even count: 1, 2, 4, 9 gives 0.5 * (2 + 4) = 3.
    return values.size() % 2 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

}  // namespace bench_timing
