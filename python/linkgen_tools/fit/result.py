"""What a fit returns: the fitted parameters with their uncertainty, and the check of every entry.

Each fit declares on its result the entries its pairs split into (all
pairs, a depth rule, a source type or a type pair), each with the rule
fitted to it and its expected edges; everything else about the result (its
parameters in the sampler's order, their names, which interval each gets,
the printout, the JSON) follows from the model's row in `catalog.REGISTRY`.
"""

import textwrap
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..errors import warn
from .. import catalog
from ..adjust import holm, p_text
from ..extras import require
from .shape import SHAPE_LEVEL

# How the interval of an estimate is set: exact binomial for a probability,
# Wald on the log scale for an amplitude, on the linear scale for a decay rate.
BINOMIAL, AMPLITUDE, DECAY = 0, 1, 2
_INTERVALS = {catalog.PROBABILITY: BINOMIAL, catalog.AMPLITUDE: AMPLITUDE, catalog.DECAY_RATE: DECAY}


@dataclass(frozen=True)
class Entry:
    """A part of a fit's pairs that follows one rule: all pairs, a depth rule, a source type or a type pair.

    `key` names it: None for all pairs, a rule's key, (t,) or (t, s).
    `rule` holds what its pairs follow under the fit: (p,), or (a, b) of
    q = a·exp(−b·d). `pairs` and `edges` are its counts, per distance bin for
    a distance model; `expected` its expected edges under the rule (Σ of the
    sampler's connection probability over its pairs); `shape`, for a
    distance model, the check of its edges over distance (`fit.shape`).
    """

    key: Any
    rule: tuple
    pairs: Any
    edges: Any
    expected: float
    shape: Any = None


