#include "rewire/rewire.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/index_range.hpp"
#include "engine/pcg32.hpp"
#include "engine/prefetch.hpp"
#include "engine/task_runner.hpp"

namespace linkgen::rewire {

namespace {

// One move in TRIANGLE_IN of the proposals is a triangle reversal; of the
// pair proposals, LOCAL_IN_SIXTEEN in sixteen are local when there are
// groups (the global ones, whose swaps mostly fail to keep distances or
// types, are there so that every allowed swap can be proposed).
constexpr std::uint32_t TRIANGLE_IN = 16;
constexpr std::uint32_t LOCAL_IN_SIXTEEN = 15;
// Each step's memory is fetched before the step, from what a proposal is
// then (rarely a later step changes it; then only a fetch is wasted, and
// the step reads what it needs anew). A proposal is drawn AHEAD steps before
// its step, and its first edges are fetched; AHEAD / 2 steps before it, a
// pair's table slots are fetched, or a triangle's second edge drawn and
// fetched; AHEAD / 4 steps before it, the slot of a triangle's closing edge.
constexpr std::size_t AHEAD = 16;
// Steps between two looks at the clock for the poll.
constexpr std::uint64_t POLL_STEPS = std::uint64_t{1} << 14;
constexpr std::int64_t SLOT_CHUNK = std::int64_t{1} << 16;
constexpr std::int64_t NODE_CHUNK = 1024;
// The cells of the local pairs for kept distances: a side of CELL_PER_BIN
// times the narrowest bin, widened until the cells that hold sources hold
// MIN_SOURCES_PER_CELL of them on average (a cell of few sources mostly
// pairs an edge with one of the same source, a swap that changes nothing).
constexpr double CELL_PER_BIN = 0.5;
constexpr double MIN_SOURCES_PER_CELL = 8.0;
constexpr double CELL_GROWTH = 1.25;

// The SplitMix64 finaliser: nearby seeds give unrelated generator states.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Dense group numbers of the nodes, in increasing order of (type, cell).
std::vector<std::uint32_t> node_groups(std::int64_t n, unsigned keep,
                                       const std::vector<std::uint32_t>& types,
                                       const std::vector<std::uint32_t>& out_degree,
                                       const std::vector<double>& xyz,
                                       const std::vector<double>& bin_edges) {
    const auto nodes = static_cast<std::size_t>(n);
    std::vector<std::uint64_t> key(nodes, 0);
    if (keep & KEEP_DISTANCE && n > 0) {
        double narrowest = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k + 1 < bin_edges.size(); ++k) {
            narrowest = std::min(narrowest, bin_edges[k + 1] - bin_edges[k]);
        }
        std::array<double, 3> low{}, high{};
        low.fill(std::numeric_limits<double>::infinity());
        high.fill(-std::numeric_limits<double>::infinity());
        std::size_t sources = 0;
        for (std::size_t v = 0; v < nodes; ++v) {
            if (out_degree[v] == 0) {
                continue;
            }
            ++sources;
            for (std::size_t axis = 0; axis < 3; ++axis) {
                low[axis] = std::min(low[axis], xyz[3 * v + axis]);
                high[axis] = std::max(high[axis], xyz[3 * v + axis]);
            }
        }
        double side = CELL_PER_BIN * narrowest;
        std::vector<std::uint64_t> cells(sources);
        // A cell coordinate takes 21 bits; sides too small for that are widened.
        for (std::size_t axis = 0; axis < 3 && sources; ++axis) {
            side = std::max(side, (high[axis] - low[axis]) / double(1 << 20));
        }
        while (sources) {
            auto cell_of = [&](std::size_t v) {
                std::uint64_t cell = 0;
                for (std::size_t axis = 0; axis < 3; ++axis) {
                    // Far-flung positions whose offsets overflow take the last cell.
                    const double offset = std::floor((xyz[3 * v + axis] - low[axis]) / side);
                    const double clamped = offset < 2097151.0 ? std::max(offset, 0.0) : 2097151.0;
                    cell = cell << 21 | static_cast<std::uint64_t>(clamped);
                }
                return cell;
            };
            std::size_t at = 0;
            for (std::size_t v = 0; v < nodes; ++v) {
                if (out_degree[v] != 0) {
                    cells[at++] = cell_of(v);
                }
            }
            std::sort(cells.begin(), cells.end());
            const auto filled =
                static_cast<std::size_t>(std::unique(cells.begin(), cells.end()) - cells.begin());
            if (static_cast<double>(sources) >=
                    MIN_SOURCES_PER_CELL * static_cast<double>(filled) ||
                filled == 1) {
                for (std::size_t v = 0; v < nodes; ++v) {
                    key[v] = out_degree[v] != 0 ? cell_of(v) : 0;
                }
                break;
            }
            side *= CELL_GROWTH;
        }
    }
    // Order by (type, cell) through a sort of (type, cell, node) triples.
    std::vector<std::pair<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t>> order(nodes);
    for (std::size_t v = 0; v < nodes; ++v) {
        const std::uint32_t type = keep & KEEP_TYPES ? types[v] : 0;
        order[v] = {{type, key[v]}, static_cast<std::uint32_t>(v)};
    }
    std::sort(order.begin(), order.end());
    std::vector<std::uint32_t> group(nodes, 0);
    std::uint32_t current = 0;
    for (std::size_t k = 0; k < nodes; ++k) {
        if (k > 0 && order[k].first != order[k - 1].first) {
            ++current;
        }
        group[order[k].second] = current;
    }
    return group;
}

}  // namespace

