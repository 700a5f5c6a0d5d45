#pragma once

// The draws that both samplers compare probabilities with: k, the top 24
// bits of one PCG32 output, worth k 2^-24. Plain data only: the scan's
// vector code reads this header too, and must not share inline code with
// the rest.

#include <cstdint>

namespace linkgen {

// A draw k is accepted against a probability q exactly when k < K(q); see
// acceptance_threshold.
constexpr std::uint32_t DRAW_RANGE = 1u << 24;

// Draws are bucketed by their top bits: bucket = draw >> (24 - bucket_bits).
constexpr int DRAW_BITS = 24;

}  // namespace linkgen