@dataclass
class FitResult:
    """Fitted parameters of one model, with their uncertainty.

    `params`: the sampler's arguments between n and the node data.
    `estimate`, `stderr`: the fitted values as an array (last axis (a, b) for
    the typed distance models) and their standard errors (NaN where none).
    `loglik`, `n_params`, `aic`: for comparing models on one graph.
    `n_nodes`, `n_pairs`, `n_edges`: what the fit used. `pairs` and `edges`
    hold the per-type counts of the typed models. `unfitted` maps each entry
    that was not fitted freely to the reason; `warnings` lists every entry
    whose maximum lies on a boundary or whose expected edges stray from the
    observed ones (each also raised as a Python warning). `check()` sets the
    observed and the expected edges of every entry side by side; `entries`
    holds them with their rules and counts.
    `type_names` holds the name of each type code (None for integer types);
    `label` names the fit in `compare`; `nodes` holds the node data the fit
    used ("n" and the arrays among "xyz", "mtypes" as codes, "depths");
    `options` the options of linkgen_tools' sampler the fit counted the
    node data by (DD3's "depth_tolerance" where it is not 0), which the
    controls of the fit take too; `graph` the fingerprint of the graph it
    was fitted to (`io.provenance.graph_fingerprint`), by which `compare`
    refuses fits of different graphs.
    """

    model: str
    params: tuple
    estimate: np.ndarray
    stderr: np.ndarray
    names: tuple
    loglik: float
    n_params: int
    n_nodes: int
    n_pairs: int
    n_edges: int
    pairs: np.ndarray = None
    edges: np.ndarray = None
    bin_width: float = None
    binning_error: np.ndarray = None
    unfitted: dict = field(default_factory=dict)
    dropped: dict = field(default_factory=dict)
    kind: np.ndarray = field(default=None, repr=False)
    entries: list = field(default_factory=list, repr=False)
    warnings: list = field(default_factory=list)
    type_names: tuple = None
    label: str = None
    nodes: dict = field(default=None, repr=False)
    options: dict = field(default_factory=dict)
    graph: dict = None

    @classmethod
    def of(cls, model, estimate, stderr, **fields):
        """The result of fitting `model` (its registry row): the sampler's parameters, their names and
        the kind of interval of each estimate follow from the row."""
        kinds = [_INTERVALS[kind] for kind in model.fitted_kinds]
        if model.table is None:
            params = tuple(float(value) for value in estimate)
            kind = np.array(kinds)
        else:
            params = (_sampler_table(estimate, len(model.table.entry)),)
            kind = np.broadcast_to(np.array(kinds, np.int8), estimate.shape).copy()
        return cls(model.name, params, estimate, stderr, model.fitted_names, kind=kind, **fields)

    @property
    def aic(self):
        return 2.0 * self.n_params - 2.0 * self.loglik

    def interval(self, level=0.95):
        """(lower, upper) arrays of the two-sided confidence interval."""
        stats = require("scipy.stats", "fit")
        beta, norm = stats.beta, stats.norm

        if not 0.0 < level < 1.0:
            raise ValueError(f"level must lie between 0 and 1, got {level}")
        z = norm.ppf(0.5 + level / 2.0)
        est = np.asarray(self.estimate, np.float64)
        se = np.asarray(self.stderr, np.float64)
        lower = np.full(est.shape, np.nan)
        upper = np.full(est.shape, np.nan)
        decay = self.kind == DECAY
        lower[decay] = est[decay] - z * se[decay]
        upper[decay] = est[decay] + z * se[decay]
        amp = (self.kind == AMPLITUDE) & (est > 0)
        with np.errstate(over="ignore"):
            spread = np.exp(z * se[amp] / est[amp])
        lower[amp] = est[amp] / spread
        upper[amp] = est[amp] * spread
        binom = self.kind == BINOMIAL
        if np.any(binom):
            k = np.asarray(self.edges, np.float64)[binom] if self.edges is not None else self.n_edges
            m = np.asarray(self.pairs, np.float64)[binom] if self.pairs is not None else self.n_pairs
            alpha = 1.0 - level
            with np.errstate(invalid="ignore", divide="ignore"):
                lo = np.where(k > 0, beta.ppf(alpha / 2, k, m - k + 1), 0.0)
                hi = np.where(k < m, beta.ppf(1 - alpha / 2, k + 1, m - k), 1.0)
            empty = np.asarray(m) == 0
            lower[binom] = np.where(empty, np.nan, lo)
            upper[binom] = np.where(empty, np.nan, hi)
        return lower, upper

    @property
    def sampler_params(self):
        """The sampler's parameters between n and the node data, by name, and its options where set."""
        row = catalog.REGISTRY[self.model]
        return {**dict(zip([name for name in row.names if name not in row.node_arrays], self.params)), **self.options}

    def to_json(self):
        """The parameters as plain JSON data: {"model": ..., "params": {...}},
        with the type names ("types"), the label, the fingerprint of the
        graph fitted ("graph") and the node data the fit used ("nodes": n
        and a fingerprint of each array) where there are."""
        document = {"model": self.model, "params": {k: _plain(v) for k, v in self.sampler_params.items()}}
        if self.type_names is not None:
            document["types"] = [plain_name(name) for name in self.type_names]
        if self.label is not None:
            document["label"] = self.label
        if self.graph is not None:
            document["graph"] = dict(self.graph)
        if self.nodes is not None:
            from ..io.provenance import fingerprint

            n = self.nodes["n"]
            document["nodes"] = {
                "n": n,
                "arrays": {
                    name: fingerprint(name, self.nodes[name], n) for name in catalog.NODE_ARRAYS if name in self.nodes
                },
            }
        return document

    def statistics(self):
        """The fit's figures as plain JSON data, for people reading a params
        file: "interval_95" holds [lower, upper] for each parameter, in the
        layout of "estimate"; "check" the observed and expected edges of
        every entry."""
        lower, upper = self.interval(0.95)

        def plain(array):
            array = np.asarray(array, np.float64)
            return np.where(np.isfinite(array), array, None).tolist()

        return {
            "label": self.label,
            "loglik": self.loglik,
            "aic": self.aic,
            "n_params": self.n_params,
            "n_nodes": self.n_nodes,
            "n_pairs": self.n_pairs,
            "n_edges": self.n_edges,
            "names": list(self.names),
            "types": None if self.type_names is None else [plain_name(t) for t in self.type_names],
            "estimate": plain(self.estimate),
            "stderr": plain(self.stderr),
            "interval_95": plain(np.stack([lower, upper], axis=-1)),
            "bin_width": self.bin_width,
            "binning_error": None if self.binning_error is None else plain(self.binning_error),
            "check": [{k: _plain_value(v) for k, v in row.items()} for row in self.check().rows],
            "unfitted": {self.key_text(key): reason for key, reason in self.unfitted.items()},
            "warnings": list(self.warnings),
            "dropped": self.dropped,
        }

    def sampler_arguments(self):
        """The fitted model's sampler arguments before `shares`, on the node
        data of the fit: `linkgen_tools.<model>(*result.sampler_arguments(),
        shares, seed1, seed2, **result.options)` draws a control."""
        return catalog.sampler_arguments(self.model, self.nodes["n"], self.sampler_params, self.nodes)

    def check(self):
        """Observed and expected edges (Σ of the sampler's connection
        probability over the pairs) of every entry that has pairs, and for a
        distance model the shape check of each over distance bins, its
        p-value adjusted by Holm across the entries (see `fit.shape`)."""
        rows = []
        checked = [entry for entry in self.entries if int(np.sum(entry.pairs))]
        adjusted = holm([np.nan if e.shape is None else e.shape.p for e in checked])
        for entry, holm_p in zip(checked, adjusted):
            observed = int(np.sum(entry.edges))
            row = {
                "entry": self.entry_name(entry.key),
                "pairs": int(np.sum(entry.pairs)),
                "observed": observed,
                "expected": entry.expected,
                "deviation": (entry.expected - observed) / np.sqrt(max(observed, 1)),
            }
            if entry.shape is not None:
                row.update(
                    shape_statistic=entry.shape.statistic,
                    shape_bins=entry.shape.bins,
                    shape_p=entry.shape.p,
                    shape_p_holm=float(holm_p),
                    shape_misses=entry.shape.describe_misses() if holm_p < SHAPE_LEVEL else "",
                    shape_untested=entry.shape.untested,
                )
            rows.append(row)
        return Check(rows)

    def entry_name(self, key):
        """The printed name of an entry: a type, a type pair or a rule."""
        if key is None:
            return "all pairs"
        if isinstance(key, str):
            return next(rule.label for rule in catalog.REGISTRY[self.model].rules if rule.key == key)
        names = [self.type_name(t) for t in key]
        return " → ".join(names) if len(names) == 2 else f"source {names[0]}"

    def type_name(self, code):
        return str(code) if self.type_names is None else str(self.type_names[code])

    def key_text(self, key):
        """An entry of `unfitted` as text: a type, a type pair or parameter names."""
        if all(isinstance(k, (int, np.integer)) for k in key):
            return self.entry_name(key)
        return ", ".join(key)

    def plot(self, path=None, **options):
        """Figure of the fit (matplotlib); written to `path` when given (see `io.fileio.save_figure`)."""
        from ..io.fileio import save_figure
        from .plots import plot_fit

        figure = plot_fit(self, **options)
        if path is not None:
            save_figure(figure, path, dpi=110)
        return figure

    def __str__(self):
        return self.summary()

    def summary(self, distance_unit=None, with_warnings=True):
        """The printout: the estimates with their intervals, the check of every entry, the bins (in
        `distance_unit`, where given) and, `with_warnings`, the fit's warnings and the edges it dropped."""
        title = f"{self.model} fit" + (f" '{self.label}'" if self.label else "")
        options = "".join(f", {name} {value:g}" for name, value in self.options.items())
        lines = [
            f"{title}: {self.n_edges} edges among {self.n_pairs} ordered pairs of {self.n_nodes} nodes{options}",
            f"  log-likelihood {self.loglik:.6g}, {self.n_params} parameters, AIC {self.aic:.6g}",
        ]
        lower, upper = self.interval()
        if self.estimate.ndim == 1:
            for name, e, s, lo, hi in zip(self.names, self.estimate, self.stderr, lower, upper):
                lines.append(f"  {name} = {e:.6g} ± {s:.3g}  (95%: {lo:.6g} .. {hi:.6g})")
            lines.append(textwrap.indent(str(self.check()), "  "))
        else:
            lines.append(textwrap.indent(self._table(lower, upper), "  "))
        if self.bin_width is not None:
            unit = f" {distance_unit}" if distance_unit else ""
            with np.errstate(invalid="ignore", divide="ignore"):
                ratio = np.abs(np.asarray(self.binning_error, np.float64)) / np.where(
                    self.stderr > 0, self.stderr, np.nan
                )
            shift = (
                f"largest binning shift {np.max(ratio[np.isfinite(ratio)]):.2g} standard errors"
                if np.isfinite(ratio).any()
                else "binning shift not measured (no standard errors)"
            )
            lines.append(f"  distance bins of width {self.bin_width:.4g}{unit}; {shift}")
        for key, reason in self.unfitted.items():
            lines.append(f"  entry {self.key_text(key)}: {reason}")
        for note in self.warnings if with_warnings else ():
            lines.append(f"  warning: {note}")
        for key, count in self.dropped.items() if with_warnings else ():
            if count:
                lines.append(f"  dropped {count} {key.replace('_', ' ')}")
        return "\n".join(lines)

    def _table(self, lower, upper):
        """The fitted table, one line per entry with pairs, with the shape check's Holm-adjusted p of each
        distance entry and a line of how many miss."""
        check = self.check()
        checked = {row["entry"]: row for row in check.rows}
        shaped = any("shape_p" in row for row in check.rows)
        table = catalog.REGISTRY[self.model].table
        columns = table.entry
        keys = list(np.ndindex(*self.estimate.shape[: table.shape.count("T")]))
        names = [self.entry_name(k) for k in keys]
        width = max([len("entry")] + [len(n) for n in names])
        head = f"{'entry':<{width}}{'pairs':>12}{'observed':>10}{'expected':>11}"
        for name in columns:
            head += f"{name:>13}{'95% interval':>27}"
        if shaped:
            head += f"{'shape Holm p':>14}"
        lines = [head]
        for key, name in zip(keys, names):
            row = checked.get(name)
            if row is None:
                continue
            line = f"{name:<{width}}{row['pairs']:>12}{row['observed']:>10}{row['expected']:>11.1f}"
            for j in range(len(columns)):
                index = key + (j,) if len(columns) > 1 else key
                line += (
                    f"{self.estimate[index]:>13.5g}"
                    f"{'[' + format(lower[index], '.4g') + ', ' + format(upper[index], '.4g') + ']':>27}"
                )
            if shaped:
                line += f"{'untested' if row['shape_untested'] else p_text(row['shape_p_holm']):>14}"
                line += "  misses" if row["shape_misses"] else ""
            lines.append(line)
        if shaped:
            lines.append(check.summary())
        return "\n".join(lines)