Plan::Plan(std::int64_t n, const std::uint32_t* row, const std::uint32_t* col, std::int64_t count,
           const KeepInputs& keep, int workers)
    : n_(n), keep_(keep.keep), bins_(keep.bins) {
    build(keep, row, col, count, workers);
}

Plan::Plan(std::int64_t n, const std::int64_t* row, const std::int64_t* col, std::int64_t count,
           const KeepInputs& keep, int workers)
    : n_(n), keep_(keep.keep), bins_(keep.bins) {
    build(keep, row, col, count, workers);
}

template <typename Index>
void Plan::build(const KeepInputs& keep, const Index* row, const Index* col, std::int64_t count,
                 int workers) {
    if (n_ < 0 || n_ > (std::int64_t{1} << 32)) {
        throw std::invalid_argument("n must lie between 0 and 2^32, got " + std::to_string(n_));
    }
    if (count < 0 || count >= (std::int64_t{1} << 32) - 1) {
        throw std::invalid_argument("rewiring takes fewer than 2^32 - 1 edges, got " +
                                    std::to_string(count));
    }
    if (workers < 1) {
        throw std::invalid_argument("workers must be at least 1");
    }
    const auto nodes = static_cast<std::size_t>(n_);
    const auto edges = static_cast<std::size_t>(count);
    if (keep_ & KEEP_DISTANCE) {
        if (keep.xyz == nullptr || keep.bin_edges == nullptr || keep.bins < 1) {
            throw std::invalid_argument("keeping distances needs positions and bin edges");
        }
        xyz_.assign(keep.xyz, keep.xyz + 3 * nodes);
        bin_edges_.assign(keep.bin_edges, keep.bin_edges + keep.bins + 1);
        for (std::size_t k = 0; k + 1 < bin_edges_.size(); ++k) {
            if (!(bin_edges_[k] < bin_edges_[k + 1]) || !std::isfinite(bin_edges_[k]) ||
                !std::isfinite(bin_edges_[k + 1])) {
                throw std::invalid_argument("bin edges must be finite and increasing");
            }
        }
        for (const double value : xyz_) {
            if (!std::isfinite(value)) {
                throw std::invalid_argument("positions must be finite");
            }
        }
        bin_low_ = bin_edges_.front();
        bin_scale_ = static_cast<double>(bins_) / (bin_edges_.back() - bin_low_);
    }
    if (keep_ & KEEP_TYPES) {
        if (keep.types == nullptr) {
            throw std::invalid_argument("keeping types needs a type per node");
        }
        types_.assign(keep.types, keep.types + nodes);
        for (std::size_t v = 0; v < nodes; ++v) {
            if (types_[v] >= keep.type_count) {
                throw std::invalid_argument("type code " + std::to_string(types_[v]) + " of node " +
                                            std::to_string(v) + " is not below " +
                                            std::to_string(keep.type_count));
            }
        }
    }

    out_degree_.assign(nodes, 0);
    for (std::size_t k = 0; k < edges; ++k) {
        if (index_outside(row[k], n_) || index_outside(col[k], n_)) {
            throw std::invalid_argument(
                "edge " + std::to_string(k) + " runs from node " + std::to_string(row[k]) +
                " to node " + std::to_string(col[k]) + ", outside 0 .. " + std::to_string(n_ - 1));
        }
        if (row[k] == col[k]) {
            throw std::invalid_argument("edge " + std::to_string(k) + " is a self-loop on node " +
                                        std::to_string(row[k]) +
                                        "; rewiring takes graphs without self-loops");
        }
        ++out_degree_[static_cast<std::size_t>(row[k])];
    }

    // Nodes in group order, each with its run of slots.
    const std::vector<std::uint32_t> group =
        node_groups(n_, keep_, types_, out_degree_, xyz_, bin_edges_);
    const std::uint32_t group_count = nodes ? *std::max_element(group.begin(), group.end()) + 1 : 0;
    std::vector<std::uint32_t> by_group(nodes);
    {
        std::vector<std::uint32_t> start(static_cast<std::size_t>(group_count) + 1, 0);
        for (std::size_t v = 0; v < nodes; ++v) {
            ++start[group[v] + 1];
        }
        for (std::size_t g = 0; g < group_count; ++g) {
            start[g + 1] += start[g];
        }
        for (std::size_t v = 0; v < nodes; ++v) {
            by_group[start[group[v]]++] = static_cast<std::uint32_t>(v);
        }
    }
    first_slot_.assign(nodes, 0);
    group_start_.assign(static_cast<std::size_t>(group_count) + 1, 0);
    {
        std::uint32_t at = 0;
        for (const std::uint32_t v : by_group) {
            first_slot_[v] = at;
            at += out_degree_[v];
            group_start_[group[v] + 1] = at;
        }
        // Groups of nodes without out-edges hold no slots.
        for (std::size_t g = 0; g < group_count; ++g) {
            group_start_[g + 1] = std::max(group_start_[g + 1], group_start_[g]);
        }
    }

    // Each node's out-edges by increasing target, remembering where each was given.
    initial_.resize(edges);
    input_index_.resize(edges);
    {
        std::vector<std::uint32_t> cursor(first_slot_);
        for (std::size_t k = 0; k < edges; ++k) {
            const auto source = static_cast<std::size_t>(row[k]);
            const std::uint32_t slot = cursor[source]++;
            initial_[slot] =
                edge_key(static_cast<std::uint64_t>(row[k]), static_cast<std::uint64_t>(col[k]));
            input_index_[slot] = static_cast<std::uint32_t>(k);
        }
    }
    for_each_task(task_chunks(n_, NODE_CHUNK), workers, [&](std::int64_t task, int) {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> run;
        const std::int64_t end = std::min(n_, (task + 1) * NODE_CHUNK);
        for (auto v = static_cast<std::size_t>(task * NODE_CHUNK);
             v < static_cast<std::size_t>(end); ++v) {
            const std::size_t first = first_slot_[v], size = out_degree_[v];
            run.resize(size);
            for (std::size_t k = 0; k < size; ++k) {
                run[k] = {initial_[first + k], input_index_[first + k]};
            }
            std::sort(run.begin(), run.end());
            for (std::size_t k = 0; k < size; ++k) {
                initial_[first + k] = run[k].first;
                input_index_[first + k] = run[k].second;
            }
        }
    });
    // The smallest repeated edge, as the statistics name it.
    std::uint64_t repeated = EdgeSet::EMPTY;
    for (std::size_t v = 0; v < nodes; ++v) {
        for (std::size_t k = first_slot_[v] + 1; k < first_slot_[v] + out_degree_[v]; ++k) {
            if (initial_[k] == initial_[k - 1]) {
                repeated = std::min(repeated, initial_[k]);
                break;
            }
        }
    }
    if (repeated != EdgeSet::EMPTY) {
        throw std::invalid_argument("the edge " + std::to_string(key_source(repeated)) + " -> " +
                                    std::to_string(key_target(repeated)) +
                                    " appears more than once; rewiring takes each edge once");
    }
    initial_set_ = EdgeSet(edges);
    for (const std::uint64_t key : initial_) {
        initial_set_.insert(key);
    }
}

