"""Goodness of fit by shape: does an entry's fitted rule follow its edges over distance?

Totals can agree while the shape is wrong (a rule that expects too few near
edges and too many far ones). The check sets observed against expected
edges in distance bins of one entry and asks whether the differences are
larger than chance allows under the fitted rule.

The reference distribution, derived rather than assumed:

- Under the model each pair is an independent Bernoulli draw with the
  sampler's acceptance probability π. The edges O_k of bin k are a sum of
  such draws: mean E_k = Σ π, variance V_k = Σ π (1 − π), both exact sums
  over the bin's pairs (not Poisson: V_k < E_k where π is large).
- The check uses the fitted parameters θ̂, which the same edges chose, so
  the residuals R_k = O_k − E_k(θ̂) are smaller than O_k − E_k(θ) would be.
  To first order θ̂ − θ = I⁻¹ S (S the score, I the expected information of
  the fit over all its pairs), which gives
  Cov(R) = diag(V) − J I⁻¹ Jᵀ, J_k = Σ over the bin's pairs of ∂π/∂θ.
  For DD3 the rules share parameters: I is that of the joint fit.
- The statistic is Pearson's X² = Σ R_k² / V_k. With R normal, X² is
  distributed as Σ λ_j Z_j², λ the eigenvalues of diag(V)^-½ Cov(R)
  diag(V)^-½: K − p of them are 1 and the p others lie between 0 and 1
  (Chernoff and Lehmann's result, here for a fit on all pairs). The p-value
  is that law's tail; it lies between the tails of χ² with K − p and with K
  degrees of freedom. It is computed as the expectation over the p partial terms of
  the χ²_{K−p} tail, by Gauss quadrature, which keeps its relative accuracy
  far into the tail.

Where it fails: the normal approximation of each bin's sum needs V_k well
above 1, so neighbouring bins are merged until each holds a variance of at
least `MIN_VARIANCE`; an entry with fewer than `MIN_FREEDOM` bins beyond
its fitted parameters (a rule with a few dozen expected edges or fewer) is
not tested. The first-order correction
needs a fit with a proper maximum: a parameter at a boundary, or one held
fixed (the pooled decay rate of a small typed entry, which is fitted on all
pairs), counts as known, which makes the p-value slightly too small for
such entries. The fit's own binning of distances (65,536 bins by default)
is taken as exact.
"""

from dataclasses import dataclass

import numpy as np

from .likelihood import acceptance, fisher_information, gradient, probability

# Equal-width distance bins across the distances of an entry's pairs,
# before bins of small variance are merged.
SHAPE_BINS = 20
# The least Σ π (1 − π) of a bin: a sum of Bernoulli draws with this
# variance is close enough to normal for the tail of X².
MIN_VARIANCE = 10.0
# Family-wise level of the shape check across a fit's entries (Holm).
SHAPE_LEVEL = 0.01
# A bin whose residual lies this many of its standard deviations out is
# named where the model misses.
MISS_Z = 3.0
# Degrees of freedom a test keeps beyond the fitted parameters: with three
# the tail of χ² is smooth enough across x − Σ λ Z² = 0 for the quadrature.
MIN_FREEDOM = 3
# Nodes per fitted parameter of the quadrature behind the p-value.
QUADRATURE_NODES = 24


@dataclass(frozen=True)
class Shape:
    """Observed against expected edges of one entry over distance bins.

    `lower`, `upper`: the bins' distance bounds; `observed`, `expected`,
    `variance` (Σ π (1 − π)) and `z` (each residual over its standard
    deviation under the fitted rule) per bin; `statistic` Pearson's X²,
    `fitted` the parameters the fit took from these pairs, `p` the p-value
    (NaN with `untested` saying why, where there is no test).
    """

    lower: np.ndarray
    upper: np.ndarray
    observed: np.ndarray
    expected: np.ndarray
    variance: np.ndarray
    z: np.ndarray
    statistic: float
    fitted: int
    p: float
    untested: str | None = None

    @property
    def bins(self):
        return len(self.observed)

    def misses(self, limit=MISS_Z):
        """Indices of the bins whose residual lies more than `limit` standard deviations out, largest first."""
        far = np.flatnonzero(np.abs(self.z) > limit)
        return far[np.argsort(-np.abs(self.z[far]), kind="stable")]

    def describe_misses(self, most=4):
        """The bins where the rule misses, as text: where, observed and expected."""
        worst = self.misses()
        if not len(worst):
            worst = np.argsort(-np.abs(self.z), kind="stable")[:2]
        parts = [
            f"{'more' if self.observed[k] > self.expected[k] else 'fewer'} edges at "
            f"{self.lower[k]:.4g}–{self.upper[k]:.4g} ({int(self.observed[k])} observed, "
            f"{self.expected[k]:.1f} expected, z {self.z[k]:+.1f})"
            for k in worst[:most]
        ]
        more = len(self.misses()) - most
        return "; ".join(parts) + (f"; {more} more bins beyond {MISS_Z:g} sd" if more > 0 else "")


def _groups(variance, bins):
    """Coarse bins as index ranges over the `bins` equal-width bins, merged left to right until each
    holds a variance of at least MIN_VARIANCE; a last remainder joins the group before it."""
    groups, start, held = [], 0, 0.0
    for k in range(bins):
        held += variance[k]
        if held >= MIN_VARIANCE:
            groups.append((start, k + 1))
            start, held = k + 1, 0.0
    if start < bins:
        if groups:
            groups[-1] = (groups[-1][0], bins)
        else:
            groups.append((start, bins))
    return groups