@dataclass
class Check:
    """Observed against expected edges per entry of a fit, in total and by shape.

    `rows`: dicts with "entry", "pairs", "observed", "expected" and
    "deviation", the difference in units of √observed; for a distance model
    also the shape check over distance bins: "shape_statistic" (Pearson's
    X²), "shape_bins", "shape_p", "shape_p_holm" (adjusted across the
    entries), "shape_misses" (the bins where the rule misses, where the
    adjusted p lies below `fit.shape.SHAPE_LEVEL`) and "shape_untested"
    (why there is no test, or None). A fit that describes its data keeps
    every deviation within a few units and every adjusted shape p above the
    level.
    """

    rows: list

    @property
    def worst(self):
        return max((abs(r["deviation"]) for r in self.rows), default=0.0)

    @property
    def failed(self):
        """The entries whose shape check fails at `fit.shape.SHAPE_LEVEL` after Holm's adjustment."""
        return [r["entry"] for r in self.rows if r.get("shape_p_holm", np.nan) < SHAPE_LEVEL]

    def to_pandas(self):
        pandas = require("pandas", "fit")

        return pandas.DataFrame(self.rows)

    def __str__(self):
        width = max([len("entry")] + [len(r["entry"]) for r in self.rows])
        shaped = any("shape_p" in r for r in self.rows)
        head = f"{'entry':<{width}}{'pairs':>14}{'observed':>11}{'expected':>13}{'(exp-obs)/√obs':>16}"
        if shaped:
            head += f"{'shape X²':>11}{'bins':>6}{'p':>10}{'Holm p':>10}"
        lines = [head]
        for r in self.rows:
            line = (
                f"{r['entry']:<{width}}{r['pairs']:>14}{r['observed']:>11}{r['expected']:>13.2f}{r['deviation']:>16.2f}"
            )
            if "shape_p" in r:
                if r["shape_untested"]:
                    line += f"  shape not tested: {r['shape_untested']}"
                else:
                    line += (
                        f"{r['shape_statistic']:>11.1f}{r['shape_bins']:>6}{p_text(r['shape_p']):>10}"
                        f"{p_text(r['shape_p_holm']):>10}" + ("  misses" if r["shape_misses"] else "")
                    )
            lines.append(line)
        if shaped:
            lines.append(self.summary())
        return "\n".join(lines)

    def summary(self):
        """How many entries miss by shape, and which."""
        failed = self.failed
        return f"shape by distance: {len(failed)} of {len(self.rows)} entries miss at family level {SHAPE_LEVEL:g}" + (
            f" ({', '.join(failed[:6])}{', ...' if len(failed) > 6 else ''})" if failed else ""
        )


