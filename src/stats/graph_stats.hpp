// Statistics of a simple directed graph given as an edge list: degrees,
// reciprocal pairs, the triad census and the directed clustering
// coefficients, and pair-distance histograms of placed nodes. Plain C++,
// spread over worker threads; every index is checked before it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace linkgen::stats {

// The neighbours of every node in the graph with the directions dropped,
// each with the dyad's kind seen from that node.
enum Dyad : std::uint8_t { OUT = 1, IN = 2, MUTUAL = 3 };

// An array left unset when allocated, so that the threads filling it are
// the first to touch its pages (a zeroing vector would fault them all in on
// one thread first).
template <typename T>
class Buffer {
   public:
    explicit Buffer(std::size_t size = 0) : data_(size ? new T[size] : nullptr), size_(size) {}
    T& operator[](std::size_t k) { return data_[k]; }
    const T& operator[](std::size_t k) const { return data_[k]; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

   private:
    std::unique_ptr<T[]> data_;
    std::size_t size_;
};

struct Adjacency {
    std::int64_t n = 0;
    std::vector<std::int64_t> start;  // n + 1 offsets into neighbour and dyad
    Buffer<std::uint32_t> neighbour;  // by increasing node within each node's run
    Buffer<std::uint8_t> dyad;
    std::vector<std::int64_t> out_degree, in_degree, mutual_degree;
};

// The edges row[k] -> col[k], k < count, for n nodes. Throws
// std::invalid_argument, naming the first offending edge, when an index lies
// outside 0 .. n-1, an edge is a self-loop or an edge repeats.
Adjacency build_adjacency(std::int64_t n, const std::uint32_t* row, const std::uint32_t* col,
                          std::int64_t count, int workers);
Adjacency build_adjacency(std::int64_t n, const std::int64_t* row, const std::int64_t* col,
                          std::int64_t count, int workers);

// The bytes that build_adjacency, then triads (when `triangles`) on `workers`
// threads, hold at most at one time for a graph of n nodes and `edges` edges,
// with a copy of the per-node results as the bindings make it; counted from
// the buffers they allocate, so that a caller can refuse a graph that does
// not fit before any of them is allocated. A double: it may exceed 2^64.
double graph_stats_bytes(std::int64_t n, std::int64_t edges, bool triangles, int workers);

// The 16 triad classes in the order of TRIAD_NAMES.
constexpr std::array<const char*, 16> TRIAD_NAMES = {"003",  "012",  "102",  "021D", "021U", "021C",
                                                     "111D", "111U", "030T", "030C", "201",  "120D",
                                                     "120U", "120C", "210",  "300"};

struct TriadResult {
    // Every class but "003", whose count, C(n, 3) minus the others, may not
    // fit 64 bits: census[0] is left at 0 for the caller to fill.
    std::array<std::int64_t, 16> census{};
    // Per node: the directed triangles through it, each weighted by the
    // product of the edge counts (1 or 2) of its three dyads (empty unless asked).
    std::vector<std::int64_t> triangle_weight;
};

TriadResult triads(const Adjacency& graph, bool with_triangle_weights, int workers);

// Class of the triad on three nodes from its six possible edges: bit 0
// a->b, 1 b->a, 2 b->c, 3 c->b, 4 a->c, 5 c->a.
int triad_class(unsigned edges);

// Counts of the unordered pairs i < j by distance bin: bin k holds
// edges[k] <= d < edges[k + 1], the last bin also d == edges[bins];
// other distances are not counted. xyz is n rows of (x, y, z).
std::vector<std::int64_t> pair_distance_counts(const double* xyz, std::int64_t n,
                                               const double* edges, std::int64_t bins, int workers);

}  // namespace linkgen::stats
