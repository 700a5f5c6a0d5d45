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

// How a sampler turns the call's two explicit seeds into the seed pair of
// one of its shares.
using ShareSeeds = SeedPair (*)(std::uint64_t seed1, std::uint64_t seed2, std::int32_t share);

// The pair of share `share` from a strong mix of the two seeds and the
// share, for a sampler whose shares must draw from unrelated streams: the
// pairs of make_seed_pairs differ by fixed steps, and PCG32 streams of
// related seeds give related draws at some positions. SplitMix64's
// finaliser is applied word by word over seed2, the name "skip" (its 64-bit
// FNV-1a hash) and the share, from seed1: the same derivation as
// linkgen_tools.seeding.derive_seeds(seed1, seed2, "skip", share), with a
// result of SEED_AUTO replaced by SEED_AUTO - 1.
SeedPair mixed_seed_pair(std::uint64_t seed1, std::uint64_t seed2, std::int32_t share);

}  // namespace linkgen
