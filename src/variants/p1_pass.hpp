#pragma once

// One row of the likelihood's pass over all pairs: for the pairs {lo, hi},
// hi > lo, with the base model's quantised probabilities of both directions,
// the expected statistics of the variant (every node's out- and in-degree,
// the reciprocal pairs of every type pair), the blocks of their covariance
// that the fit preconditions with, and the products of their covariance
// (the information) with given directions. Written once over 4-lane vectors
// (p1_pass_kernel.hpp) and compiled per instruction set; every path computes
// every lane with the same operations in the same order, so every path gives
// the same sums, bit for bit.
//
// Per pair, with a = q_forward, b = q_backward, the tilts t_f = e^(alpha_lo +
// beta_hi) and t_b = e^(alpha_hi + beta_lo) (1 for a direction of
// probability 1) and r = e^rho (1 when both are certain), the weights
//     none (1 - a)(1 - b), forward t_f a (1 - b), backward t_b b (1 - a),
//     both t_f t_b r a b
// give P(lo -> hi) = pf, P(hi -> lo) = pb and P(both) = pm. The statistics
// x_f, x_b and m = x_f x_b of the pair have the covariance
//     V_ff = pf (1 - pf)   V_bb = pb (1 - pb)   V_fb = pm - pf pb
//     V_fm = pm (1 - pf)   V_bm = pm (1 - pb)   V_mm = pm (1 - pm);
// a direction (v_alpha, v_beta, v_rho) moves the pair's log-odds by
// d_f = v_alpha[lo] + v_beta[hi], d_b = v_alpha[hi] + v_beta[lo], d_m =
// v_rho[its type pair], and its product with the information gains
// V (d_f, d_b, d_m) at (alpha[lo], beta[hi]), (alpha[hi], beta[lo]) and the
// type pair.

#include <cstddef>
#include <cstdint>

namespace linkgen::p1 {

// What every row of one pass reads. Vectors of the parameters have `width`
// = 2 n + k^2 entries: the out-propensities, the in-propensities, then the
// reciprocity table by type pair t * k + s, read and written at t <= s.
struct PassInputs {
    std::int32_t n = 0;
    const double* out_tilt = nullptr;
    const double* in_tilt = nullptr;
    const double* reciprocity_tilt = nullptr;  // k * k
    const std::uint8_t* types = nullptr;  // n, read when type_count > 1
    std::int32_t type_count = 1;
    // Which sums the pass adds: the expected statistics, the blocks, and the
    // products with `directions` directions.
    bool expected = true;
    bool blocks = true;
    std::size_t directions = 0;
    std::size_t width = 0;
    const double* direction = nullptr;  // directions * width
};

// Where one slot of a pass adds its sums.
struct PassSlot {
    // width: the expected out-degree of every node, the expected in-degree,
    // the expected reciprocal pairs by type pair.
    double* expected = nullptr;
    // 3 n + k^2: per node the sum of V_ff over its out-edges, of V_bb... as
    // the variance of its out-degree, of its in-degree and their covariance;
    // then the variance of the reciprocal pairs by type pair.
    double* blocks = nullptr;
    // directions * width: the information times each direction.
    double* products = nullptr;
};

// Adds the terms of the pairs {lo, hi}, hi = lo + 1 .. n - 1, whose
// probabilities are q_forward[hi - lo - 1] (lo -> hi) and
// q_backward[hi - lo - 1] (hi -> lo).
using RowPass = void (*)(const PassInputs& inputs, std::int32_t lo, const float* q_forward,
                         const float* q_backward, const PassSlot& slot);

// The row pass of the widest instruction set this CPU runs (the scan's
// choice, LINKGEN_SIMD_PATH included).
RowPass row_pass();

// The row pass of one instruction set, for checks: "portable" or "avx2"
// (null where this CPU or build cannot run it).
RowPass row_pass_named(const char* path);

}  // namespace linkgen::p1
