"""Binned Bernoulli likelihood of exponential distance rules.

A pair at distance d is an edge with the sampler's acceptance probability of
q = A · exp(−B · d): 0 for q ≤ 0, 1 for q ≥ 1 and ⌈q · 2^24⌉ / 2^24 in
between, because the pair's draw is a multiple of 2^-24. Summed over the many
pairs of a bin that staircase is q plus half a step, never below one step; that
smooth form is what the likelihood uses. The floor matters: far pairs of a
sampled graph still connect at a rate of 2^-24, and a fit that ignored it would
read those edges as evidence of a slower decay.

A `Term` is one set of bins whose pairs share one rule: its amplitude A is a
constant times the product of some parameters, its decay B the sum of some
parameters (one each for the plain rule; two of each for the equal-depth rule
of the three-way depth model).
"""

from dataclasses import dataclass

import numpy as np

STEP = 2.0 ** -24


@dataclass
class Term:
    distance: np.ndarray
    pairs: np.ndarray
    edges: np.ndarray
    amplitude_of: tuple
    decay_of: tuple
    factor: float = 1.0

    @staticmethod
    def from_histogram(width, pairs, edges, amplitude_of=(0,), decay_of=(1,), factor=1.0):
        """A term from full-length histograms; empty bins are dropped."""
        used = np.flatnonzero(pairs)
        if np.any(edges[pairs == 0]):
            raise ValueError("edge counted in a distance bin that holds no pairs")
        distance = (used + 0.5) * width
        return Term(distance, pairs[used].astype(np.float64), edges[used].astype(np.float64),
                    tuple(amplitude_of), tuple(decay_of), factor)


def acceptance(q):
    """Smoothed acceptance probability and where its slope in q is 1."""
    shifted = q + 0.5 * STEP
    prob = np.where(q > 0, np.clip(shifted, STEP, 1.0), 0.0)
    sloped = (q > 0) & (shifted > STEP) & (shifted < 1.0)
    return prob, sloped


def _rule(term, theta):
    amplitude = term.factor * np.prod([theta[i] for i in term.amplitude_of])
    decay = np.sum([theta[i] for i in term.decay_of])
    decayed = np.exp(-decay * term.distance)
    q = amplitude * decayed
    # dq/dθ for every parameter: a column per parameter.
    jac = np.zeros((len(theta), len(term.distance)))
    for i in term.amplitude_of:
        others = term.factor * np.prod([theta[j] for j in term.amplitude_of if j != i])
        jac[i] += others * decayed
    for i in term.decay_of:
        jac[i] -= q * term.distance
    return q, jac


def _xlogy(x, y):
    out = np.zeros_like(y)
    np.multiply(x, np.log(y, where=x > 0, out=np.zeros_like(y)), out=out, where=x > 0)
    return out


def loglik(terms, theta, gradient=False):
    """Log-likelihood of the parameters θ (and its gradient in θ)."""
    total = 0.0
    grad = np.zeros(len(theta))
    for term in terms:
        q, jac = _rule(term, theta)
        prob, sloped = acceptance(q)
        misses = term.pairs - term.edges
        impossible = ((prob <= 0) & (term.edges > 0)) | ((prob >= 1) & (misses > 0))
        if np.any(impossible):
            return (-np.inf, grad) if gradient else -np.inf
        total += float(np.sum(_xlogy(term.edges, prob) + _xlogy(misses, 1.0 - prob)))
        if gradient:
            inner = (0.0 < prob) & (prob < 1.0) & sloped
            weight = np.zeros_like(prob)
            weight[inner] = term.edges[inner] / prob[inner] - misses[inner] / (1.0 - prob[inner])
            grad += jac @ weight
    return (total, grad) if gradient else total


def fisher_information(terms, theta):
    """Expected information of the parameters, Σ N · ∇π ∇πᵀ / (π (1 − π))."""
    info = np.zeros((len(theta), len(theta)))
    for term in terms:
        q, jac = _rule(term, theta)
        prob, sloped = acceptance(q)
        inner = (0.0 < prob) & (prob < 1.0) & sloped
        weight = np.zeros_like(prob)
        weight[inner] = term.pairs[inner] / (prob[inner] * (1.0 - prob[inner]))
        info += (jac * weight) @ jac.T
    return info


def covariance(terms, theta, free):
    """Covariance of the free parameters (inverse information); NaN if singular."""
    cov = np.full((len(theta), len(theta)), np.nan)
    idx = np.flatnonzero(free)
    if len(idx) == 0:
        return cov
    info = fisher_information(terms, theta)[np.ix_(idx, idx)]
    try:
        inv = np.linalg.inv(info)
    except np.linalg.LinAlgError:
        return cov
    if not np.all(np.isfinite(inv)) or np.any(np.diag(inv) < 0):
        return cov
    cov[np.ix_(idx, idx)] = inv
    return cov


