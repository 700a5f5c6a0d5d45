"""The p1 variant of a fitted model: each node's propensities and the reciprocity, by maximum likelihood.

`fit.<model>(..., degrees=True, reciprocity=True)` (either or both) fits the
base model as it does alone, then the variant's new parameters over all
unordered pairs with the base model's quantised probabilities as offsets
(`linkgen_tools.propensity` gives the law). The log-likelihood is summed
exactly over all pairs in native code, on all cores, with the interpreter
lock released; it is concave in the new parameters, and a Newton step on
the likelihood equations with the diagonal of the information and a
backtracking line search on the likelihood converges from any start. At the
maximum every node's expected out- and in-degree equals its observed one
(degrees=True), and the expected reciprocal pairs of every type pair of the
reciprocity's table equal the observed ones (reciprocity=True).

What the data cannot tell apart is fixed, and `notes` says so: the base
model's amplitudes and probabilities stay at the base fit (their level and
the propensities' means cannot be told apart), the in-propensities' mean over
the nodes that receive edges is 0, and without degrees the level is one
out-propensity shared by every node. A node without out-edges (in-edges) has
its propensity at −inf, exactly: it never sends (receives) an edge that the
base model leaves to chance; a type pair without reciprocal pairs has its
reciprocity at −inf. Both are said in `warnings`.

The interval of each reciprocity comes from the curvature of the profile
likelihood (the propensities maximised again at ρ ± h), so it accounts for
the propensities; the base model's intervals are those of the base fit.
"""

import dataclasses
import inspect
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..errors import warn
from .. import _native, catalog
from ..validation import check_workers
from .result import Check, FitResult

TOLERANCE = 1e-10
"""The fit stops when every likelihood equation holds to this, relative to its observed count."""

MOST_STEPS = 500
LARGEST = 100.0


