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

from ..extras import require

STEP = 2.0**-24


@dataclass
class Term:
    distance: np.ndarray
    pairs: np.ndarray
    edges: np.ndarray
    amplitude_of: tuple
    decay_of: tuple
    factor: float = 1.0
    name: str | None = None

    @staticmethod
    def from_histogram(width, pairs, edges, amplitude_of=(0,), decay_of=(1,), factor=1.0, name=None):
        """A term from full-length histograms; empty bins are dropped."""
        used = np.flatnonzero(pairs)
        if np.any(edges[pairs == 0]):
            raise ValueError("edge counted in a distance bin that holds no pairs")
        distance = (used + 0.5) * width
        return Term(
            distance,
            pairs[used].astype(np.float64),
            edges[used].astype(np.float64),
            tuple(amplitude_of),
            tuple(decay_of),
            factor,
            name,
        )


def acceptance(q):
    """Smoothed acceptance probability and where its slope in q is 1."""
    shifted = q + 0.5 * STEP
    prob = np.where(q > 0, np.clip(shifted, STEP, 1.0), 0.0)
    sloped = (q > 0) & (shifted > STEP) & (shifted < 1.0)
    return prob, sloped


def probability(term, theta):
    """q of every bin as the sampler evaluates it: exp(d · (−b)) · a, where an
    exponential that overflows gives q = inf (the pair always connects) and
    one that underflows q = 0."""
    amplitude = term.factor * np.prod([theta[i] for i in term.amplitude_of])
    decay = np.sum([theta[i] for i in term.decay_of])
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        q = np.exp(term.distance * -decay) * amplitude
    return np.where(np.isnan(q), 0.0, q)


def expected_edges(term, theta):
    """Σ π over the term's pairs: the edges the sampler draws on average."""
    prob, _ = acceptance(probability(term, theta))
    return float(np.sum(term.pairs * prob))


def _rule(term, theta):
    decay = np.sum([theta[i] for i in term.decay_of])
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        decayed = np.exp(term.distance * -decay)
    q = probability(term, theta)
    # dq/dθ for every parameter: a column per parameter.
    jac = np.zeros((len(theta), len(term.distance)))
    for i in term.amplitude_of:
        others = term.factor * np.prod([theta[j] for j in term.amplitude_of if j != i])
        jac[i] += others * decayed
    for i in term.decay_of:
        jac[i] -= q * term.distance
    return q, np.where(np.isfinite(jac), jac, 0.0)


def gradient(term, theta):
    """∂q/∂θ of every bin of the term: one row per parameter."""
    return _rule(term, theta)[1]


def _xlogy(x, y):
    out = np.zeros_like(y)
    np.multiply(x, np.log(y, where=x > 0, out=np.zeros_like(y)), out=out, where=x > 0)
    return out


def loglik(terms, theta, gradient=False):
    """Log-likelihood of the parameters θ (and its gradient in θ)."""
    total = 0.0
    grad = np.zeros(len(theta))
    for term in terms:
        q, jac = _rule(term, theta) if gradient else (probability(term, theta), None)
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


AMPLITUDE_LOG_LIMIT = 700.0  # log of the largest amplitude handed to the sampler
DECAY_LIMIT = 1e5  # |decay rate| times the distance scale beyond which no maximum is sought
MAX_STEPS = 200
STALLED = 8  # short steps in a row that show a climb along kinks
KINK_MOVE = 1e-2  # farthest a simplex search moves from a Newton end at a kink


@dataclass
class Optimum:
    """Where the climb ended: θ, its log-likelihood and what to tell the user."""

    theta: np.ndarray
    loglik: float
    converged: bool
    notes: list