def initial_guess(width, pairs, edges):
    """(a, b) from a weighted straight-line fit of log(edges/pairs) on coarse bins."""
    total_pairs, total_edges = pairs.sum(), edges.sum()
    if total_edges == 0:
        return 0.0, 0.0
    coarse = max(1, len(pairs) // 64)
    cut = len(pairs) // coarse * coarse
    p = pairs[:cut].reshape(-1, coarse).sum(axis=1)
    e = edges[:cut].reshape(-1, coarse).sum(axis=1)
    centre = (np.arange(len(p)) + 0.5) * coarse * width
    use = (e > 0) & (p > 0)
    if use.sum() < 2:
        return float(total_edges / total_pairs), 0.0
    slope, intercept = np.polyfit(centre[use], np.log(e[use] / p[use]), 1, w=np.sqrt(e[use]))
    return float(np.exp(intercept)), float(-slope)


AMPLITUDE_RANGE = (1e-12, 1e3)
DECAY_RANGE = (-50.0, 1e5)  # times the distance scale


def maximise(terms, theta0, amplitude, free, scale):
    """Maximum-likelihood θ over the free parameters, and its log-likelihood.

    Fisher scoring from the starting point usually converges in a few steps;
    where it does not, L-BFGS-B (on log amplitudes and decay rates times
    `scale`, a typical pair distance, within wide bounds) climbs first and
    scoring finishes. `amplitude[i]` says whether parameter i is an
    amplitude (else a decay rate); only the parameters with `free[i]` move.
    """
    theta0 = np.asarray(theta0, np.float64)
    amplitude = np.asarray(amplitude, bool)
    free = np.asarray(free, bool)
    lo_a = AMPLITUDE_RANGE[0]
    start = np.where(amplitude & free, np.maximum(theta0, lo_a), theta0)
    theta, converged = polish(terms, start, free)
    if not converged:
        theta, _ = polish(terms, _quasi_newton(terms, theta, amplitude, free, scale), free)
    # An amplitude driven to the bottom of its range is the boundary estimate
    # 0: every pair it governs would otherwise carry the floor rate.
    best = loglik(terms, theta)
    for i in np.flatnonzero(free & amplitude):
        if theta[i] <= lo_a * (1 + 1e-6):
            trial = theta.copy()
            trial[i] = 0.0
            value = loglik(terms, trial)
            if value >= best:
                theta, best = trial, value
    return theta, best


def _quasi_newton(terms, theta0, amplitude, free, scale):
    from scipy.optimize import minimize

    idx = np.flatnonzero(free)

    def to_theta(z):
        theta = theta0.copy()
        for k, i in enumerate(idx):
            theta[i] = np.exp(z[k]) if amplitude[i] else z[k] / scale
        return theta

    def objective(z):
        theta = to_theta(z)
        value, grad = loglik(terms, theta, gradient=True)
        if not np.isfinite(value):
            return 1e300, np.zeros(len(z))
        dz = np.array([grad[i] * theta[i] if amplitude[i] else grad[i] / scale for i in idx])
        return -value, -dz

    lo_a, hi_a = AMPLITUDE_RANGE
    bounds = [(np.log(lo_a), np.log(hi_a)) if amplitude[i] else DECAY_RANGE for i in idx]
    z = np.array([min(max(np.log(max(theta0[i], lo_a)) if amplitude[i] else theta0[i] * scale, lo), hi)
                  for i, (lo, hi) in zip(idx, bounds)])
    for _ in range(3):
        found = minimize(objective, z, jac=True, method="L-BFGS-B", bounds=bounds,
                         options={"maxiter": 2000, "ftol": 1e-15, "gtol": 1e-9})
        done = np.allclose(found.x, z, rtol=1e-10, atol=1e-12)
        z = found.x
        if done:
            break
    return to_theta(z)


def scoring_step(terms, theta, free):
    """One Fisher-scoring step I⁻¹ · score over the free parameters, and the
    expected gain score · I⁻¹ · score (None, None where I is singular)."""
    idx = np.flatnonzero(free)
    step = np.zeros(len(theta))
    if len(idx) == 0:
        return step, 0.0
    value, grad = loglik(terms, theta, gradient=True)
    if not np.isfinite(value):
        return None, None
    info = fisher_information(terms, theta)[np.ix_(idx, idx)]
    try:
        step[idx] = np.linalg.solve(info, grad[idx])
    except np.linalg.LinAlgError:
        return None, None
    if not np.all(np.isfinite(step)):
        return None, None
    return step, float(grad[idx] @ step[idx])


def polish(terms, theta, free, steps=30):
    """Fisher scoring while it gains: (θ, whether it converged).

    Amplitude and decay rate are strongly correlated, and a quasi-Newton
    optimiser may stop along that ridge short of the maximum; scoring steps,
    which see the curvature, finish the climb.
    """
    best = loglik(terms, theta)
    for _ in range(steps):
        step, gain = scoring_step(terms, theta, free)
        if step is None or gain < 0:  # singular or not positive definite
            return theta, False
        if gain < 1e-10:
            return theta, True
        trial = theta + step
        value = loglik(terms, trial)
        if not value >= best:
            return theta, False
        theta, best = trial, value
    return theta, False