@dataclass
class VariantFit(FitResult):
    """A base model's fit with its p1 variant: `variant` holds the new parameters as the samplers take them.

    `out_degree`, `in_degree` are the observed degrees, `out_expected`,
    `in_expected` their expectations under the fit; `reciprocal` and
    `reciprocal_expected` the reciprocal pairs by unordered type pair (one
    entry for one reciprocity); `reciprocity_stderr` the standard error of
    each reciprocity; `base_loglik` the log-likelihood of the base model on
    the same pairs, for the likelihood-ratio test; `notes` what was fixed.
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

    @property
    def fits(self) -> tuple:
        """Which of "degrees" and "reciprocity" the variant fits."""
        return tuple(name for name in ("degrees", "reciprocity") if name in self.fitted)

    fitted: tuple = ()

    def likelihood_ratio(self) -> tuple[float, int, float]:
        """(statistic, degrees of freedom, p-value) of the test of the base model nested in this one."""
        from scipy.stats import chi2

        statistic = max(2.0 * (self.loglik - self.base_loglik), 0.0)
        dof = self.n_params - self.base_n_params
        return statistic, dof, float(chi2.sf(statistic, dof)) if dof > 0 else float("nan")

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
        lines.append(f"against {self.model} alone: likelihood ratio {statistic:.1f} on {dof} df, p = {p_value:.3g}")
        lines.extend(f"note: {note}" for note in self.notes)
        return "\n".join(lines)


def _plain_numbers(value):
    array = np.asarray(value, np.float64)
    return (
        np.where(np.isfinite(array), array, None).tolist()
        if array.ndim
        else (float(array) if np.isfinite(array) else None)
    )


def _workers(workers):
    return check_workers(workers)


class _Problem:
    """The variant's likelihood for one observed graph and base setting, and its Newton solver."""

    def __init__(self, base, row, col, n, degrees, reciprocity, typed, workers):
        self.n = n
        arguments = catalog.sampler_arguments(base.model, n, base.sampler_params, base.nodes)
        self.likelihood = getattr(_native, base.model + "_p1_likelihood")(
            *arguments, np.ascontiguousarray(row, np.uint32), np.ascontiguousarray(col, np.uint32), workers
        )
        keys = np.unique(row.astype(np.int64) * n + col)
        row, col = keys // n, keys % n
        self.out_degree = np.bincount(row, minlength=n).astype(np.float64)
        self.in_degree = np.bincount(col, minlength=n).astype(np.float64)
        self.degrees = degrees
        self.reciprocity = reciprocity
        self.types = np.asarray(base.nodes["mtypes"], np.uint8)[:n] if typed else np.zeros(0, np.uint8)
        self.k = (
            int(max(len(base.type_names or ()), int(self.types.max()) + 1 if len(self.types) else 1)) if typed else 1
        )
        reverse = set((col * n + row).tolist())
        mutual = np.array([key in reverse for key in keys.tolist()], dtype=bool) & (row < col)
        self.reciprocal = np.zeros((self.k, self.k))
        if typed:
            t, s = self.types[row[mutual]], self.types[col[mutual]]
            np.add.at(self.reciprocal, (np.minimum(t, s), np.maximum(t, s)), 1)
        else:
            self.reciprocal[0, 0] = mutual.sum()
        self.n_edges = len(keys)

    def evaluate(self, alpha, beta, rho):
        table = np.where(np.triu(np.ones_like(rho)) > 0, rho, rho.T)
        sums = self.likelihood.evaluate(
            alpha,
            beta,
            np.ascontiguousarray(table.reshape(-1)),
            self.types if self.k > 1 else np.zeros(0, np.uint8),
            self.k,
        )
        upper = np.triu(np.ones((self.k, self.k), bool))
        sums["reciprocal_expected"] = np.where(upper, sums["reciprocal_expected"].reshape(self.k, self.k), 0.0)
        sums["reciprocal_variance"] = np.where(upper, sums["reciprocal_variance"].reshape(self.k, self.k), 0.0)
        return sums

    def start(self):
        alpha = np.where(self.out_degree > 0, 0.0, -np.inf) if self.degrees else np.zeros(self.n)
        beta = np.where(self.in_degree > 0, 0.0, -np.inf) if self.degrees else np.zeros(self.n)
        upper = np.triu(np.ones((self.k, self.k), bool))
        rho = np.where(upper & (self.reciprocal > 0), 0.0, -np.inf) if self.reciprocity else np.zeros((self.k, self.k))
        return alpha, beta, np.where(upper, rho, 0.0)

    def polish(self, alpha, beta, rho, fit_rho=True):
        """Quasi-Newton (L-BFGS with its line search) on the free parameters scaled by the information's
        diagonal, then the Newton steps of `solve` to the tolerance."""
        from scipy.optimize import minimize

        if not self.degrees:
            return self.solve(alpha, beta, rho, fit_rho)
        upper = np.triu(np.ones((self.k, self.k), bool))
        free_rho = upper & np.isfinite(rho) & fit_rho & self.reciprocity
        free_out, free_in = np.isfinite(alpha), np.isfinite(beta)
        sums = self.evaluate(alpha, beta, rho)
        scale = np.sqrt(
            np.maximum(
                np.concatenate(
                    [
                        sums["out_variance"][free_out],
                        sums["in_variance"][free_in],
                        sums["reciprocal_variance"][free_rho],
                    ]
                ),
                1e-12,
            )
        )
        start = np.concatenate([alpha[free_out], beta[free_in], rho[free_rho]]) * scale
        cache = {}

        def unpack(x):
            theta = x / scale
            a, b, r = alpha.copy(), beta.copy(), rho.copy()
            a[free_out] = theta[: free_out.sum()]
            b[free_in] = theta[free_out.sum() : free_out.sum() + free_in.sum()]
            r[free_rho] = theta[free_out.sum() + free_in.sum() :]
            return a, b, r

        def objective(x):
            sums = self.evaluate(*unpack(np.clip(x, -LARGEST * scale, LARGEST * scale)))
            cache["last"] = (x, sums)
            gradient = np.concatenate(
                [
                    (self.out_degree - sums["out_expected"])[free_out],
                    (self.in_degree - sums["in_expected"])[free_in],
                    (self.reciprocal - sums["reciprocal_expected"])[free_rho],
                ]
            )
            return -sums["loglik"], -gradient / scale

        found = minimize(objective, start, jac=True, method="L-BFGS-B", options={"maxiter": 200, "gtol": 1e-9})
        a, b, r = unpack(found.x)
        return self.solve(a, b, r, fit_rho)

    def solve(self, alpha, beta, rho, fit_rho=True):
        """Newton steps with the diagonal of the information and a backtracking line search."""
        sums = self.evaluate(alpha, beta, rho)
        upper = np.triu(np.ones((self.k, self.k), bool))
        free_rho = upper & np.isfinite(rho) & fit_rho & self.reciprocity
        for step in range(MOST_STEPS):
            if self.degrees:
                g_out = np.where(np.isfinite(alpha), self.out_degree - sums["out_expected"], 0.0)
                g_in = np.where(np.isfinite(beta), self.in_degree - sums["in_expected"], 0.0)
            else:
                g_out = np.full(self.n, (self.n_edges - sums["out_expected"].sum()) / max(self.n, 1))
                g_in = np.zeros(self.n)
            g_rho = np.where(free_rho, self.reciprocal - sums["reciprocal_expected"], 0.0)
            worst = max(
                float(
                    np.max(
                        np.abs(g_out)
                        / np.maximum(self.out_degree if self.degrees else self.n_edges / max(self.n, 1), 1),
                        initial=0,
                    )
                ),
                float(np.max(np.abs(g_in) / np.maximum(self.in_degree, 1), initial=0)),
                float(np.max(np.abs(g_rho) / np.maximum(self.reciprocal, 1), initial=0)),
            )
            if worst < TOLERANCE:
                return alpha, beta, rho, sums, step
            if self.degrees:
                d_out = np.where(sums["out_variance"] > 0, g_out / np.maximum(sums["out_variance"], 1e-300), 0.0)
                d_in = np.where(sums["in_variance"] > 0, g_in / np.maximum(sums["in_variance"], 1e-300), 0.0)
                # Out- and in-propensities move every pair's odds together: the
                # steps alternate between them, each a full step of its block.
                if step % 2:
                    d_out = np.zeros(self.n)
                else:
                    d_in = np.zeros(self.n)
            else:
                total = sums["out_variance"].sum()
                d_out = np.full(self.n, g_out[0] * self.n / total if total > 0 else 0.0)
                d_in = np.zeros(self.n)
            d_rho = np.where(free_rho, g_rho / np.maximum(sums["reciprocal_variance"], 1e-300), 0.0)
            if not self.degrees and free_rho.any():
                # The level and the reciprocity both raise the edges: one at a time.
                if step % 2:
                    d_out = np.zeros(self.n)
                else:
                    d_rho = np.zeros_like(d_rho)
            slope = float(
                np.sum(g_out * d_out) * (1 if self.degrees else 1) + np.sum(g_in * d_in) + np.sum(g_rho * d_rho)
            )
            t = 1.0
            while True:
                new = (
                    np.clip(alpha + t * d_out, -LARGEST, LARGEST, where=np.isfinite(alpha), out=alpha.copy()),
                    np.clip(beta + t * d_in, -LARGEST, LARGEST, where=np.isfinite(beta), out=beta.copy()),
                    np.where(free_rho, np.clip(rho + t * d_rho, -LARGEST, LARGEST), rho),
                )
                trial = self.evaluate(*new)
                if trial["loglik"] >= sums["loglik"] + 1e-4 * t * slope or t < 1e-6:
                    break
                t *= 0.5
            if t < 1e-6 and trial["loglik"] < sums["loglik"]:
                return alpha, beta, rho, sums, step
            alpha, beta, rho = new
            sums = trial
        return alpha, beta, rho, sums, MOST_STEPS


