#pragma once

#include <cstdint>
#include <vector>

namespace linkgen {

// A seed of all bits set asks for a seed taken from the clock (seed1) or
// from the calling thread (seed2).
constexpr std::uint64_t SEED_AUTO = ~std::uint64_t{0};

struct SeedPair {
    std::uint64_t state_seed;
    std::uint64_t stream_seed;
};

// 64-bit FNV-1a over the four bytes of a thread id, least significant first.
std::uint64_t hash_thread_id(std::uint32_t thread_id);

// The operating system's id of the calling thread, as an unsigned 32-bit value.
std::uint32_t current_thread_id();

// The pair of share `share` for two explicit seeds (neither SEED_AUTO): entry
// `share` of make_seed_pairs, without deriving the pairs before it.
SeedPair explicit_seed_pair(std::uint64_t seed1, std::uint64_t seed2, std::int32_t share);

// One seed pair per share; entry i belongs to share i.
std::vector<SeedPair> make_seed_pairs(std::uint64_t seed1, std::uint64_t seed2, std::int32_t count);

}  // namespace linkgen