std::int64_t Plan::distance_class(std::uint32_t u, std::uint32_t v) const {
    const double* a = xyz_.data() + 3 * std::size_t{u};
    const double* b = xyz_.data() + 3 * std::size_t{v};
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const std::int64_t bins = bins_;
    const double low = bin_low_, high = bin_edges_[static_cast<std::size_t>(bins)];
    if (d < low) {
        return -1;
    }
    if (d >= high) {
        return d == high ? bins - 1 : bins;
    }
    // Equal bins are found by one product; any others by bisection.
    const double guess = (d - low) * bin_scale_;
    const std::int64_t k =
        guess < static_cast<double>(bins) ? static_cast<std::int64_t>(guess) : bins - 1;
    const auto at = static_cast<std::size_t>(k);
    if (bin_edges_[at] <= d && d < bin_edges_[at + 1]) {
        return k;
    }
    return (std::upper_bound(bin_edges_.begin(), bin_edges_.end(), d) - bin_edges_.begin()) - 1;
}

// One chain: the plan's edges and edge set, changed move by move.
class Chain {
   public:
    Chain(const Plan& plan, std::uint64_t seed1, std::uint64_t seed2)
        : plan_(plan),
          edges_(huge_page_copy(plan.initial_)),
          set_(plan.initial_set_),
          proposals_(mix(seed1), mix(seed2)),
          choices_(mix(seed1 ^ 0x5bd1e9955bd1e995ULL), mix(seed2 ^ 0x5bd1e9955bd1e995ULL)),
          m_(static_cast<std::uint32_t>(plan.initial_.size())),
          local_(plan.groups() > 1 && (plan.keep_ & (KEEP_DISTANCE | KEEP_TYPES))) {}