def fit_variant(base, edges, *, degrees, reciprocity, workers=None):
    """The p1 variant of the fitted `base` (a FitResult) on its observed `edges`."""
    from .observed import observed_edges

    if not (degrees or reciprocity):
        return base
    n = base.nodes["n"]
    row, col, *_ = observed_edges(edges, n, None)
    typed = reciprocity == "types"
    if typed and "mtypes" not in catalog.node_arrays(base.model):
        raise ValueError(f"{base.model} has no node types: reciprocity='types' needs a model with types")
    if reciprocity not in (False, True, "types"):
        raise ValueError(f"reciprocity must be True, False or 'types', got {reciprocity!r}")
    problem = _Problem(base, np.asarray(row), np.asarray(col), n, degrees, reciprocity, typed, _workers(workers))
    zero = problem.evaluate(np.zeros(n), np.zeros(n), np.zeros((problem.k, problem.k)))
    alpha, beta, rho, sums, steps = problem.polish(*problem.start())
    notes = [f"the base model's {catalog.listing(list(base.sampler_params))} stay at the base fit"]
    warnings = []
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
            if np.any(np.abs(array[np.isfinite(array)]) >= LARGEST):
                warnings.append(
                    f"some {name}-propensity reached ±{LARGEST:g}: that node's degree has no finite maximum"
                )
    else:
        notes.append("the level is one out-propensity shared by every node")
    if reciprocity and np.any(np.isneginf(rho[np.triu(np.ones_like(rho, bool))])):
        warnings.append("a type pair without reciprocal pairs: its reciprocity is −inf, exactly")
    if steps >= MOST_STEPS:
        warnings.append(f"the likelihood equations did not converge in {MOST_STEPS} steps")
    stderr = _reciprocity_stderr(problem, alpha, beta, rho, sums["loglik"]) if reciprocity else np.zeros_like(rho)
    full_rho = np.where(np.triu(np.ones_like(rho, bool)), rho, rho.T)
    variant = {}
    if degrees or not np.all(alpha == 0):
        variant["out_propensity"] = alpha
    if degrees:
        variant["in_propensity"] = beta
    if reciprocity:
        variant["reciprocity"] = float(full_rho[0, 0]) if problem.k == 1 else full_rho
    added = 0
    if degrees:
        added += int(np.isfinite(alpha).sum() + np.isfinite(beta).sum()) - 1
    elif "out_propensity" in variant:
        added += 1
    if reciprocity:
        added += int(np.isfinite(rho[np.triu(np.ones_like(rho, bool))]).sum())
    fields = {f.name: getattr(base, f.name) for f in dataclasses.fields(FitResult)}
    fields.update(loglik=float(sums["loglik"]), n_params=base.n_params + added, warnings=list(base.warnings) + warnings)
    result = VariantFit(
        **fields,
        variant=variant,
        out_degree=problem.out_degree,
        in_degree=problem.in_degree,
        out_expected=sums["out_expected"],
        in_expected=sums["in_expected"],
        reciprocal=problem.reciprocal,
        reciprocal_expected=sums["reciprocal_expected"],
        reciprocity_stderr=stderr,
        base_loglik=float(zero["loglik"]),
        base_n_params=base.n_params,
        notes=notes,
        steps=steps,
        fitted=tuple(name for name, on in (("degrees", degrees), ("reciprocity", reciprocity)) if on),
    )
    if warnings:
        warn(f"{base.model} fit with its variant: " + "; ".join(warnings))
    return result


def _reciprocity_stderr(problem, alpha, beta, rho, loglik):
    """Per reciprocity: 1 / √(curvature of the profile likelihood), the propensities maximised again at ρ ± h."""
    stderr = np.full(rho.shape, np.nan)
    for index in zip(*np.nonzero(np.triu(np.isfinite(rho)))):
        h = 1.0 / math.sqrt(max(problem.reciprocal[index], 1.0))
        values = []
        for sign in (1.0, -1.0):
            shifted = rho.copy()
            shifted[index] += sign * h
            values.append(problem.polish(alpha.copy(), beta.copy(), shifted, fit_rho=False)[3]["loglik"])
        curvature = -(values[0] + values[1] - 2.0 * loglik) / (h * h)
        stderr[index] = 1.0 / math.sqrt(curvature) if curvature > 0 else np.inf
    return stderr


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
