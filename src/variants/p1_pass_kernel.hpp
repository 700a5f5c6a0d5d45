// The row pass of p1_pass.hpp, written once over 4-lane vectors; each
// p1_pass_<path>.cpp includes it inside its own namespace, and the build
// gives that file its instruction-set flags. Columns go in groups of four,
// then one by one; every lane and the columns left over take the same
// operations in the same order, and a row's own sums add the four lanes as
// (l0 + l1) + (l2 + l3) before the columns left over, so every path gives the
// same sums.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "variants/p1_pass.hpp"

namespace {

using linkgen::p1::PassInputs;
using linkgen::p1::PassSlot;

// A compiler vector type: arithmetic, comparisons and ?: act lane by lane, and a scalar operand is
// spread over all four lanes. A target without 32-byte registers gets the same lane operations in
// narrower instructions.
typedef double Lanes __attribute__((vector_size(32)));

constexpr std::size_t LANES = 4;
// Sizes the stack arrays in row_chunk, so no chunk may hold more; row_of splits longer lists, 150
// directions becoming chunks of 64, 64 and 22.
constexpr std::size_t MOST_DIRECTIONS = 64;

// Copies through memcpy because columns start at any index, so the address need not have the
// 32-byte alignment that reading through a Lanes pointer would assume.
inline Lanes load(const double* from) {
    Lanes lanes;
    std::memcpy(&lanes, from, sizeof lanes);
    return lanes;
}

inline void store(double* to, Lanes lanes) { std::memcpy(to, &lanes, sizeof lanes); }

// Right only because the four targets are consecutive and so distinct; sums indexed by type pair
// can repeat within a group and are added one lane at a time instead.
inline void add_to(double* to, Lanes lanes) { store(to, load(to) + lanes); }

// Widening float to double is exact, so a lane starts from the same value as a column left over,
// which converts implicitly.
inline Lanes load_probabilities(const float* from) {
    float four[LANES];
    std::memcpy(four, from, sizeof four);
    return Lanes{four[0], four[1], four[2], four[3]};
}

inline double lane_sum(Lanes lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

// The pair's probabilities and covariance, for one double or four lanes.
template <class T>
struct PairTerms {
    T pf, pb, pm;
    T ff, bb, fb, fm, bm, mm;
};

// Weighs the pair's four states, then divides by their sum. With a = 0.5, b = 0.25, both direction
// tilts 1 and r = 2 the weights are none 0.375, forward 0.375, backward 0.125 and both 0.25, sum
// 1.125, so pf = 0.556, pb = 0.333, pm = 0.222 and fb = 0.037; with r = 1 fb would be 0.
template <class T>
inline PairTerms<T> pair_terms(T a, T b, T forward_tilt, T backward_tilt, T reciprocity) {
    const T one = T{} + 1.0;
    const auto forward_certain = a >= one;
    const auto backward_certain = b >= one;
    // When a = 1, none and backward vanish and tf is a common factor of the two weights left, so 1
    // gives the same ratios and keeps a tilt of 0 or infinity from producing NaN. The same holds
    // for tb, and for r when both directions are certain.
    const T tf = forward_certain ? one : forward_tilt;
    const T tb = backward_certain ? one : backward_tilt;
    // Uses & rather than && because for Lanes the two conditions are masks, combined lane by lane.
    const T r = (forward_certain & backward_certain) ? one : reciprocity;
    const T not_a = one - a;
    const T not_b = one - b;
    const T none = not_a * not_b;
    const T forward = (tf * a) * not_b;
    const T backward = (tb * b) * not_a;
    const T both = ((tf * tb) * r) * (a * b);
    const T inverse = one / (((none + forward) + backward) + both);
    PairTerms<T> terms;
    terms.pf = (forward + both) * inverse;
    terms.pb = (backward + both) * inverse;
    terms.pm = both * inverse;
    terms.ff = terms.pf * (one - terms.pf);
    terms.bb = terms.pb * (one - terms.pb);
    terms.fb = terms.pm - terms.pf * terms.pb;
    terms.fm = terms.pm * (one - terms.pf);
    terms.bm = terms.pm * (one - terms.pb);
    terms.mm = terms.pm * (one - terms.pm);
    return terms;
}

// The sums a row keeps for its own node, lanes apart.
template <class T>
struct RowSums {
    // Node lo is the source of the forward edges and the target of the backward ones, so its
    // out-sums take the f terms and its in-sums the b terms. The two reciprocal sums are used only
    // without types, where every pair shares one table entry.
    T out_expected{}, in_expected{}, out_variance{}, in_variance{}, out_in{};
    T reciprocal{}, reciprocal_variance{};
};

// The sums of one direction that the row keeps for its own node.
template <class T>
struct RowProducts {
    T alpha{}, beta{}, rho{};
};

// One chunk of at most MOST_DIRECTIONS directions, with the expected
// statistics (EXPECTED) and the blocks (BLOCKS) when asked for.
template <bool TYPED, bool EXPECTED, bool BLOCKS>
void row_chunk(const PassInputs& in, std::int32_t row, const float* __restrict q_forward,
               const float* __restrict q_backward, const PassSlot& slot, std::size_t first,
               std::size_t count) {
    const auto n = static_cast<std::size_t>(in.n);
    const auto lo = static_cast<std::size_t>(row);
    const std::size_t k = static_cast<std::size_t>(in.type_count);
    // row_of lets through only rows with row + 1 < n, so this is at least 1 and the unsigned
    // subtraction cannot wrap.
    const std::size_t pairs = n - 1 - lo;
    const double* __restrict out_tilt = in.out_tilt;
    const double* __restrict in_tilt = in.in_tilt;
    const std::uint8_t* __restrict types = in.types;
    const double out_lo = out_tilt[lo];
    const double in_lo = in_tilt[lo];
    // Without types the array is not read, so it may be null.
    const std::size_t type_lo = TYPED ? types[lo] : 0;
    // Indexed by the other node's type whichever is larger, so the tilt table needs both triangles
    // filled, unlike the sums and directions, which use t <= s only.
    const double* __restrict rho_row = in.reciprocity_tilt + type_lo * k;
    const double reciprocity = in.reciprocity_tilt[0];
    // The __restrict pointers here and below promise that the slot's arrays overlap neither the
    // inputs nor one another; a caller that breaks this gets undefined results.
    double* __restrict out_expected = slot.expected;
    double* __restrict in_expected = slot.expected + n;
    double* __restrict reciprocal = slot.expected + 2 * n;
    double* __restrict out_variance = slot.blocks;
    double* __restrict in_variance = slot.blocks + n;
    double* __restrict out_in = slot.blocks + 2 * n;
    double* __restrict reciprocal_variance = slot.blocks + 3 * n;
    const double* __restrict direction = in.direction + first * in.width;
    double* __restrict products = slot.products + first * in.width;
    const std::size_t width = in.width;

    RowSums<Lanes> lanes;
    RowSums<double> tail;
    alignas(32) RowProducts<Lanes> lane_products[MOST_DIRECTIONS];
    RowProducts<double> tail_products[MOST_DIRECTIONS];
    for (std::size_t j = 0; j < count; ++j) {
        lane_products[j] = RowProducts<Lanes>{};
        tail_products[j] = RowProducts<double>{};
    }

    // With n = 10 and lo = 2 there are 7 pairs: one group covers columns 3 to 6, and the second
    // loop takes columns 7, 8 and 9.
    const std::size_t grouped = pairs - pairs % LANES;
    for (std::size_t i = 0; i < grouped; i += LANES) {
        const std::size_t hi = lo + 1 + i;
        const Lanes a = load_probabilities(q_forward + i);
        const Lanes b = load_probabilities(q_backward + i);
        const Lanes forward_tilt = out_lo * load(in_tilt + hi);
        const Lanes backward_tilt = load(out_tilt + hi) * in_lo;
        Lanes r;
        std::size_t type_pair[LANES] = {0, 0, 0, 0};
        if constexpr (TYPED) {
            for (std::size_t l = 0; l < LANES; ++l) {
                const std::size_t type_hi = types[hi + l];
                r[l] = rho_row[type_hi];
                // Puts the smaller type first so that both orders share one entry: with k = 3,
                // types 1 and 2 give 1 * 3 + 2 = 5 either way round.
                type_pair[l] = type_lo <= type_hi ? type_lo * k + type_hi : type_hi * k + type_lo;
            }
        } else {
            r = Lanes{} + reciprocity;
        }
        const PairTerms<Lanes> t = pair_terms(a, b, forward_tilt, backward_tilt, r);
        if constexpr (EXPECTED) {
            lanes.out_expected += t.pf;
            lanes.in_expected += t.pb;
            // The edge lo -> hi is an in-edge of hi, so pf goes to hi's in-degree and pb to its
            // out-degree, the reverse of lo's sums above.
            add_to(in_expected + hi, t.pf);
            add_to(out_expected + hi, t.pb);
            if constexpr (TYPED) {
                // Lanes may share a type pair, so they add one after another; a load, add and
                // store of all four at once would lose terms.
                for (std::size_t l = 0; l < LANES; ++l) {
                    reciprocal[type_pair[l]] += t.pm[l];
                }
            } else {
                lanes.reciprocal += t.pm;
            }
        }
        if constexpr (BLOCKS) {
            lanes.out_variance += t.ff;
            lanes.in_variance += t.bb;
            lanes.out_in += t.fb;
            add_to(in_variance + hi, t.ff);
            add_to(out_variance + hi, t.bb);
            // Both nodes get the same covariance, since the pair's two edges are one out-edge and
            // one in-edge for either of them.
            add_to(out_in + hi, t.fb);
            if constexpr (TYPED) {
                for (std::size_t l = 0; l < LANES; ++l) {
                    reciprocal_variance[type_pair[l]] += t.mm[l];
                }
            } else {
                lanes.reciprocal_variance += t.mm;
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            const double* __restrict v = direction + j * width;
            double* __restrict product = products + j * width;
            // A direction is laid out as alpha, beta, rho. With n = 10, lo = 2 and hi = 3, d_f
            // reads v[2] and v[13], d_b reads v[3] and v[12], and d_m starts at v[20].
            const Lanes d_f = v[lo] + load(v + n + hi);
            const Lanes d_b = load(v + hi) + v[n + lo];
            Lanes d_m;
            if constexpr (TYPED) {
                for (std::size_t l = 0; l < LANES; ++l) {
                    d_m[l] = v[2 * n + type_pair[l]];
                }
            } else {
                d_m = Lanes{} + v[2 * n];
            }
            // Multiplies the symmetric 3 by 3 covariance by (d_f, d_b, d_m). Each result is then
            // added at the positions its own d was read from. The parentheses fix the order of
            // rounding and must match the scalar loop below.
            const Lanes y_f = (t.ff * d_f + t.fb * d_b) + t.fm * d_m;
            const Lanes y_b = (t.fb * d_f + t.bb * d_b) + t.bm * d_m;
            const Lanes y_m = (t.fm * d_f + t.bm * d_b) + t.mm * d_m;
            lane_products[j].alpha += y_f;
            lane_products[j].beta += y_b;
            add_to(product + n + hi, y_f);
            add_to(product + hi, y_b);
            if constexpr (TYPED) {
                for (std::size_t l = 0; l < LANES; ++l) {
                    product[2 * n + type_pair[l]] += y_m[l];
                }
            } else {
                lane_products[j].rho += y_m;
            }
        }
    }
    for (std::size_t i = grouped; i < pairs; ++i) {
        const std::size_t hi = lo + 1 + i;
        const double a = q_forward[i];
        const double b = q_backward[i];
        // Stays 0 without types, so the read of v[2 * n + type_pair] below lands on the single
        // reciprocity entry.
        std::size_t type_pair = 0;
        double r = reciprocity;
        if constexpr (TYPED) {
            const std::size_t type_hi = types[hi];
            r = rho_row[type_hi];
            type_pair = type_lo <= type_hi ? type_lo * k + type_hi : type_hi * k + type_lo;
        }
        // The scalar tilts and steps mirror the vector loop; a change to one loop must be made in
        // the other, or a column's terms would depend on whether it fell in a group.
        const PairTerms<double> t = pair_terms(a, b, out_lo * in_tilt[hi], out_tilt[hi] * in_lo, r);
        if constexpr (EXPECTED) {
            tail.out_expected += t.pf;
            tail.in_expected += t.pb;
            in_expected[hi] += t.pf;
            out_expected[hi] += t.pb;
            if constexpr (TYPED) {
                reciprocal[type_pair] += t.pm;
            } else {
                tail.reciprocal += t.pm;
            }
        }
        if constexpr (BLOCKS) {
            tail.out_variance += t.ff;
            tail.in_variance += t.bb;
            tail.out_in += t.fb;
            in_variance[hi] += t.ff;
            out_variance[hi] += t.bb;
            out_in[hi] += t.fb;
            if constexpr (TYPED) {
                reciprocal_variance[type_pair] += t.mm;
            } else {
                tail.reciprocal_variance += t.mm;
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            const double* __restrict v = direction + j * width;
            double* __restrict product = products + j * width;
            const double d_f = v[lo] + v[n + hi];
            const double d_b = v[hi] + v[n + lo];
            const double d_m = v[2 * n + type_pair];
            const double y_f = (t.ff * d_f + t.fb * d_b) + t.fm * d_m;
            const double y_b = (t.fb * d_f + t.bb * d_b) + t.bm * d_m;
            const double y_m = (t.fm * d_f + t.bm * d_b) + t.mm * d_m;
            tail_products[j].alpha += y_f;
            tail_products[j].beta += y_b;
            product[n + hi] += y_f;
            product[hi] += y_b;
            if constexpr (TYPED) {
                product[2 * n + type_pair] += y_m;
            } else {
                tail_products[j].rho += y_m;
            }
        }
    }
    // Node lo's own entries are written only here, which is sound because both loops touch columns
    // hi > lo alone. They are added to, not set, since lo may already hold terms from rows where
    // it was the column.
    if constexpr (EXPECTED) {
        out_expected[lo] += lane_sum(lanes.out_expected) + tail.out_expected;
        in_expected[lo] += lane_sum(lanes.in_expected) + tail.in_expected;
        if constexpr (!TYPED) {
            reciprocal[0] += lane_sum(lanes.reciprocal) + tail.reciprocal;
        }
    }
    if constexpr (BLOCKS) {
        out_variance[lo] += lane_sum(lanes.out_variance) + tail.out_variance;
        in_variance[lo] += lane_sum(lanes.in_variance) + tail.in_variance;
        out_in[lo] += lane_sum(lanes.out_in) + tail.out_in;
        if constexpr (!TYPED) {
            reciprocal_variance[0] +=
                lane_sum(lanes.reciprocal_variance) + tail.reciprocal_variance;
        }
    }
    // Writes back the chunk's alpha[lo] and beta[lo] entries for each direction; with types the
    // rho terms are already in the product.
    for (std::size_t j = 0; j < count; ++j) {
        double* product = products + j * width;
        product[lo] += lane_sum(lane_products[j].alpha) + tail_products[j].alpha;
        product[n + lo] += lane_sum(lane_products[j].beta) + tail_products[j].beta;
        if constexpr (!TYPED) {
            product[2 * n] += lane_sum(lane_products[j].rho) + tail_products[j].rho;
        }
    }
}

template <bool TYPED>
void row_of(const PassInputs& in, std::int32_t row, const float* q_forward, const float* q_backward,
            const PassSlot& slot) {
    // The last node has no later column, so its own sums come entirely from earlier rows.
    if (row + 1 >= in.n) {
        return;
    }
    // Each chunk of directions takes the pairs again; the sums come with the first.
    std::size_t first = 0;
    // The body runs once even with no directions: count is then 0, and the expected statistics and
    // blocks are still added before the loop ends.
    do {
        const std::size_t count =
            in.directions - first < MOST_DIRECTIONS ? in.directions - first : MOST_DIRECTIONS;
        // Later chunks must leave these sums out, or 150 directions would count every pair's
        // statistics three times. The flags become template arguments, so a sum not asked for
        // costs nothing inside the column loops.
        const bool expected = first == 0 && in.expected;
        const bool blocks = first == 0 && in.blocks;
        if (expected && blocks) {
            row_chunk<TYPED, true, true>(in, row, q_forward, q_backward, slot, first, count);
        } else if (expected) {
            row_chunk<TYPED, true, false>(in, row, q_forward, q_backward, slot, first, count);
        } else if (blocks) {
            // With neither sum wanted, a chunk runs only if it has directions, so a pass that asks
            // for nothing does no work.
            row_chunk<TYPED, false, true>(in, row, q_forward, q_backward, slot, first, count);
        } else if (count > 0) {
            row_chunk<TYPED, false, false>(in, row, q_forward, q_backward, slot, first, count);
        }
        first += count;
    } while (first < in.directions);
}

// Turns the run-time type count into the template flag. The unnamed namespace gives each including
// source its own copy, so the linker cannot merge the portable code with code built for AVX2.
void pass_row(const PassInputs& in, std::int32_t row, const float* q_forward,
              const float* q_backward, const PassSlot& slot) {
    if (in.type_count > 1) {
        row_of<true>(in, row, q_forward, q_backward, slot);
    } else {
        row_of<false>(in, row, q_forward, q_backward, slot);
    }
}

}  // namespace