def shape_of(term, theta, free, information, width):
    """The shape check of one rule's pairs (`term`, fine bins of `width`) under the fitted `theta`.

    `free` marks the parameters the fit estimated, `information` is the
    expected information of the whole fit over all of `theta` (for a joint
    fit, of all its rules), from which the correction for the fitted
    parameters follows.
    """
    theta = np.asarray(theta, np.float64)
    free = np.asarray(free, bool)
    prob, sloped = acceptance(probability(term, theta))
    # The sampler's connection chance has slope 1 in q only between its floor and 1.
    slope = gradient(term, theta) * sloped
    reach = float(term.distance.max() + 0.5 * width) if len(term.distance) else width
    coarse = np.minimum((term.distance / (reach / SHAPE_BINS)).astype(np.intp), SHAPE_BINS - 1)
    fine_variance = term.pairs * prob * (1.0 - prob)
    variance_by_bin = np.bincount(coarse, fine_variance, SHAPE_BINS)
    empty = np.zeros(0)
    if variance_by_bin.sum() < MIN_VARIANCE:
        return Shape(
            empty, empty, empty, empty, empty, empty, np.nan, int(free.sum()), np.nan, "too few expected edges"
        )
    groups = _groups(variance_by_bin, SHAPE_BINS)
    group_of = np.zeros(SHAPE_BINS, np.intp)
    for g, (first, last) in enumerate(groups):
        group_of[first:last] = g
    member = group_of[coarse]
    count = len(groups)
    observed = np.bincount(member, term.edges, count)
    expected = np.bincount(member, term.pairs * prob, count)
    variance = np.bincount(member, fine_variance, count)
    lower = np.array([first * reach / SHAPE_BINS for first, _ in groups])
    upper = np.array([last * reach / SHAPE_BINS for _, last in groups])
    index = np.flatnonzero(free)
    jacobian = np.zeros((count, len(index)))
    for j, i in enumerate(index):
        jacobian[:, j] = np.bincount(member, term.pairs * slope[i], count)
    covariance = np.diag(variance)
    if len(index):
        inverse = np.linalg.pinv(np.asarray(information, np.float64)[np.ix_(index, index)])
        covariance = covariance - jacobian @ inverse @ jacobian.T
    residual = observed - expected
    with np.errstate(invalid="ignore", divide="ignore"):
        z = residual / np.sqrt(np.clip(np.diag(covariance), 1e-300, None))
        statistic = float(np.sum(residual * residual / variance))
    if count < len(index) + MIN_FREEDOM:
        return Shape(
            lower,
            upper,
            observed,
            expected,
            variance,
            z,
            statistic,
            len(index),
            np.nan,
            f"fewer than {MIN_FREEDOM} distance bins with enough expected edges beyond the fitted parameters",
        )
    scale = 1.0 / np.sqrt(variance)
    # K − p eigenvalues are 1 and p lie in [0, 1]: the p smallest are the
    # partial ones (fewer where a parameter does not act on these pairs).
    weights = np.sort(np.linalg.eigvalsh(covariance * scale[:, None] * scale[None, :]))
    partial = np.clip(weights[: len(index)], 0.0, 1.0)
    partial = partial[partial < 1.0 - 1e-9]
    p = weighted_chi2_sf(statistic, count - len(partial), partial)
    return Shape(lower, upper, observed, expected, variance, z, statistic, len(index), p)


def weighted_chi2_sf(x, ones, partial):
    """P(χ²_ones + Σ λ_j Z_j² > x) for independent standard normal Z_j and the `partial` weights λ_j in [0, 1].

    The expectation over the few partial terms of the χ² tail,
    E[P(χ²_ones > x − Σ λ_j Z_j²)], by Gauss quadrature in each Z_j² (the
    generalised Laguerre rule of weight t^-½ e^-t, QUADRATURE_NODES nodes
    per term). The integrand is positive and smooth, so the result keeps its
    relative accuracy far into the tail.
    """
    from scipy import special, stats

    partial = np.asarray(partial, np.float64)
    partial = partial[partial > 1e-12]
    if not x > 0:
        return 1.0
    if not len(partial):
        return float(stats.chi2.sf(x, ones)) if ones else 0.0
    nodes, weights = special.roots_genlaguerre(QUADRATURE_NODES, -0.5)
    # Z² = 2 t under the weight t^-½ e^-t / √π.
    shift = np.zeros(1)
    mass = np.ones(1)
    for weight in partial:
        shift = (shift[:, None] + 2.0 * weight * nodes[None, :]).ravel()
        mass = (mass[:, None] * (weights[None, :] / np.sqrt(np.pi))).ravel()
    rest = x - shift
    if ones:
        tail = np.where(rest > 0, stats.chi2.sf(np.maximum(rest, 0.0), ones), 1.0)
    else:
        tail = (rest < 0).astype(np.float64)
    return float(min(1.0, np.sum(mass * tail)))


def information_of(terms, theta):
    """The expected information of a fit's rules (`terms`) at `theta`."""
    return fisher_information(terms, np.asarray(theta, np.float64))