def maximise(terms, theta0, amplitude, free, scale, names=None):
    """Maximum-likelihood θ over the free parameters.

    In log amplitudes and decay rates every rule's log q is linear, and the
    log-likelihood is concave in them wherever the pairs' probabilities lie
    above the 2^-24 floor; the pairs that must connect (q ≥ 1) add linear
    constraints, which keep the set of parameters of finite likelihood convex.
    So Newton steps with a backtracking line search, started from a point of
    finite likelihood and never accepting a step that loses, climb to the
    maximum wherever it exists and never stop where the likelihood is −inf.
    Where the likelihood keeps rising towards an amplitude or decay rate that
    no double holds, the climb stops and says so in `notes`.
    `amplitude[i]` says whether parameter i is an amplitude (else a decay
    rate); only the parameters with `free[i]` move.
    """
    amplitude = np.asarray(amplitude, bool)
    free = np.asarray(free, bool).copy()
    names = names or [f"θ{i}" for i in range(len(amplitude))]
    notes = []
    theta = np.asarray(theta0, np.float64).copy()
    # An amplitude whose rules hold no edges is 0 at the maximum, and a decay
    # rate that acts only through amplitudes of 0 is not determined.
    for i in np.flatnonzero(free & amplitude):
        if all(t.edges.sum() == 0 for t in terms if i in t.amplitude_of):
            theta[i], free[i] = 0.0, False
    for i in np.flatnonzero(free & ~amplitude):
        if not any(i in t.decay_of and all(theta[j] != 0 for j in t.amplitude_of) for t in terms):
            free[i] = False
    candidates = [theta.copy(), _constant_rates(terms, theta, amplitude, free)]
    values = [loglik(terms, c) for c in candidates]
    best = int(np.argmax(values))
    theta, value = candidates[best], values[best]
    shrink = free & amplitude
    for _ in range(2000):
        # With a decay rate held fixed (or rising), pairs that are no edges
        # may sit at q ≥ 1; smaller amplitudes lower every q.
        if np.isfinite(value) or not np.any(shrink):
            break
        theta = np.where(shrink, theta * 0.5, theta)
        value = loglik(terms, theta)
    if not np.isfinite(value):
        return Optimum(theta, value, False, ["no parameters of finite likelihood"])
    idx = np.flatnonzero(free)
    if len(idx) == 0:
        return Optimum(theta, value, True, notes)
    converged = False
    short = 0  # Newton steps in a row cut short by the line search
    for _ in range(MAX_STEPS):
        z = _to_z(theta, idx, amplitude, scale)
        grad, hess, info = _derivatives(terms, theta, idx, amplitude, scale)
        step = _newton_direction(grad, hess, info)
        if step is None:
            converged = True  # no slope left: flat at the floor
            break
        gain = float(grad @ step)
        if gain < 1e-11:
            converged = True
            break
        longest = np.max(np.abs(step))
        if longest > 8.0:
            step *= 8.0 / longest
            gain *= 8.0 / longest
        moved = False
        t = 1.0
        for _ in range(60):
            if _outside(z + t * step, idx, amplitude):
                t *= 0.5
                continue
            trial = _from_z(theta, z + t * step, idx, amplitude, scale)
            trial_value = loglik(terms, trial)
            if np.isfinite(trial_value) and trial_value >= value + 1e-4 * t * gain:
                moved = True
                break
            t *= 0.5
        if not moved:
            converged = True  # no step gains at machine precision
            break
        theta, value = trial, trial_value
        short = short + 1 if t < 1.0 / 64 else 0
        if short == STALLED:
            break  # crawling along kinks: settled below
        runaway = _runaway(theta, idx, amplitude, scale, names)
        if runaway:
            notes.append(runaway)
            return Optimum(theta, value, False, notes)
    if not converged:
        # Newton steps crawl where the maximum sits on a kink (a bin whose q
        # reaches 1 exactly) and where the likelihood rises without end; a
        # simplex search, which needs no smoothness, settles which it is.
        start = _to_z(theta, idx, amplitude, scale)
        theta, value, converged = _along_kink(terms, theta, value, idx, amplitude, scale)
        if not converged:
            theta, value = _simplex(terms, theta, value, idx, amplitude, scale)
            converged = np.max(np.abs(_to_z(theta, idx, amplitude, scale) - start)) < KINK_MOVE
        runaway = _runaway(theta, idx, amplitude, scale, names)
        if runaway:
            notes.append(runaway)
            return Optimum(theta, value, False, notes)
    if not converged:
        where = ", ".join(f"{names[i]} = {theta[i]:.4g}" for i in idx)
        notes.append(
            f"no maximum within {MAX_STEPS} steps: the likelihood still rises at {where}, "
            "towards a limit that no finite parameters reach"
        )
    return Optimum(theta, value, converged, notes)