    RunCounts run(std::uint64_t steps, const Poll& poll, std::chrono::milliseconds interval) {
        RunCounts counts;
        counts.tried = steps;
        if (m_ < 2) {
            // No move changes a graph of fewer than two edges.
            return counts;
        }
        for (std::size_t k = 0; k < AHEAD; ++k) {
            ahead_[k] = propose();
        }
        auto last_poll = std::chrono::steady_clock::now();
        for (std::uint64_t step = 0; step < steps; ++step) {
            Proposal& slot = ahead_[step % AHEAD];
            Proposal proposal = slot;
            slot = propose();
            look_ahead(ahead_[(step + AHEAD / 2) % AHEAD]);
            look_closer(ahead_[(step + AHEAD / 4) % AHEAD]);
            if (proposal.triangle ? reverse_triangle(proposal) : swap(proposal)) {
                ++counts.accepted;
                counts.triangles_reversed += proposal.triangle;
            }
            if ((step + 1) % POLL_STEPS == 0 && poll) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last_poll >= interval) {
                    poll();
                    last_poll = now;
                }
            }
        }
        return counts;
    }

    const std::vector<std::uint64_t>& edges() const { return edges_; }
    const EdgeSet& set() const { return set_; }

   private:
    struct Proposal {
        std::uint32_t first = 0, second = 0;
        bool triangle = false;
        // A pair's edges as look_ahead saw them, and whether their swap
        // would keep what is asked for, which they alone decide; for a
        // triangle, its first edge then, and whether its head has out-edges,
        // one of which look_ahead drew as `second`.
        std::uint64_t seen_first = 0, seen_second = 0;
        bool keeps = false;
    };

    // The next proposal, from the proposal stream alone.
    Proposal propose() {
        Proposal proposal;
        const std::uint32_t kind = proposals_.next_u32();
        proposal.first = proposals_.below(m_);
        if (kind < (std::uint64_t{1} << 32) / TRIANGLE_IN) {
            proposal.triangle = true;
        } else if (local_ && (kind & 15u) < LOCAL_IN_SIXTEEN) {
            const std::uint32_t* group = group_of(proposal.first);
            proposal.second = group[0] + proposals_.below(group[1] - group[0]);
        } else {
            proposal.second = proposals_.below(m_);
        }
        prefetch_line(&edges_[proposal.first]);
        prefetch_line(&edges_[proposal.second]);
        return proposal;
    }

    // The last group start at or below `slot`: the start of the slot's group,
    // the next entry its end. A search without branches: the ones of a
    // bisection would be mispredicted every other step, at a cost many
    // times that of the search.
    const std::uint32_t* group_of(std::uint32_t slot) const {
        const std::uint32_t* base = plan_.group_start_.data();
        std::size_t size = plan_.group_start_.size();
        while (size > 1) {
            const std::size_t half = size / 2;
            base = base[half] <= slot ? base + half : base;
            size -= half;
        }
        return base;
    }

    // Judges a pair proposal by its edges as they are now and fetches the
    // table slots of a swap that may be taken (a rejected proposal's slots
    // would only take memory bandwidth from the others).
    void look_ahead(Proposal& proposal) {
        if (proposal.triangle) {
            proposal.seen_first = edges_[proposal.first];
            proposal.keeps = draw_second_edge(proposal);
            if (proposal.keeps) {
                prefetch_line(&edges_[proposal.second]);
            }
            return;
        }
        const std::uint64_t first = edges_[proposal.first], second = edges_[proposal.second];
        proposal.seen_first = first;
        proposal.seen_second = second;
        proposal.keeps = swap_keeps(first, second);
        if (proposal.keeps) {
            const std::uint32_t a = key_source(first), b = key_target(first);
            const std::uint32_t c = key_source(second), d = key_target(second);
            set_.prefetch(first);
            set_.prefetch(second);
            set_.prefetch(edge_key(a, d));
            set_.prefetch(edge_key(c, b));
            if (plan_.keep_ & KEEP_RECIPROCITY) {
                set_.prefetch(edge_key(d, a));
                set_.prefetch(edge_key(b, c));
                set_.prefetch(edge_key(b, a));
                set_.prefetch(edge_key(d, c));
            }
        }
    }

    void look_closer(const Proposal& proposal) const {
        if (proposal.triangle && proposal.keeps) {
            // c -> a closes the triangle a -> b -> c.
            set_.prefetch(
                edge_key(key_target(edges_[proposal.second]), key_source(proposal.seen_first)));
        }
    }

    // One of the out-edges of the head b of the triangle's first edge a -> b
    // as `second`; false if b has none.
    bool draw_second_edge(Proposal& proposal) {
        const std::uint32_t b = key_target(edges_[proposal.first]);
        const std::uint32_t b_degree = plan_.out_degree_[b];
        if (b_degree == 0) {
            return false;
        }
        proposal.second = plan_.first_slot_[b] + choices_.below(b_degree);
        return true;
    }

    // Whether swapping edges a -> b and c -> d into a -> d, c -> b changes
    // the graph, makes no self-loop and keeps the kept types and distances;
    // the edges that may exist already are asked of the set afterwards.
    bool swap_keeps(std::uint64_t first, std::uint64_t second) const {
        const std::uint32_t a = key_source(first), b = key_target(first);
        const std::uint32_t c = key_source(second), d = key_target(second);
        if (a == c || b == d || a == d || c == b) {
            return false;
        }
        const unsigned keep = plan_.keep_;
        if (keep & KEEP_TYPES && !keeps_types_of_swap(a, b, c, d)) {
            return false;
        }
        return !(keep & KEEP_DISTANCE) || keeps_distances_of_swap(a, b, c, d);
    }

    bool keeps_types_of_swap(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                             std::uint32_t d) const {
        const auto& type = plan_.types_;
        return type[a] == type[c] || type[b] == type[d];
    }

    bool keeps_distances_of_swap(std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                 std::uint32_t d) const {
        const std::int64_t ab = plan_.distance_class(a, b), cd = plan_.distance_class(c, d);
        const std::int64_t ad = plan_.distance_class(a, d);
        if (ad != ab && ad != cd) {
            return false;
        }
        // The bins {ab, cd} and {ad, cb} are the same pair of bins.
        return plan_.distance_class(c, b) == (ad == ab ? cd : ab);
    }

    bool has(std::uint32_t source, std::uint32_t target) const {
        return set_.contains(edge_key(source, target));
    }

    // a -> b, c -> d become a -> d, c -> b.
    bool swap(const Proposal& proposal) {
        if (proposal.first == proposal.second) {
            return false;
        }
        const std::uint64_t first = edges_[proposal.first], second = edges_[proposal.second];
        const bool seen = first == proposal.seen_first && second == proposal.seen_second;
        if (!(seen ? proposal.keeps : swap_keeps(first, second))) {
            return false;
        }
        const std::uint32_t a = key_source(first), b = key_target(first);
        const std::uint32_t c = key_source(second), d = key_target(second);
        const unsigned keep = plan_.keep_;
        const std::uint64_t ad = edge_key(a, d), cb = edge_key(c, b);
        if (set_.contains(ad) || set_.contains(cb)) {
            return false;
        }
        // The swap touches the pairs {a, b}, {c, d}, {a, d}, {c, b} alone,
        // four distinct pairs here.
        if (keep & KEEP_RECIPROCITY && has(d, a) + has(b, c) != has(b, a) + has(d, c)) {
            return false;
        }
        set_.erase(first);
        set_.erase(second);
        set_.insert(ad);
        set_.insert(cb);
        edges_[proposal.first] = ad;
        edges_[proposal.second] = cb;
        return true;
    }

    // a -> b -> c -> a becomes a -> c -> b -> a.
    bool reverse_triangle(Proposal& proposal) {
        const std::uint32_t slot_ab = proposal.first;
        const std::uint64_t ab = edges_[slot_ab];
        const std::uint32_t a = key_source(ab), b = key_target(ab);
        // The second edge drawn ahead was drawn among the out-edges of this
        // b unless the first edge has changed since: then it is drawn again.
        if (!(ab == proposal.seen_first ? proposal.keeps : draw_second_edge(proposal))) {
            return false;
        }
        const std::uint32_t slot_bc = proposal.second;
        const std::uint64_t bc = edges_[slot_bc];
        const std::uint32_t c = key_target(bc);
        if (c == a || !has(c, a)) {
            return false;
        }
        if (plan_.keep_ & KEEP_TYPES) {
            const auto& type = plan_.types_;
            auto pair = [&](std::uint32_t u, std::uint32_t v) {
                return std::uint64_t{type[u]} << 32 | type[v];
            };
            std::array<std::uint64_t, 3> before{pair(a, b), pair(b, c), pair(c, a)};
            std::array<std::uint64_t, 3> after{pair(b, a), pair(c, b), pair(a, c)};
            std::sort(before.begin(), before.end());
            std::sort(after.begin(), after.end());
            if (before != after) {
                return false;
            }
        }
        if (has(b, a) || has(c, b) || has(a, c)) {
            return false;
        }
        const std::uint64_t ca = edge_key(c, a);
        std::uint32_t slot_ca = plan_.first_slot_[c];
        while (edges_[slot_ca] != ca) {
            ++slot_ca;
        }
        set_.erase(ab);
        set_.erase(bc);
        set_.erase(ca);
        edges_[slot_ab] = edge_key(a, c);
        edges_[slot_bc] = edge_key(b, a);
        edges_[slot_ca] = edge_key(c, b);
        set_.insert(edges_[slot_ab]);
        set_.insert(edges_[slot_bc]);
        set_.insert(edges_[slot_ca]);
        return true;
    }

    const Plan& plan_;
    std::vector<std::uint64_t> edges_;
    EdgeSet set_;
    Pcg32 proposals_;
    Pcg32 choices_;  // what a proposal's edges decide: a triangle's second edge
    std::uint32_t m_;
    bool local_;
    std::array<Proposal, AHEAD> ahead_{};
};

