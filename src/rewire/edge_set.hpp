// The set of a graph's edges, each a key source << 32 | target, in one
// open-addressed table with linear probing, for the membership tests of edge
// swaps: a lookup that misses reads one or two neighbouring slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/huge_pages.hpp"
#include "engine/prefetch.hpp"

namespace linkgen::rewire {

// A copy of `values` on huge pages where they fit: the chains read their
// edges and edge sets at random, and with 4 KiB pages nearly every read
// would miss the address translation caches as well as the data caches.
template <typename T>
std::vector<T> huge_page_copy(const std::vector<T>& values) {
    std::vector<T> copy;
    copy.reserve(values.size());
    advise_huge_pages(copy.data(), values.size() * sizeof(T));
    copy.insert(copy.end(), values.begin(), values.end());
    return copy;
}

inline std::uint64_t edge_key(std::uint64_t source, std::uint64_t target) {
    return source << 32 | target;
}
inline std::uint32_t key_source(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t key_target(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

class EdgeSet {
   public:
    // All bits set would be the self-loop on node 2^32 - 1, never an edge.
    static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

    EdgeSet() = default;

    // Room for `count` keys with the table at most half full.
    explicit EdgeSet(std::size_t count) {
        int bits = 4;
        while ((std::size_t{1} << bits) < 2 * count) {
            ++bits;
        }
        const std::size_t size = std::size_t{1} << bits;
        slots_.reserve(size);
        advise_huge_pages(slots_.data(), size * sizeof(std::uint64_t));
        slots_.assign(size, EMPTY);
        mask_ = slots_.size() - 1;
        shift_ = 64 - bits;
    }

    EdgeSet(const EdgeSet& other)
        : slots_(huge_page_copy(other.slots_)), mask_(other.mask_), shift_(other.shift_) {}
    EdgeSet(EdgeSet&&) = default;
    EdgeSet& operator=(EdgeSet&&) = default;
    EdgeSet& operator=(const EdgeSet&) = delete;

    bool contains(std::uint64_t key) const {
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            const std::uint64_t held = slots_[at];
            if (held == key) {
                return true;
            }
            if (held == EMPTY) {
                return false;
            }
        }
    }

    // False, and nothing changed, when the key is in the set already.
    bool insert(std::uint64_t key) {
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            const std::uint64_t held = slots_[at];
            if (held == key) {
                return false;
            }
            if (held == EMPTY) {
                slots_[at] = key;
                return true;
            }
        }
    }

    // Removes a key that is in the set, moving back the keys after it in its
    // run that would otherwise no longer be found (no tombstones: the table's
    // runs stay as short as the keys alone make them).
    void erase(std::uint64_t key) {
        std::size_t hole = home(key);
        while (slots_[hole] != key) {
            hole = (hole + 1) & mask_;
        }
        for (std::size_t at = (hole + 1) & mask_; slots_[at] != EMPTY; at = (at + 1) & mask_) {
            // The key at `at` may fill the hole unless its home lies
            // cyclically in (hole, at].
            const std::size_t wanted = home(slots_[at]);
            const bool stays =
                hole <= at ? (hole < wanted && wanted <= at) : (hole < wanted || wanted <= at);
            if (!stays) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        slots_[hole] = EMPTY;
    }

    void prefetch(std::uint64_t key) const { prefetch_line(&slots_[home(key)]); }

   private:
    std::size_t home(std::uint64_t key) const {
        std::uint64_t h = key * 0x9e3779b97f4a7c15ULL;
        h ^= h >> 29;
        h *= 0xbf58476d1ce4e5b9ULL;
        return static_cast<std::size_t>(h >> shift_);
    }

    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    int shift_ = 64;
};

}  // namespace linkgen::rewire
