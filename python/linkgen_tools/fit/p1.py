"""The p1 variant of a fitted model: each node's propensities, the reciprocity and the base model's decay rates, by maximum likelihood.

`fit.<model>(..., degrees=True, reciprocity=True)` (either or both) fits the
base model as it does alone, then the variant over all unordered pairs with
the base model's quantised probabilities as offsets
(`linkgen_tools.propensity` gives the law), jointly with the base model's
decay rates. The sums over all pairs are exact and run in native code on
all cores, with the interpreter lock released.

The likelihood is concave in the variant's parameters. They are found by
Newton steps on the likelihood equations: each step solves the information
(the covariance of the degrees and the reciprocal pairs, which couples every
out-propensity with every in-propensity) by preconditioned conjugate
gradients, each of its products with a direction one pass over the pairs,
and a line search on the slope of the likelihood along the step keeps every
step an ascent; the solver stops once every likelihood equation holds to
`TOLERANCE` relative to its observed count, and warns if it cannot get
there. At the maximum every node's expected out- and in-degree equals its
observed one (degrees=True) and the expected reciprocal pairs of every type
pair of the reciprocity's table equal the observed ones (reciprocity=True).

The base model's decay rates are fitted with them by Fisher scoring on the
profile likelihood: each round takes the derivatives of every pair's
log-odds in the rates (from the rule at shifted rates, where its q lies on
the slope of the acceptance staircase, as the base fits take it), the
information of the rates less what the propensities and the reciprocity
explain of it, and the step of the rates with the propensities moved to
match; then the variant's equations are solved again at the new rates.
From the second round on, that information is rescaled along the last step
to the curvature the gradient's change along it shows (the expected
information misses it where the parameters act nonlinearly), and the
propensities' moves start from the last round's. The last round's pass
also gives the intervals.

What the data cannot tell apart is fixed, and `notes` says so: the base
model's amplitudes and probabilities stay at the base fit (with the
propensities their level cannot be told from the propensities' means), the
in-propensities' mean over the nodes that receive edges is 0, and without
degrees the level is one out-propensity shared by every node. A node without
out-edges (in-edges) has its propensity at −inf, exactly: it never sends
(receives) an edge that the base model leaves to chance; a type pair without
reciprocal pairs has its reciprocity at −inf. Both are said in `warnings`.

The intervals of the reciprocities and the decay rates are Wald intervals
from the inverse of the information of all the fitted parameters together,
so they account for the propensities and for each other.
"""

import dataclasses
import inspect
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..errors import warn
from .. import _native, catalog
from ..validation import available_memory, check_workers
from .comparison import likelihood_ratio
from .result import BINOMIAL, DECAY, Check, FitResult

TOLERANCE = 1e-10
"""The fit stops when every likelihood equation holds to this, relative to its observed count."""

MOST_STEPS = 100
"""Most Newton steps of one solve of the variant's equations."""

MOST_ITERATIONS = 400
"""Most conjugate-gradient iterations of one Newton step."""

MOST_ROUNDS = 25
"""Most rounds of the base model's parameters."""

BASE_TOLERANCE = 1e-2
"""The base model's parameters are fitted when a round moves none of their combinations by more
than this many standard errors: a hundredth of a standard error is far inside every interval,
and the law moves in steps of 2^-24 of a probability, so that closer is not always to be had."""

LARGEST = 100.0
"""Largest magnitude of a propensity or reciprocity: one that reaches it has no finite maximum."""

DENSE = 48
"""Parameter spaces up to this size take their information whole, from one pass."""

SURVIVING_SHARE = 0.25
"""An amplitude combination is fitted with the variant where at least this share of its information
survives beside the propensities (or the shared level); the rest stay at the base fit."""

CACHE_SHARE = 0.5
"""The share of the available memory that the pairs' probabilities may take between passes."""

CACHE_CAP = 16 << 30