RunCounts Plan::run(std::uint64_t swaps, std::uint64_t seed1, std::uint64_t seed2, int workers,
                    std::uint32_t* col_out, const Poll& poll,
                    std::chrono::milliseconds poll_interval) const {
    if (workers < 1) {
        throw std::invalid_argument("workers must be at least 1");
    }
    Chain chain(*this, seed1, seed2);
    RunCounts counts = chain.run(swaps, poll, poll_interval);
    const std::int64_t slots = edges();
    const std::int64_t tasks = task_chunks(slots, SLOT_CHUNK);
    std::vector<std::uint64_t> changed(static_cast<std::size_t>(task_thread_count(tasks, workers)),
                                       0);
    const auto& result = chain.edges();
    const EdgeSet& now = chain.set();
    for_each_task(tasks, workers, [&](std::int64_t task, int thread) {
        const std::int64_t end = std::min(slots, (task + 1) * SLOT_CHUNK);
        std::uint64_t missing = 0;
        for (auto s = static_cast<std::size_t>(task * SLOT_CHUNK);
             s < static_cast<std::size_t>(end); ++s) {
            missing += !now.contains(initial_[s]);
            col_out[input_index_[s]] = key_target(result[s]);
        }
        changed[static_cast<std::size_t>(thread)] += missing;
    });
    for (const std::uint64_t part : changed) {
        counts.changed += part;
    }
    return counts;
}

}  // namespace linkgen::rewire