def _kink_rows(terms, theta, idx, scale):
    """(row of ∂x/∂z, x − x*) of every bin whose pairs all connect, where
    x = log q and x* = log(1 − STEP/2) is where its acceptance reaches 1."""
    position = {i: j for j, i in enumerate(idx)}
    kink = np.log1p(-0.5 * STEP)
    rows, gaps = [], []
    for term in terms:
        if any(theta[i] == 0 for i in term.amplitude_of):
            continue
        full = (term.edges == term.pairs) & (term.pairs > 0)
        if not np.any(full):
            continue
        with np.errstate(divide="ignore"):
            x = np.log(probability(term, theta)[full])
        base = np.zeros(len(idx))
        for i in term.amplitude_of:
            if i in position:
                base[position[i]] += 1.0
        for d, gap in zip(term.distance[full], x - kink):
            row = base.copy()
            for i in term.decay_of:
                if i in position:
                    row[position[i]] -= d / scale
            rows.append(row)
            gaps.append(gap)
    return np.array(rows).reshape(-1, len(idx)), np.array(gaps)


def _along_kink(terms, theta, value, idx, amplitude, scale, steps=60):
    """Newton steps along the set where the fully connected bin nearest its
    kink sits exactly at q = 1 − STEP/2, the likelihood being smooth there:
    (θ, log-likelihood, whether the climb there converged)."""
    rows, gaps = _kink_rows(terms, theta, idx, scale)
    if len(gaps) == 0 or len(idx) < 2:
        return theta, value, False
    nearest = int(np.argmin(np.abs(gaps)))
    row, gap = rows[nearest], gaps[nearest]
    if not np.any(row):
        return theta, value, False
    # Onto the kink (x − x* = 0), then within it: z = z_on + basis · w.
    z = _to_z(theta, idx, amplitude, scale) - row * gap / (row @ row)
    basis = np.linalg.svd(row[None, :])[2][1:].T
    current = _from_z(theta, z, idx, amplitude, scale)
    current_value = loglik(terms, current)
    if not np.isfinite(current_value):
        return theta, value, False
    for _ in range(steps):
        grad, hess, info = _derivatives(terms, current, idx, amplitude, scale)
        step = _newton_direction(basis.T @ grad, basis.T @ hess @ basis, basis.T @ info @ basis)
        if step is None:
            break
        gain = float((basis.T @ grad) @ step)
        if gain < 1e-11:
            break
        moved, t = False, 1.0
        for _ in range(60):
            if _outside(z + t * (basis @ step), idx, amplitude):
                t *= 0.5
                continue
            trial = _from_z(theta, z + t * (basis @ step), idx, amplitude, scale)
            trial_value = loglik(terms, trial)
            if np.isfinite(trial_value) and trial_value >= current_value + 1e-4 * t * gain:
                moved = True
                break
            t *= 0.5
        if not moved:
            break
        z, current, current_value = z + t * (basis @ step), trial, trial_value
    if current_value < value:
        return theta, value, False
    # A maximum at the kink if no unconstrained Newton step gains from there.
    grad, hess, info = _derivatives(terms, current, idx, amplitude, scale)
    step = _newton_direction(grad, hess, info)
    if step is not None:
        for t in 0.5 ** np.arange(30):
            z_trial = _to_z(current, idx, amplitude, scale) + t * step
            if _outside(z_trial, idx, amplitude):
                continue
            if loglik(terms, _from_z(current, z_trial, idx, amplitude, scale)) > current_value + 1e-10:
                return current, current_value, False
    return current, current_value, True


def _simplex(terms, theta, value, idx, amplitude, scale):
    """Nelder-Mead from θ in z; the better of its end and θ."""
    minimize = require("scipy.optimize", "fit").minimize

    def objective(z):
        if _outside(z, idx, amplitude):
            return np.inf
        found = loglik(terms, _from_z(theta, z, idx, amplitude, scale))
        return -found if np.isfinite(found) else np.inf

    z0 = _to_z(theta, idx, amplitude, scale)
    simplex = np.vstack([z0] + [z0 + 1e-3 * np.eye(len(z0))[k] for k in range(len(z0))])
    found = minimize(
        objective,
        z0,
        method="Nelder-Mead",
        options={"initial_simplex": simplex, "xatol": 1e-10, "fatol": 1e-12, "maxiter": 4000 * len(z0)},
    )
    if -found.fun > value:
        return _from_z(theta, found.x, idx, amplitude, scale), float(-found.fun)
    return theta, value


def _outside(z, idx, amplitude):
    """Whether z lies beyond what the climb may try: amplitudes whose log
    passes ±(AMPLITUDE_LOG_LIMIT + 5), decay rates beyond twice DECAY_LIMIT;
    the climb stops as a runaway before it gets there."""
    for k, i in enumerate(idx):
        limit = AMPLITUDE_LOG_LIMIT + 5.0 if amplitude[i] else 2.0 * DECAY_LIMIT
        if not abs(z[k]) < limit:
            return True
    return False