@dataclass
class VariantFit(FitResult):
    """A base model's fit with its p1 variant: `variant` holds the new parameters as the samplers take them.

    `out_degree`, `in_degree` are the observed degrees, `out_expected`,
    `in_expected` their expectations under the fit; `reciprocal` and
    `reciprocal_expected` the reciprocal pairs by unordered type pair (one
    entry for one reciprocity); `reciprocity_stderr` the standard error of
    each reciprocity; `base_loglik` the log-likelihood of the base model on
    the same pairs, for the likelihood-ratio test; `notes` what was fixed;
    `held` marks the entries of `estimate` that stay at the base fit (their
    intervals are NaN); `steps`, `passes` and `residual` say how the solver
    went: its Newton steps, its passes over all pairs and the largest
    relative residual of the likelihood equations at the end.
    """

    variant: dict | None = field(default=None)
    out_degree: Any = field(default=None, repr=False)
    in_degree: Any = field(default=None, repr=False)
    out_expected: Any = field(default=None, repr=False)
    in_expected: Any = field(default=None, repr=False)
    reciprocal: Any = field(default=None, repr=False)
    reciprocal_expected: Any = field(default=None, repr=False)
    reciprocity_stderr: Any = field(default=None, repr=False)
    base_loglik: Any = None
    base_n_params: Any = None
    notes: list = field(default_factory=list)
    steps: int = 0
    passes: int = 0
    held: Any = field(default=None, repr=False)
    residual: float = 0.0

    @property
    def fits(self) -> tuple:
        """Which of "degrees" and "reciprocity" the variant fits."""
        return tuple(name for name in ("degrees", "reciprocity") if name in self.fitted)

    fitted: tuple = ()

    def interval(self, level=0.95):
        """The base fit's intervals where it computes them, Wald intervals of the refitted decay
        rates, NaN for what stays at the base fit."""
        lower, upper = super().interval(level)
        if self.held is not None:
            lower = np.where(self.held, np.nan, lower)
            upper = np.where(self.held, np.nan, upper)
        return lower, upper

    def likelihood_ratio(self) -> tuple[float, int, float]:
        """(statistic, degrees of freedom, p-value) of the test of the base model nested in this one:
        2·(loglik − base_loglik) on the parameters the variant adds (n_params − base_n_params, which
        leaves out those at −inf), against the chi-square law (approximate where `at_boundary`)."""
        return likelihood_ratio(self.loglik, self.base_loglik, self.n_params, self.base_n_params)

    @property
    def at_boundary(self) -> bool:
        """Whether a propensity or reciprocity lies at the boundary of its space: at −inf (a node
        without out- or in-edges, a type pair without reciprocal pairs) or at ±`LARGEST`. There the
        chi-square law of the likelihood ratio is approximate."""
        return any(
            np.any(~np.isfinite(array) | (np.abs(array) >= LARGEST))
            for array in (np.asarray(value, np.float64) for value in (self.variant or {}).values())
        )

    def statistics(self):
        """The base fit's figures, with the base model's log-likelihood and parameter count and
        the likelihood-ratio test against it ("likelihood_ratio": {"statistic", "dof", "p_value",
        "boundary"})."""
        document = super().statistics()
        statistic, dof, p_value = self.likelihood_ratio()
        document.update(
            base_loglik=self.base_loglik,
            base_n_params=self.base_n_params,
            likelihood_ratio={
                "statistic": statistic,
                "dof": dof,
                "p_value": None if math.isnan(p_value) else p_value,
                "boundary": self.at_boundary,
            },
        )
        return document

    def check(self):
        """Edges, reciprocal pairs and the worst node's out- and in-degree, observed against expected."""
        rows = []

        def row(entry, pairs, observed, expected):
            rows.append(
                {
                    "entry": entry,
                    "pairs": int(pairs),
                    "observed": int(observed),
                    "expected": float(expected),
                    "deviation": (float(expected) - observed) / np.sqrt(max(observed, 1)),
                }
            )

        n = self.n_nodes
        row("all pairs", self.n_pairs, self.n_edges, float(np.sum(self.out_expected)))
        k = self.reciprocal.shape[0]
        for t in range(k):
            for s in range(t, k):
                name = "reciprocal pairs" if k == 1 else f"reciprocal {self.type_name(t)} ↔ {self.type_name(s)}"
                row(name, self.n_pairs // 2, self.reciprocal[t, s], self.reciprocal_expected[t, s])
        for name, observed, expected in (
            ("out-degree", self.out_degree, self.out_expected),
            ("in-degree", self.in_degree, self.in_expected),
        ):
            deviation = (expected - observed) / np.sqrt(np.maximum(observed, 1))
            worst = int(np.argmax(np.abs(deviation))) if n else 0
            if n:
                row(f"{name} of node {worst} (worst)", n - 1, observed[worst], expected[worst])
        return Check(rows)

    def degree_deviations(self) -> dict[str, np.ndarray]:
        """(expected − observed) / √observed of every node's out- and in-degree."""
        return {
            "out": (self.out_expected - self.out_degree) / np.sqrt(np.maximum(self.out_degree, 1)),
            "in": (self.in_expected - self.in_degree) / np.sqrt(np.maximum(self.in_degree, 1)),
        }

    def to_json(self):
        document = super().to_json()
        document["variant"] = {name: _plain_numbers(value) for name, value in self.variant.items()}
        return document

    def plot(self, path=None, **options):
        """Propensities against degrees, and the reciprocal pairs observed against expected."""
        from ..io.fileio import save_figure

        figure = plot_variant(self, **options)
        if path is not None:
            save_figure(figure, path, dpi=110)
        return figure

    def summary(self, distance_unit=None, with_warnings=True):
        """The base model's printout, then the variant's: reciprocity with its interval, the
        degrees' deviations, the likelihood-ratio test against the base model and the notes."""
        lines = [super().summary(distance_unit, with_warnings)]
        statistic, dof, p_value = self.likelihood_ratio()
        rho = np.asarray(self.variant.get("reciprocity", 0.0))
        if "reciprocity" in self.fitted:
            for index in np.ndindex(*rho.shape):
                if rho.ndim == 2 and index[0] > index[1]:
                    continue
                where = "" if rho.ndim == 0 else f" {self.type_name(index[0])} ↔ {self.type_name(index[1])}"
                se = float(self.reciprocity_stderr[index if rho.ndim else (0, 0)])
                lines.append(f"reciprocity{where}: {rho[index]:.4g} ± {1.96 * se:.2g} (95 %)")
        deviations = self.degree_deviations()
        for end in ("out", "in"):
            q = np.quantile(np.abs(deviations[end]), [0.5, 0.9, 1.0]) if self.n_nodes else np.zeros(3)
            lines.append(f"{end}-degree |exp-obs|/√obs: median {q[0]:.2g}, 90 % {q[1]:.2g}, max {q[2]:.2g}")
        lines.append(
            f"against {self.model} alone: likelihood ratio {statistic:.1f} on {dof} df, p = {p_value:.3g}"
            + (" (approximate: a parameter at the boundary)" if self.at_boundary else "")
        )
        lines.extend(f"note: {note}" for note in self.notes)
        return "\n".join(lines)


def _plain_numbers(value):
    array = np.asarray(value, np.float64)
    return (
        np.where(np.isfinite(array), array, None).tolist()
        if array.ndim
        else (float(array) if np.isfinite(array) else None)
    )


def _cache_bytes():
    available = available_memory()
    return CACHE_CAP if available is None else int(min(CACHE_CAP, CACHE_SHARE * available))


class _Graph:
    """The observed counts: every node's out- and in-degree and the reciprocal pairs by type pair."""

    def __init__(self, row, col, n, types, k):
        # Sorted and searched rather than np.unique and np.isin, which hash: 25 times slower here.
        keys = np.sort(row.astype(np.int64) * n + col)
        keys = keys[np.concatenate([[True], keys[1:] != keys[:-1]])] if len(keys) else keys
        self.row, self.col = (keys // n).astype(np.uint32), (keys % n).astype(np.uint32)
        self.n, self.k, self.types = n, k, types
        self.n_edges = len(keys)
        self.out_degree = np.bincount(self.row, minlength=n).astype(np.float64)
        self.in_degree = np.bincount(self.col, minlength=n).astype(np.float64)
        back = self.col.astype(np.int64) * n + self.row
        found = np.minimum(np.searchsorted(keys, back), max(len(keys) - 1, 0))
        mutual = (keys[found] == back if len(keys) else np.zeros(0, bool)) & (self.row < self.col)
        self.reciprocal = np.zeros((k, k))
        if k > 1:
            t, s = types[self.row[mutual]], types[self.col[mutual]]
            np.add.at(self.reciprocal, (np.minimum(t, s), np.maximum(t, s)), 1)
        else:
            self.reciprocal[0, 0] = mutual.sum()
        self.observed = np.concatenate([self.out_degree, self.in_degree, self.reciprocal.reshape(-1)])

    @property
    def width(self):
        return 2 * self.n + self.k * self.k


class _Pairs:
    """The native likelihood of the variant over all pairs at one setting of the base model."""

    def __init__(self, graph, model, arguments, shifted, workers, reach=None):
        """`shifted` the base model's arguments at each shifted setting and `reach` (scopes, types)
        where each setting may differ from the base model's (see _Base.reach)."""
        self.graph = graph
        scopes, types = reach if reach is not None else ([], np.zeros(0, np.uint8))
        self.native = getattr(_native, model + "_p1_likelihood")(
            graph.n,
            tuple(arguments),
            graph.row,
            graph.col,
            [tuple(s) for s in shifted],
            workers,
            _cache_bytes(),
            scopes,
            types,
        )
        self.passes = 0

    def _variant(self, alpha, beta, rho):
        k = self.graph.k
        table = np.where(np.triu(np.ones((k, k), bool)), rho, rho.T)
        types = self.graph.types if k > 1 else np.zeros(0, np.uint8)
        return (
            np.ascontiguousarray(alpha, np.float64),
            np.ascontiguousarray(beta, np.float64),
            np.ascontiguousarray(table.reshape(-1)),
            types,
            k,
        )

    def sums(self, point, directions=None, expected=True, blocks=True):
        """The expected statistics (full width), the blocks and the products with `directions`
        (rows of full width) at `point` = (alpha, beta, rho)."""
        count = 0 if directions is None else len(directions)
        flat = np.zeros(0) if directions is None else np.ascontiguousarray(directions, np.float64).reshape(-1)
        self.passes += 1
        found = self.native.sums(*self._variant(*point), flat, count, expected, blocks)
        n, k = self.graph.n, self.graph.k
        if expected:
            found["expected"][2 * n :] *= np.triu(np.ones((k, k))).reshape(-1)
        if count:
            found["products"] = found["products"].reshape(count, -1)
        return found

    def loglik(self, point):
        self.passes += 1
        return self.native.loglik(*self._variant(*point))

    def base_sums(self, point, steps):
        self.passes += 1
        found = self.native.base_sums(*self._variant(*point), np.ascontiguousarray(steps, np.float64))
        p = len(steps)
        found["information"] = found["information"].reshape(p, p)
        found["coupling"] = found["coupling"].reshape(p, -1)
        return found


class _Space:
    """The free parameters: each node's out- and in-propensity (with degrees) or one level shared by
    every node's out-propensity (without), and the free reciprocities; all else held."""

    def __init__(self, graph, degrees, reciprocity, point):
        self.graph = graph
        n, k = graph.n, graph.k
        self.degrees = degrees
        alpha, beta, rho = point
        upper = np.triu(np.ones((k, k), bool))
        self.free_rho = upper & np.isfinite(rho) & bool(reciprocity)
        if degrees:
            self.free_out = np.isfinite(alpha)
            self.free_in = np.isfinite(beta)
        else:
            self.free_out = np.zeros(n, bool)
            self.free_in = np.zeros(n, bool)
        self.held = (alpha.copy(), beta.copy(), rho.copy())
        self._index()

    def _index(self):
        n = self.graph.n
        rho_index = 2 * n + np.flatnonzero(self.free_rho.reshape(-1))
        if self.degrees:
            self.full_index = np.concatenate(
                [np.flatnonzero(self.free_out), n + np.flatnonzero(self.free_in), rho_index]
            )
            self.level = False
        else:
            self.full_index = rho_index
            self.level = True
        self.dim = len(self.full_index) + (1 if self.level else 0)
        observed = self.graph.observed
        scale = observed[self.full_index]
        if self.level:
            scale = np.concatenate([[self.graph.n_edges], scale])
        self.scale = np.maximum(scale, 1.0)

    def hold(self, mask_full, point):
        """Holds the free parameters where `mask_full` (full width) is set at their values in `point`."""
        n = self.graph.n
        self.held = tuple(np.array(a, copy=True) for a in point)
        self.free_out &= ~mask_full[:n]
        self.free_in &= ~mask_full[n : 2 * n]
        self.free_rho &= ~mask_full[2 * n :].reshape(self.free_rho.shape)
        self._index()

    def pack(self, point):
        alpha, beta, rho = point
        full = np.concatenate([alpha, beta, rho.reshape(-1)])
        values = full[self.full_index]
        if self.level:
            values = np.concatenate([[alpha[0] if len(alpha) else 0.0], values])
        return values

    def unpack(self, z):
        alpha, beta, rho = (np.array(a, copy=True) for a in self.held)
        n = self.graph.n
        full = np.concatenate([alpha, beta, rho.reshape(-1)])
        body = z[1:] if self.level else z
        full[self.full_index] = body
        alpha, beta = full[:n], full[n : 2 * n]
        if self.level:
            alpha = np.full(n, z[0])
        return alpha, beta, full[2 * n :].reshape(rho.shape)

    def expand(self, v):
        """Directions in the free parameters (rows) as full-width directions."""
        v = np.atleast_2d(v)
        full = np.zeros((len(v), self.graph.width))
        body = v[:, 1:] if self.level else v
        full[:, self.full_index] = body
        if self.level:
            full[:, : self.graph.n] = v[:, :1]
        return full

    def restrict(self, full):
        """Full-width vectors (rows) as vectors of the free parameters: the transpose of expand."""
        full = np.atleast_2d(full)
        body = full[:, self.full_index]
        if self.level:
            body = np.concatenate([full[:, : self.graph.n].sum(axis=1, keepdims=True), body], axis=1)
        return body

    def gradient(self, sums):
        return self.restrict(self.graph.observed - sums["expected"])[0]

    def residual(self, gradient):
        return float(np.max(np.abs(gradient) / self.scale, initial=0.0))

    def preconditioner(self, blocks):
        """The inverse of the information's diagonal blocks: a 2×2 block per node (its out- and
        in-propensity), one number per reciprocity and for the shared level."""
        n = self.graph.n
        out_var, in_var, out_in = blocks[:n], blocks[n : 2 * n], blocks[2 * n : 3 * n]
        rho_var = blocks[3 * n :]
        if self.level:
            level = float(out_var.sum() + out_in.sum())
            diagonal = np.concatenate([[level], rho_var[self.full_index - 2 * n]])
            inverse = np.where(diagonal > 0, 1.0 / np.where(diagonal > 0, diagonal, 1.0), 0.0)
            return lambda r: r * inverse
        both = self.free_out & self.free_in
        a = np.where(self.free_out, out_var, 0.0)
        d = np.where(self.free_in, in_var, 0.0)
        b = np.where(both, out_in, 0.0)
        det = a * d - b * b
        coupled = both & (det > 1e-12 * np.maximum(a * d, 1e-300))
        inv_a = np.where(coupled, d / np.where(coupled, det, 1.0), np.where(a > 0, 1.0 / np.where(a > 0, a, 1.0), 0.0))
        inv_d = np.where(coupled, a / np.where(coupled, det, 1.0), np.where(d > 0, 1.0 / np.where(d > 0, d, 1.0), 0.0))
        inv_b = np.where(coupled, -b / np.where(coupled, det, 1.0), 0.0)
        inv_rho = np.where(rho_var > 0, 1.0 / np.where(rho_var > 0, rho_var, 1.0), 0.0)
        width = self.graph.width

        def apply(r):
            r = np.atleast_2d(r)
            full = np.zeros((len(r), width))
            full[:, self.full_index] = r
            alpha, beta = full[:, :n], full[:, n : 2 * n]
            out = np.empty_like(full)
            out[:, :n] = inv_a * alpha + inv_b * beta
            out[:, n : 2 * n] = inv_b * alpha + inv_d * beta
            out[:, 2 * n :] = inv_rho * full[:, 2 * n :]
            result = out[:, self.full_index]
            return result[0] if result.shape[0] == 1 else result

        return apply

    @property
    def dense(self):
        return self.dim <= DENSE

    def columns(self):
        return self.expand(np.eye(self.dim)) if self.dense else None


@dataclass
class _Solution:
    z: np.ndarray
    sums: dict
    steps: int
    converged: bool
    residual: float
    saturated: list


def _information(space, sums):
    return space.restrict(sums["products"]) if space.dense else None


def _conjugate_gradients(product, rhs, precondition, tolerance, most=MOST_ITERATIONS, start_from=None):
    """Solves H X = B for the rows of `rhs` together, `product` giving H V for rows V (one pass for
    all of them): preconditioned conjugate gradients, each row stopping once its residual has fallen
    to `tolerance` of the right-hand side's size in the preconditioner's norm. `start_from` (rows
    like `rhs`) is a first guess, at the cost of one more pass."""
    b = np.atleast_2d(rhs).astype(np.float64)
    zb = np.atleast_2d(precondition(b))
    start = np.sqrt(np.maximum(np.einsum("ij,ij->i", b, zb), 0.0))
    if start_from is None:
        x = np.zeros_like(b)
        r = b.copy()
        zr = zb
    else:
        # A row with nothing on its right-hand side has the solution 0, whatever the guess.
        x = np.where((start > 0)[:, None], np.atleast_2d(start_from), 0.0)
        r = b - np.atleast_2d(product(x))
        zr = np.atleast_2d(precondition(r))
    p = zr.copy()
    rz = np.einsum("ij,ij->i", r, zr)
    active = (start > 0) & (np.sqrt(np.maximum(rz, 0.0)) > tolerance * start)
    for _ in range(most):
        if not active.any():
            break
        rows = np.flatnonzero(active)
        hp = np.atleast_2d(product(p[rows]))
        curvature = np.einsum("ij,ij->i", p[rows], hp)
        good = curvature > 0
        step = np.where(good, rz[rows] / np.where(good, curvature, 1.0), 0.0)
        x[rows] += step[:, None] * p[rows]
        r[rows] -= step[:, None] * hp
        zr_rows = np.atleast_2d(precondition(r[rows]))
        rz_new = np.einsum("ij,ij->i", r[rows], zr_rows)
        done = ~good | (np.sqrt(np.maximum(rz_new, 0.0)) <= tolerance * start[rows])
        beta = np.where(rz[rows] > 0, rz_new / np.where(rz[rows] > 0, rz[rows], 1.0), 0.0)
        p[rows] = zr_rows + beta[:, None] * p[rows]
        rz[rows] = rz_new
        active[rows[done]] = False
    return x


def _solve(pairs, space, z, tolerance=TOLERANCE, most=MOST_STEPS):
    """Newton steps on the likelihood equations of the free parameters from z, to `tolerance`."""
    saturated = []
    sums = pairs.sums(space.unpack(z), space.columns())
    for step in range(most):
        g = space.gradient(sums)
        residual = space.residual(g)
        if residual < tolerance:
            return _Solution(z, sums, step, True, residual, saturated)
        precondition = space.preconditioner(sums["blocks"])
        if space.dense:
            information = _information(space, sums)
            d = np.linalg.lstsq(information, g, rcond=None)[0]
        else:
            point = space.unpack(z)
            # Superlinear far from the tolerance; near it, no closer than the last step needs.
            forcing = min(0.25, max(math.sqrt(residual), 0.5 * tolerance / residual))
            d = _conjugate_gradients(
                lambda v, point=point: space.restrict(
                    pairs.sums(point, space.expand(v), expected=False, blocks=False)["products"]
                ),
                g,
                precondition,
                forcing,
            )[0]
        slope = float(g @ d)
        if not slope > 0:
            d = precondition(g)
            slope = float(g @ d)
        accepted = _line_search(pairs, space, z, d, slope, residual)
        if accepted is None:
            return _Solution(z, sums, step, False, residual, saturated)
        z, sums = accepted
        at_bound = np.abs(z) >= LARGEST
        if at_bound.any():
            full = space.expand(at_bound.astype(np.float64))[0] != 0
            if space.level:
                full[: space.graph.n] = False
            saturated.extend(np.flatnonzero(full).tolist())
            space.hold(full, space.unpack(z))
            z = space.pack(space.unpack(z))
            sums = pairs.sums(space.unpack(z), space.columns())
    g = space.gradient(sums)
    residual = space.residual(g)
    return _Solution(z, sums, most, residual < tolerance, residual, saturated)


def _line_search(pairs, space, z, d, slope, residual):
    """A step t·d along which the likelihood rises: t = 1 if the likelihood still rises there (it is
    concave along d), else the secant towards where its slope vanishes, keeping the bracket; a step
    also passes if it halves the largest relative residual."""
    with np.errstate(divide="ignore", invalid="ignore"):
        room = np.where(d != 0, (LARGEST - np.sign(d) * z) / np.abs(d), np.inf)
    t_cap = float(np.min(room, initial=np.inf))
    t = min(1.0, t_cap)
    low, low_slope = 0.0, slope
    high, high_slope = None, None
    for _ in range(60):
        trial_z = z + t * d
        sums = pairs.sums(space.unpack(trial_z), space.columns())
        g = space.gradient(sums)
        trial_slope = float(g @ d)
        if trial_slope >= 0 or space.residual(g) <= 0.5 * residual:
            return trial_z, sums
        high, high_slope = t, trial_slope
        secant = low + (high - low) * low_slope / (low_slope - high_slope)
        width = high - low
        t = min(max(secant, low + 0.05 * width), high - 0.05 * width)
        if width < 1e-14:
            break
    return None


def _arguments_at(base, estimate):
    """The base model's native arguments (after n) at `estimate` of its fitted values."""
    from ..call import ModelCall

    row = catalog.REGISTRY[base.model]
    params = FitResult.of(
        row, estimate, np.zeros_like(estimate), loglik=0.0, n_params=0, n_nodes=0, n_pairs=0, n_edges=0
    ).params
    names = [name for name in row.names if name not in row.node_arrays]
    values = {**dict(zip(names, params)), **base.options}
    n = base.nodes["n"]
    call = ModelCall.of(
        base.model, catalog.sampler_arguments(base.model, n, values, base.nodes), "scan", options=base.options
    ).checked(1, 1, 1)
    sampled = row.sampled_nodes(call.params, call.nodes, n)
    return catalog.sampler_arguments(base.model, n, call.params, sampled)[1:], params


class _Base:
    """The base model's parameters that the variant refits, as coordinates: the log of each amplitude
    or probability and each decay rate, where the base fit found them finite and in use."""

    def __init__(self, base):
        kind = np.asarray(base.kind)
        estimate = np.asarray(base.estimate, np.float64)
        finite = np.isfinite(estimate)
        decays = np.any(kind == DECAY)
        if decays and estimate.ndim > 1:
            # A table of (amplitude, rate) entries: a rate acts only through its entry's amplitude.
            amplitude = np.broadcast_to(estimate[..., :1], estimate.shape)
            live = finite & np.isfinite(amplitude) & (amplitude > 0)
        elif decays:
            # A rate acts through every amplitude.
            amplitudes = estimate[kind != DECAY]
            live = finite & (bool(np.all(amplitudes > 0)) if len(amplitudes) else True)
        else:
            # Probabilities alone (a table of them too), each in use where it lies inside (0, 1).
            live = finite.copy()
        live &= (kind == DECAY) | ((estimate > 0) & ((kind != BINOMIAL) | (estimate < 1)))
        for key in base.unfitted:
            if all(isinstance(t, (int, np.integer)) for t in key):
                live[tuple(key)] = False
        self.shape = estimate.shape
        self.index = np.flatnonzero(live.reshape(-1))
        self.logarithmic = (kind.reshape(-1) != DECAY)[self.index]
        stderr = np.asarray(base.stderr, np.float64).reshape(-1)[self.index]
        values = estimate.reshape(-1)[self.index]
        scale = np.where(self.logarithmic, stderr / np.abs(values), stderr)
        scale = np.where(np.isfinite(scale) & (scale > 0), scale, np.where(self.logarithmic, 1.0, np.abs(values)))
        self.steps = 1e-6 * np.maximum(scale, 1e-300)
        # The directions of the coordinates that the data determine, decided in the first round.
        self.directions = None

    @property
    def count(self):
        return len(self.index)

    def moved(self, estimate, step):
        """`estimate` with its coordinates moved by `step`."""
        moved = np.array(estimate, np.float64, copy=True)
        flat = moved.reshape(-1)
        values = flat[self.index]
        flat[self.index] = np.where(self.logarithmic, values * np.exp(step), values + step)
        return moved

    @property
    def active(self):
        """The coordinates whose derivatives the rounds read: all of them until the fitted
        directions are decided, then those the directions move."""
        if self.directions is None:
            return np.arange(self.count)
        return np.flatnonzero(np.any(self.directions != 0, axis=1))

    def shifted(self, base, estimate):
        """The base model's native arguments with each active coordinate moved by its step."""
        settings = []
        for j in self.active:
            step = np.zeros(self.count)
            step[j] = self.steps[j]
            settings.append(_arguments_at(base, self.moved(estimate, step))[0])
        return settings

    def reach(self, base, arguments):
        """Where each active coordinate's shifted rule may differ from the base rule: the (row type,
        column type) of its table entry's pairs (-1: any), with the nodes' types from the base model's
        native `arguments`; every pair for a model without a table."""
        row = catalog.REGISTRY[base.model]
        type_axes = 0 if row.table is None else sum(1 for axis in row.table.shape if axis == "T")
        if type_axes == 0:
            return [], np.zeros(0, np.uint8)
        cells = np.unravel_index(self.index[self.active], self.shape)
        scopes = [(int(cells[0][j]), int(cells[1][j]) if type_axes > 1 else -1) for j in range(len(self.active))]
        types = np.ascontiguousarray(arguments[row.names.index("mtypes")], np.uint8)
        return scopes, types

    def derivatives(self, pairs, point):
        """The pass over the pairs for the derivatives in the active coordinates, laid out over all
        coordinates (zero in the others)."""
        active = self.active
        found = pairs.base_sums(point, self.steps[active])
        gradient = np.zeros(self.count)
        gradient[active] = found["gradient"]
        information = np.zeros((self.count, self.count))
        information[np.ix_(active, active)] = found["information"]
        coupling = np.zeros((self.count, found["coupling"].shape[1]))
        coupling[active] = found["coupling"]
        return {"gradient": gradient, "information": information, "coupling": coupling}

    def decide(self, schur, information):
        """The combinations of the coordinates fitted with the variant, from their information less
        what the propensities explain (`schur`) and their whole `information`: every rate, and the
        combinations of the amplitudes that keep at least SURVIVING_SHARE of their information
        beside the propensities (the rates profiled in both) and that the data determine to better
        than a factor e (a profile standard error below 1 on the log scale). The others are the
        propensities' means to first order, told apart from them only by the curvature of the
        log-odds: left free, they run off along that flat ridge, so they stay at the base fit."""
        amplitudes = np.flatnonzero(self.logarithmic)
        rates = np.flatnonzero(~self.logarithmic)
        blocks = [np.eye(self.count)[:, rates]]
        if len(amplitudes):
            s_aa = self._amplitude_block(schur, amplitudes, rates)
            r_aa = self._amplitude_block(information, amplitudes, rates)
            # Whitened by the whole information, the eigenvalues of the profiled one are the shares.
            values, vectors = np.linalg.eigh(r_aa)
            usable = values > 1e-12 * max(float(values.max(initial=0.0)), 1e-300)
            whiten = vectors[:, usable] / np.sqrt(values[usable])
            shares, mixes = np.linalg.eigh(whiten.T @ s_aa @ whiten)
            told_apart = whiten @ mixes[:, shares >= SURVIVING_SHARE]
            kept = np.zeros((len(amplitudes), 0))
            if told_apart.shape[1]:
                basis = np.linalg.qr(told_apart)[0]
                values, vectors = np.linalg.eigh(basis.T @ s_aa @ basis)
                kept = basis @ vectors[:, values >= 1.0]
            embedded = np.zeros((self.count, kept.shape[1]))
            embedded[amplitudes] = kept
            blocks.insert(0, embedded)
        self.directions = np.concatenate(blocks, axis=1)
        # A coordinate is held, in part, where its unit vector leaves the fitted directions, and
        # fitted, in part, where it has a share in them.
        share = np.diag(self.directions @ self.directions.T)
        self.held = np.abs(1.0 - share) > 1e-9
        self.moves = share > 1e-9

    @staticmethod
    def _amplitude_block(matrix, amplitudes, rates):
        """The amplitudes' block of `matrix` with the rates profiled out."""
        m_aa = matrix[np.ix_(amplitudes, amplitudes)]
        if len(rates):
            m_ab = matrix[np.ix_(amplitudes, rates)]
            m_aa = m_aa - m_ab @ np.linalg.pinv(matrix[np.ix_(rates, rates)]) @ m_ab.T
        return 0.5 * (m_aa + m_aa.T)

    @property
    def held_count(self):
        return self.count - self.directions.shape[1]


def _start(graph, degrees, reciprocity, zero_sums):
    n, k = graph.n, graph.k
    upper = np.triu(np.ones((k, k), bool))
    rho = np.where(upper & (graph.reciprocal > 0), 0.0, -np.inf) if reciprocity else np.zeros((k, k))
    rho = np.where(upper, rho, 0.0)
    expected = zero_sums["expected"]
    with np.errstate(divide="ignore", invalid="ignore"):
        if degrees:
            alpha = np.where(
                graph.out_degree > 0,
                np.where(expected[:n] > 0, np.log(graph.out_degree / expected[:n]), 0.0),
                -np.inf,
            )
            beta = np.where(
                graph.in_degree > 0,
                np.where(expected[n : 2 * n] > 0, np.log(graph.in_degree / expected[n : 2 * n]), 0.0),
                -np.inf,
            )
        else:
            total = expected[:n].sum()
            level = math.log(graph.n_edges / total) if graph.n_edges > 0 and total > 0 else 0.0
            alpha = np.full(n, level)
            beta = np.zeros(n)
    return (
        np.clip(alpha, -LARGEST / 2, LARGEST / 2, where=np.isfinite(alpha), out=alpha.copy()),
        np.clip(beta, -LARGEST / 2, LARGEST / 2, where=np.isfinite(beta), out=beta.copy()),
        rho,
    )


def _inverse_rows(pairs, space, solution, rows, tolerance, start_from=None):
    """H⁺ applied to each of `rows` (vectors of the free parameters), H the information at the solution;
    `start_from`, rows like `rows`, a first guess."""
    rows = np.atleast_2d(rows)
    if len(rows) == 0:
        return rows.copy()
    if space.dense:
        return rows @ np.linalg.pinv(_information(space, solution.sums)).T
    point = space.unpack(solution.z)
    return _conjugate_gradients(
        lambda v: space.restrict(pairs.sums(point, space.expand(v), expected=False, blocks=False)["products"]),
        rows,
        space.preconditioner(solution.sums["blocks"]),
        tolerance,
        start_from=start_from,
    )


@dataclass
class _Profile:
    """The base coordinates' profile at a solution of the variant's equations."""

    schur: np.ndarray  # their information less what the free parameters explain of it
    gradient: np.ndarray
    moved: np.ndarray  # the free parameters' move per unit of each coordinate
    solved: np.ndarray  # the inverse information applied to the extra rows
    sums: dict  # what the pass over the pairs gave


def _base_round(pairs, space, solution, coordinates, extra_rows=None, tolerance=1e-4, sums=None, guess=None):
    """The profile of the base coordinates at `solution`, from `sums` of an earlier pass at the same
    setting where given; `guess` a first guess of the free parameters' moves."""
    point = space.unpack(solution.z)
    found = coordinates.derivatives(pairs, point) if sums is None else sums
    coupling = space.restrict(found["coupling"])
    rows = coupling if extra_rows is None else np.concatenate([coupling, extra_rows])
    start_from = None
    if guess is not None and guess.shape == coupling.shape:
        start_from = guess if extra_rows is None else np.concatenate([guess, np.zeros_like(extra_rows)])
    solved = _inverse_rows(pairs, space, solution, rows, tolerance, start_from)
    moved = solved[: len(coupling)]
    schur = found["information"] - coupling @ moved.T
    schur = 0.5 * (schur + schur.T)
    gradient = found["gradient"] - moved @ space.gradient(solution.sums)
    return _Profile(schur, gradient, moved, solved[len(coupling) :], found)


def _secant_update(matrix, step, change):
    """The information `matrix` of the base coordinates rescaled along `step` so that its curvature
    there is the one the gradient's observed `change` shows (within a factor of ten either way),
    unchanged across; None where the change shows no curvature along the step."""
    along = matrix @ step
    expected = float(step @ along)
    observed = -float(change @ step)
    if not (expected > 0 and observed > 0):
        return None
    factor = min(max(observed / expected, 0.1), 10.0)
    return matrix + (factor - 1.0) * np.outer(along, along) / expected


def _singular(matrix):
    try:
        inverse = np.linalg.inv(matrix)
    except np.linalg.LinAlgError:
        return None
    if not np.all(np.isfinite(inverse)) or np.any(np.diag(inverse) <= 0):
        return None
    return inverse


def fit_variant(base, edges, *, degrees, reciprocity, workers=None):
    """The p1 variant of the fitted `base` (a FitResult) on its observed `edges`, with the base model's
    parameters refitted where the data determine them."""
    from .observed import observed_edges

    if not (degrees or reciprocity):
        return base
    if reciprocity not in (False, True, "types"):
        raise ValueError(f"reciprocity must be True, False or 'types', got {reciprocity!r}")
    typed = reciprocity == "types"
    if typed and "mtypes" not in catalog.node_arrays(base.model):
        raise ValueError(f"{base.model} has no node types: reciprocity='types' needs a model with types")
    workers = check_workers(workers)
    n = base.nodes["n"]
    row, col, *_ = observed_edges(edges, n, None)
    types = np.asarray(base.nodes["mtypes"], np.uint8)[:n] if typed else np.zeros(0, np.uint8)
    k = int(max(len(base.type_names or ()), int(types.max()) + 1 if len(types) else 1)) if typed else 1
    graph = _Graph(np.asarray(row), np.asarray(col), n, types, k)
    coordinates = _Base(base)
    estimate = np.array(base.estimate, np.float64, copy=True)
    arguments, params = _arguments_at(base, estimate)
    pairs = _Pairs(
        graph, base.model, arguments, coordinates.shifted(base, estimate), workers, coordinates.reach(base, arguments)
    )
    zero = (np.zeros(n), np.zeros(n), np.zeros((k, k)))
    zero_sums = pairs.sums(zero, blocks=False)
    base_loglik = pairs.loglik(zero)
    point = _start(graph, degrees, reciprocity, zero_sums)
    space = _Space(graph, degrees, reciprocity, point)
    refit = coordinates.count > 0
    loose = 1e-6 if refit else TOLERANCE
    solution = _solve(pairs, space, space.pack(point), loose)
    steps, passes, rounds = solution.steps, 0, 0
    saturated = list(solution.saturated)
    base_note = None
    last = None
    # The rounds step by the information corrected by the gradients' observed changes (a secant
    # update), which the expected information alone misses where the parameters act nonlinearly.
    profile, taken = None, None
    while refit:
        profile = _base_round(pairs, space, solution, coordinates, guess=None if profile is None else profile.moved)
        if coordinates.directions is None:
            coordinates.decide(profile.schur, profile.sums["information"])
        directions = coordinates.directions
        if directions.shape[1] == 0:
            break
        information = directions.T @ profile.schur @ directions
        covariance = _singular(information)
        if covariance is None:
            base_note = "the base model's parameters have a singular information: they stay where they were"
            break
        reduced = directions.T @ profile.gradient
        secant = None if taken is None else _secant_update(information, taken[0], reduced - taken[1])
        step = np.linalg.solve(information if secant is None else secant, reduced)
        size = float(np.max(np.abs(step) / np.sqrt(np.diag(covariance))))
        if size < BASE_TOLERANCE:
            break
        if rounds >= MOST_ROUNDS:
            base_note = f"the base model's parameters did not settle in {MOST_ROUNDS} rounds"
            break
        if last is not None and size > last:
            step = 0.5 * step
        last = size
        rounds += 1
        taken = (step, reduced)
        move = directions @ step
        estimate = coordinates.moved(estimate, move)
        arguments, params = _arguments_at(base, estimate)
        passes += pairs.passes
        pairs = _Pairs(
            graph,
            base.model,
            arguments,
            coordinates.shifted(base, estimate),
            workers,
            coordinates.reach(base, arguments),
        )
        z = space.pack(space.unpack(solution.z - profile.moved.T @ move))
        solution = _solve(pairs, space, z, loose)
        steps += solution.steps
        saturated.extend(solution.saturated)
        profile = dataclasses.replace(profile, sums=None)
    if refit or not solution.converged:
        solution = _solve(pairs, space, solution.z)
        steps += solution.steps
        saturated.extend(solution.saturated)
    point = space.unpack(solution.z)
    positions = np.flatnonzero(space.full_index >= 2 * n) + (1 if space.level else 0)
    units = np.zeros((len(positions), space.dim))
    units[np.arange(len(positions)), positions] = 1.0
    base_cov = None
    if refit and coordinates.directions is not None and coordinates.directions.shape[1]:
        directions = coordinates.directions
        # The last round's pass is at this setting of the base model, its propensities within the
        # loose tolerance of these: its information serves the intervals.
        final = _base_round(pairs, space, solution, coordinates, units, 1e-6, sums=profile.sums, guess=profile.moved)
        psi = _singular(directions.T @ final.schur @ directions)
        rho_cov = final.solved[:, positions]
        if psi is not None:
            base_cov = directions @ psi @ directions.T
            along = directions.T @ final.moved[:, positions]
            rho_cov = rho_cov + along.T @ psi @ along
    else:
        rho_cov = _inverse_rows(pairs, space, solution, units, 1e-6)[:, positions] if len(positions) else None
    loglik = pairs.loglik(point)
    passes += pairs.passes
    alpha, beta, rho = point
    notes, warnings = [], []
    row_model = catalog.REGISTRY[base.model]
    held = np.ones(coordinates.shape, bool)
    moves = np.zeros(coordinates.shape, bool)
    if refit and coordinates.directions is not None:
        held.reshape(-1)[coordinates.index] = coordinates.held
        moves.reshape(-1)[coordinates.index] = coordinates.moves
    held_names = sorted({base.names[i % len(base.names)] for i in np.flatnonzero(held.reshape(-1))})
    fitted_names = sorted({base.names[i % len(base.names)] for i in np.flatnonzero(moves.reshape(-1))})
    if held_names:
        one = len(held_names) == 1
        in_part = " (in part)" if set(held_names) & set(fitted_names) else ""
        notes.append(
            f"the base model's {catalog.listing(held_names)} {'stays' if one else 'stay'} at the base fit{in_part} "
            f"where the data cannot tell {'it' if one else 'them'} from the propensities' means"
        )
    if fitted_names:
        notes.append(
            f"the base model's {catalog.listing(fitted_names)} {'is' if len(fitted_names) == 1 else 'are'} "
            f"fitted with the variant ({rounds} rounds)"
        )
    if degrees:
        finite = np.isfinite(beta)
        if finite.any():
            shift = float(np.mean(beta[finite]))
            beta = np.where(finite, beta - shift, beta)
            alpha = np.where(np.isfinite(alpha), alpha + shift, alpha)
        notes.append("the mean in-propensity over the nodes with in-edges is 0")
        for name, array in (("out", alpha), ("in", beta)):
            lost = np.flatnonzero(np.isneginf(array))
            if len(lost):
                warnings.append(
                    f"{len(lost)} node(s) without {name}-edges (e.g. {lost[0]}): {name}-propensity −inf, exactly"
                )
    else:
        notes.append("the level is one out-propensity shared by every node")
    if saturated:
        warnings.append(
            f"{len(set(saturated))} propensity or reciprocity value(s) reached ±{LARGEST:g}: "
            "their equations have no finite maximum"
        )
    if reciprocity and np.any(np.isneginf(rho[np.triu(np.ones_like(rho, bool))])):
        warnings.append("a type pair without reciprocal pairs: its reciprocity is −inf, exactly")
    if not solution.converged:
        warnings.append(
            f"the likelihood equations did not converge: the largest relative residual is {solution.residual:.3g} "
            f"(tolerance {TOLERANCE:g})"
        )
    if base_note:
        warnings.append(base_note)
    stderr = np.full(coordinates.shape, np.nan)
    if base_cov is not None:
        se = np.sqrt(np.maximum(np.diag(base_cov), 0.0))
        values = estimate.reshape(-1)[coordinates.index]
        stderr.reshape(-1)[coordinates.index] = np.where(coordinates.logarithmic, values * se, se)
    stderr[held] = np.nan
    row_kind = np.asarray(base.kind)
    if np.any(row_kind == BINOMIAL):
        # A probability's interval is exact binomial in the base fit; refitted, it is a Wald interval.
        pass
    reciprocity_stderr = np.full((k, k), np.nan)
    if len(positions):
        rho_index = space.full_index[positions - (1 if space.level else 0)] - 2 * n
        reciprocity_stderr.reshape(-1)[rho_index] = np.sqrt(np.maximum(np.diag(rho_cov), 0.0))
    full_rho = np.where(np.triu(np.ones_like(rho, bool)), rho, rho.T)
    variant = {}
    if degrees or not np.all(alpha == 0):
        variant["out_propensity"] = alpha
    if degrees:
        variant["in_propensity"] = beta
    if reciprocity:
        variant["reciprocity"] = float(full_rho[0, 0]) if k == 1 else full_rho
    # The out- and in-propensities share two levels with the base model's amplitudes (one is the
    # propensities' own); without degrees the shared level is one of the amplitudes'.
    added = int(np.isfinite(alpha).sum() + np.isfinite(beta).sum()) - 2 if degrees else 0
    if reciprocity:
        added += int(np.isfinite(rho[np.triu(np.ones_like(rho, bool))]).sum())
    kind = FitResult.of(row_model, estimate, stderr, loglik=0.0, n_params=0, n_nodes=0, n_pairs=0, n_edges=0).kind
    fields = {f.name: getattr(base, f.name) for f in dataclasses.fields(FitResult)}
    fields.update(
        params=params,
        estimate=estimate,
        stderr=stderr,
        kind=kind,
        loglik=float(loglik),
        n_params=base.n_params + added,
        warnings=list(base.warnings) + warnings,
    )
    result = VariantFit(
        **fields,
        variant=variant,
        out_degree=graph.out_degree,
        in_degree=graph.in_degree,
        out_expected=solution.sums["expected"][:n],
        in_expected=solution.sums["expected"][n : 2 * n],
        reciprocal=graph.reciprocal,
        reciprocal_expected=solution.sums["expected"][2 * n :].reshape(k, k),
        reciprocity_stderr=reciprocity_stderr,
        base_loglik=float(base_loglik),
        base_n_params=base.n_params,
        notes=notes,
        steps=steps,
        passes=passes,
        held=held,
        residual=solution.residual,
        fitted=tuple(name for name, on in (("degrees", degrees), ("reciprocity", reciprocity)) if on),
    )
    if warnings:
        warn(f"{base.model} fit with its variant: " + "; ".join(warnings))
    return result


def with_variant(fit):
    """The fit `fit` with the keywords degrees= and reciprocity= of the p1 variant."""

    takes_workers = "workers" in inspect.signature(fit).parameters

    def fitted(edges, *args, degrees=False, reciprocity=False, workers=None, **keywords):
        if takes_workers:
            keywords["workers"] = workers
        elif workers is not None:
            check_workers(workers)
        base = fit(edges, *args, **keywords)
        if not (degrees or reciprocity):
            return base
        return fit_variant(base, edges, degrees=degrees, reciprocity=reciprocity, workers=workers)

    fitted.__name__ = fit.__name__
    fitted.__qualname__ = fit.__qualname__
    fitted.__doc__ = (fit.__doc__ or "") + _VARIANT_DOC
    fitted.__wrapped__ = fit
    return fitted


_VARIANT_DOC = """

    degrees=True, reciprocity=True (either or both): fit the p1 variant too
    (see linkgen_tools.fit.p1): each node's out- and in-propensity, so that
    every expected degree equals the observed one, and the reciprocity, so
    that the expected reciprocal pairs equal the observed ones
    (reciprocity="types": one reciprocity per unordered type pair); returns
    a VariantFit. workers= sets the threads of its sums.
"""


def plot_variant(result, figsize=(11, 3.6), distance_unit=None, graph=None):
    """Out- and in-propensity of every node against its degree, and reciprocal pairs observed
    against expected (matplotlib); `graph` names the fitted graph in the title. The figure
    draws no distance, so `distance_unit` is taken, as every fit's plot takes it, and unused."""
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 3, figsize=figsize, layout="constrained")
    for axis, end, degree in zip(axes, ("out", "in"), (result.out_degree, result.in_degree)):
        values = np.asarray(result.variant.get(f"{end}_propensity", np.zeros(result.n_nodes)))
        finite = np.isfinite(values)
        axis.scatter(degree[finite], values[finite], s=4, alpha=0.5)
        axis.set_xscale("symlog", linthresh=1)
        axis.set_xlabel(f"observed {end}-degree")
        axis.set_ylabel(f"{end}-propensity")
        lost = int((~finite).sum())
        axis.set_title(f"{end}-propensity" + (f" ({lost} at −inf)" if lost else ""))
    k = result.reciprocal.shape[0]
    labels, observed, expected = [], [], []
    for t in range(k):
        for s in range(t, k):
            labels.append("all" if k == 1 else f"{result.type_name(t)}↔{result.type_name(s)}")
            observed.append(result.reciprocal[t, s])
            expected.append(result.reciprocal_expected[t, s])
    x = np.arange(len(labels))
    axes[2].bar(x - 0.2, observed, 0.4, label="observed")
    axes[2].bar(x + 0.2, expected, 0.4, label="expected")
    axes[2].set_xticks(x, labels, rotation=45 if k > 2 else 0)
    axes[2].set_title("reciprocal pairs")
    axes[2].legend()
    figure.suptitle(
        f"{result.model} with propensities and reciprocity"
        + (f" '{result.label}'" if result.label else "")
        + (f" fitted to {graph}" if graph else "")
    )
    return figure
