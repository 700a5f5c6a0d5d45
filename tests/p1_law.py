"""The p1 variant's law, written from its definition, for the tests: an independent oracle.

A pair {lo, hi} of base probabilities q_f (lo → hi) and q_b (hi → lo),
quantised as the scan quantises them, is in one of four states with weights
1, e^θ_f, e^θ_b and e^(θ_f + θ_b + ρ), θ = α + β + logit(q); a direction of
probability 0 is never present and one of probability 1 always. Written
with logits, apart from the samplers' product form.
"""

import numpy as np

import oracle

FULL = 2**24


def quantised(q):
    """⌈q · 2^24⌉ / 2^24 of every entry: 0 for q ≤ 0 or NaN, 1 for q ≥ 1."""
    q = np.asarray(q, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        inner = np.ceil(np.where((q > 0) & (q < 1), q, 0.5) * FULL) / FULL
    return np.where(q >= 1, 1.0, np.where(q > 0, inner, 0.0))


def _logit(q):
    with np.errstate(divide="ignore"):
        return np.log(q) - np.log1p(-q)


def _sigmoid(x):
    with np.errstate(over="ignore"):
        return np.where(np.isneginf(x), 0.0, 1 / (1 + np.exp(-np.where(np.isneginf(x), 0.0, x))))


def pair_law(q_f, q_b, theta_shift_f, theta_shift_b, rho):
    """(none, forward, backward, both) probabilities, arrays over pairs.

    theta_shift_* = α + β of the direction (−inf allowed), rho the pair's reciprocity.
    """
    q_f, q_b = np.broadcast_arrays(np.asarray(q_f, float), np.asarray(q_b, float))
    shape = q_f.shape
    law = np.zeros(shape + (4,))
    free_f = (q_f > 0) & (q_f < 1)
    free_b = (q_b > 0) & (q_b < 1)
    shift_f = np.broadcast_to(theta_shift_f, shape)
    shift_b = np.broadcast_to(theta_shift_b, shape)
    rho = np.broadcast_to(rho, shape)
    with np.errstate(invalid="ignore", over="ignore"):
        theta_f = np.where(free_f, shift_f + _logit(np.where(free_f, q_f, 0.5)), 0.0)
        theta_b = np.where(free_b, shift_b + _logit(np.where(free_b, q_b, 0.5)), 0.0)
    # Both free: the four weights, normalised from the largest log-weight.
    logs = np.stack([np.zeros(shape), theta_f, theta_b, theta_f + theta_b + rho], axis=-1)
    top = np.max(np.where(np.isfinite(logs), logs, -np.inf), axis=-1, keepdims=True)
    weights = np.exp(logs - top)
    both_free = weights / weights.sum(axis=-1, keepdims=True)
    law[free_f & free_b] = both_free[free_f & free_b]
    # One direction certain or impossible: the other one alone is free, its
    # log-odds raised by ρ where the fixed one is present.
    cases = (
        (free_b & (q_f >= 1), theta_b + rho, 3, 1),
        (free_b & (q_f <= 0), theta_b, 2, 0),
        (free_f & (q_b >= 1), theta_f + rho, 3, 2),
        (free_f & (q_b <= 0), theta_f, 1, 0),
    )
    for rows, odds, with_it, without_it in cases:
        p = _sigmoid(odds[rows])
        law[rows, with_it] = p
        law[rows, without_it] = 1 - p
    # Neither free.
    neither = ~free_f & ~free_b
    f = q_f >= 1
    b = q_b >= 1
    law[neither, 0] = (~f & ~b)[neither]
    law[neither, 1] = (f & ~b)[neither]
    law[neither, 2] = (~f & b)[neither]
    law[neither, 3] = (f & b)[neither]
    return law


def pair_laws(model, parameters, variant, n):
    """The law of every unordered pair lo < hi: (lo, hi, law[pairs, 4])."""
    rule = oracle.RULES[model](*parameters)
    lo, hi = np.triu_indices(n, 1)
    q_f = quantised(np.array([rule(int(r), int(c)) for r, c in zip(lo, hi)]))
    q_b = quantised(np.array([rule(int(c), int(r)) for r, c in zip(lo, hi)]))
    out = np.asarray(variant.get("out_propensity", np.zeros(n)), float)
    into = np.asarray(variant.get("in_propensity", np.zeros(n)), float)
    rho = np.asarray(variant.get("reciprocity", 0.0), float)
    if rho.ndim == 2:
        types = np.asarray(parameters[1], dtype=np.intp)
        rho = rho[types[lo], types[hi]]
    with np.errstate(invalid="ignore"):
        law = pair_law(q_f, q_b, out[lo] + into[hi], out[hi] + into[lo], rho)
    return lo, hi, law
