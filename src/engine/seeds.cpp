/*
 * Turns a call's two seeds into a state seed and a stream seed per share, in two separate ways.
 * make_seed_pairs steps both seeds by fixed amounts and replaces one equal to SEED_AUTO with a
 * clock reading or a hash of the calling thread's id; explicit_seed_pair computes the stepped
 * values for a single share. mixed_seed_pair instead hashes the seeds and the share together. The
 * arithmetic is unsigned and wraps modulo 2^64.
 */
#include "engine/seeds.hpp"

#include <algorithm>
#include <chrono>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#endif

namespace linkgen {

namespace {

constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

constexpr std::uint64_t STATE_STEP_EXPLICIT = 2354;
constexpr std::uint64_t STATE_STEP_AUTO = 712;
constexpr std::uint64_t STREAM_STEP_EXPLICIT = 5223;
constexpr std::uint64_t STREAM_OFFSET_AUTO = 414;

std::uint64_t monotonic_nanoseconds() {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    const std::int64_t count =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t hash_thread_id(std::uint32_t thread_id) {
    std::uint64_t hash = FNV_OFFSET_BASIS;
    for (int byte_index = 0; byte_index < 4; ++byte_index) {
        // Shifting picks the bytes by value, so the hash does not depend on the machine's byte
        // order.
        hash ^= (thread_id >> (8 * byte_index)) & 0xffu;
        hash *= FNV_PRIME;
    }
    return hash;
}

std::uint32_t current_thread_id() {
#if defined(__linux__)
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
#elif defined(__APPLE__)
    std::uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return static_cast<std::uint32_t>(id);
#else
#error "no thread id source for this platform"
#endif
}

// Must use the same steps as make_seed_pairs. Share 0 gets the seeds unchanged, and share 3 gets
// seed1 + 7062 and seed2 + 15669.
SeedPair explicit_seed_pair(std::uint64_t seed1, std::uint64_t seed2, std::int32_t share) {
    const auto i = static_cast<std::uint64_t>(share);
    return SeedPair{seed1 + STATE_STEP_EXPLICIT * i, seed2 + STREAM_STEP_EXPLICIT * i};
}

namespace {

constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t FIRST_OUTPUT = 0xd1b54a32d192ed03ULL;
constexpr std::uint64_t SECOND_OUTPUT = 0xaef17502108ef2d9ULL;

// SplitMix64's finaliser: every output bit depends on every input bit.
std::uint64_t mix64(std::uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

std::uint64_t name_word(const char* name) {
    std::uint64_t hash = FNV_OFFSET_BASIS;
    for (const char* byte = name; *byte != '\0'; ++byte) {
        // The cast keeps a byte above 127 from sign-extending into the upper bits of the hash.
        hash ^= static_cast<unsigned char>(*byte);
        hash *= FNV_PRIME;
    }
    return hash;
}

}  // namespace

SeedPair mixed_seed_pair(std::uint64_t seed1, std::uint64_t seed2, std::int32_t share) {
    static const std::uint64_t skip_word = name_word("skip");
    const std::uint64_t words[] = {seed2, skip_word, static_cast<std::uint64_t>(share)};
    std::uint64_t state = mix64(seed1 ^ GOLDEN);
    std::uint64_t step = 0;
    for (const std::uint64_t word : words) {
        // The step grows to one, two and three times GOLDEN, so equal words at different positions
        // enter the mix differently.
        step += GOLDEN;
        state = mix64((state + step) ^ word);
    }
    // The two constants draw different values from one state. The min changes only the all-ones
    // value, so neither seed can read as SEED_AUTO.
    return SeedPair{std::min(mix64(state ^ FIRST_OUTPUT), SEED_AUTO - 1),
                    std::min(mix64(state ^ SECOND_OUTPUT), SEED_AUTO - 1)};
}

std::vector<SeedPair> make_seed_pairs(std::uint64_t seed1, std::uint64_t seed2,
                                      std::int32_t count) {
    std::vector<SeedPair> pairs;
    if (count <= 0) {
        return pairs;
    }
    pairs.reserve(static_cast<std::size_t>(count));
    // Computed once, as the calling thread is the same for all shares, and only when seed2 asks
    // for it.
    const std::uint64_t thread_hash = seed2 == SEED_AUTO ? hash_thread_id(current_thread_id()) : 0;
    for (std::int32_t share = 0; share < count; ++share) {
        const auto i = static_cast<std::uint64_t>(share);
        // With an automatic seed1 the clock is read again for each share, on top of the fixed
        // step.
        const std::uint64_t state_seed = seed1 != SEED_AUTO
                                             ? seed1 + STATE_STEP_EXPLICIT * i
                                             : monotonic_nanoseconds() + STATE_STEP_AUTO * i;
        const std::uint64_t stream_seed = seed2 != SEED_AUTO
                                              ? seed2 + STREAM_STEP_EXPLICIT * i
                                              : 2 * thread_hash + STREAM_OFFSET_AUTO + i;
        pairs.push_back(SeedPair{state_seed, stream_seed});
    }
    return pairs;
}

}  // namespace linkgen