def finish(result, notes, misfit):
    """Attach the notes of the fit and of every entry whose expected edges
    stray more than 3·√observed from the observed ones (`misfit` says why
    they can); raise them as one warning naming the entries (attributed to
    the caller of the fit)."""
    lines = [text if key is None else f"{result.entry_name(key)}: {text}" for key, text in notes]
    for row in result.check().rows:
        if abs(row["deviation"]) > 3.0:
            lines.append(
                f"{row['entry']}: {row['expected']:.1f} edges expected under the fitted "
                f"parameters where {row['observed']} were observed; {misfit}"
            )
        if row.get("shape_misses"):
            lines.append(
                f"{row['entry']}: the fitted rule misses the edges' shape over distance "
                f"(X² {row['shape_statistic']:.1f} on {row['shape_bins']} bins, p {p_text(row['shape_p'])}, "
                f"Holm {p_text(row['shape_p_holm'])}): {row['shape_misses']}"
            )
    result.warnings = lines
    if lines:
        warn(f"{result.model} fit: " + "; ".join(lines))
    return result


def _sampler_table(estimate, entry_size):
    """The fitted table as the sampler takes it: nested lists, a cell of several values as a tuple,
    an entry without pairs (NaN) as 0.0."""
    if estimate.ndim == (1 if entry_size > 1 else 0):
        return (
            tuple(float(v) for v in estimate) if entry_size > 1 else (float(estimate) if np.isfinite(estimate) else 0.0)
        )
    return [_sampler_table(line, entry_size) for line in estimate]


def _plain_value(value):
    """A figure of the check as JSON takes it: NaN as None."""
    if isinstance(value, (float, np.floating)):
        return float(value) if np.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value


def plain_name(name):
    return name.item() if isinstance(name, np.generic) else name


def _plain(value):
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return float(value)