def _to_z(theta, idx, amplitude, scale):
    return np.array([np.log(theta[i]) if amplitude[i] else theta[i] * scale for i in idx])


def _from_z(theta, z, idx, amplitude, scale):
    out = theta.copy()
    with np.errstate(over="ignore"):
        for k, i in enumerate(idx):
            out[i] = np.exp(z[k]) if amplitude[i] else z[k] / scale
    return out


def _runaway(theta, idx, amplitude, scale, names):
    for i in idx:
        if amplitude[i] and not np.log(theta[i]) < AMPLITUDE_LOG_LIMIT:
            return f"no finite maximum: the likelihood keeps rising as {names[i]} grows past {theta[i]:.3g}"
        if amplitude[i] and not np.log(theta[i]) > -AMPLITUDE_LOG_LIMIT:
            return f"no finite maximum: the likelihood keeps rising as {names[i]} falls towards 0 (now {theta[i]:.3g})"
        if not amplitude[i] and not abs(theta[i] * scale) < DECAY_LIMIT:
            return (
                f"no finite maximum: the likelihood keeps rising as {names[i]} runs to "
                f"{'+' if theta[i] > 0 else '-'}infinity"
            )
    return None


def _constant_rates(terms, theta, amplitude, free):
    """A start of finite likelihood: decay rates 0, each amplitude the edge
    fraction of the rules it governs alone (half an edge where there is none)."""
    start = theta.copy()
    for i in np.flatnonzero(free & ~amplitude):
        start[i] = 0.0
    for i in np.flatnonzero(free & amplitude):
        own = [t for t in terms if t.amplitude_of == (i,)] or [t for t in terms if i in t.amplitude_of]
        pairs = sum(t.pairs.sum() for t in own)
        edges = sum(t.edges.sum() for t in own)
        start[i] = min(max(edges, 0.5) / pairs, 1.0 - STEP) if pairs else 1.0
    return start


def _pieces(term, theta):
    """dℓ/dx, d²ℓ/dx² and the expected information in x per bin, x = log q."""
    q = probability(term, theta)
    prob, sloped = acceptance(q)
    misses = term.pairs - term.edges
    inner = sloped & (prob > 0.0) & (prob < 1.0)
    first = np.zeros_like(q)
    second = np.zeros_like(q)
    weight = np.zeros_like(q)
    p, qi = prob[inner], q[inner]
    e, m = term.edges[inner], misses[inner]
    first[inner] = qi * (e / p - m / (1.0 - p))
    second[inner] = first[inner] - qi * qi * (e / (p * p) + m / ((1.0 - p) * (1.0 - p)))
    weight[inner] = term.pairs[inner] * qi * qi / (p * (1.0 - p))
    return first, second, weight


def _derivatives(terms, theta, idx, amplitude, scale):
    """Gradient, Hessian and expected information of ℓ in z (log amplitudes,
    decay rates times scale) over the free parameters idx."""
    k = len(idx)
    grad, hess, info = np.zeros(k), np.zeros((k, k)), np.zeros((k, k))
    position = {i: j for j, i in enumerate(idx)}
    for term in terms:
        if any(theta[i] == 0 for i in term.amplitude_of):
            continue
        first, second, weight = _pieces(term, theta)
        jac = np.zeros((k, len(term.distance)))
        for i in term.amplitude_of:
            if i in position:
                jac[position[i]] += 1.0
        for i in term.decay_of:
            if i in position:
                jac[position[i]] -= term.distance / scale
        grad += jac @ first
        hess += (jac * second) @ jac.T
        info += (jac * weight) @ jac.T
    return grad, hess, info


def _newton_direction(grad, hess, info):
    """The Newton step where the Hessian is negative definite, else the
    scoring step (the information is never indefinite); None if flat."""
    if not np.any(grad):
        return None
    for matrix in (-hess, info):
        try:
            factor = np.linalg.cholesky(matrix)
        except np.linalg.LinAlgError:
            continue
        step = np.linalg.solve(factor.T, np.linalg.solve(factor, grad))
        if np.all(np.isfinite(step)) and grad @ step > 0:
            return step
    scale = np.sqrt(np.sum(grad * grad))
    return grad / scale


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
