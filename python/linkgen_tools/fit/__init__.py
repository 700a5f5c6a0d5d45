"""Fit the connectivity models to an observed graph.

One function per model takes the observed edges and the node data that the
model's sampler takes, and returns a `FitResult` whose `params` are the
sampler's own arguments between `n` and the node data::

    from linkgen_tools import fit
    result = fit.dd2(observed, xyz)
    controls = linkgen_tools.DD2(n, *result.params, xyz, shares)

Observed edges may be anything with `.row` and `.col` (and optionally `.n`),
a dict with "row" and "col", a pair (row, col) of index sequences, or a square
scipy sparse matrix whose nonzero entries are the edges. Self-loops, which no
model produces, and repeated edges are dropped with a warning and counted in
`FitResult.dropped`.

Every fit is maximum likelihood over all n·(n−1) ordered pairs, with the
sampler's acceptance rule: a pair of probability q connects with probability
⌈q · 2^24⌉ / 2^24. ER and SBM are closed-form (edges over pairs) with exact
binomial intervals. The distance models are fitted on histograms of the
distances of all pairs and of the connected pairs, with fine bins of width
`bin_width`; the estimate at half the resolution gives `binning_error`, the
estimated shift of each parameter caused by the binning (it shrinks with the
square of the bin width; at the default 65,536 bins across the point cloud it
is far below the standard error). Intervals of the distance models are Wald
intervals from the expected information: on the log scale for amplitudes, on
the linear scale for decay rates.

The distance fits climb by Newton steps in log amplitudes and decay rates,
where the log-likelihood is concave, from a constant rate (a point of finite
likelihood) and never take a step that loses, so they end at the maximum
wherever it exists: for rising rates (b < 0, which the sampler accepts), for
amplitudes far beyond 1 (pairs that all lie far apart), and where the pairs
that must connect (q ≥ 1) shape the maximum. Where a maximum lies on a
boundary (an amplitude of 0, q reaching 1), does not exist (the likelihood
rises without end), or gives an entry expected edges more than 3·√observed
from the observed ones, `FitResult.warnings` says so, naming the entry, and
so does a Python warning. `FitResult.check()` sets observed and expected
edges (Σ π over the pairs) of every entry side by side.

Type columns may hold integers 0 .. 255 (their own codes) or names (strings,
a pandas categorical), which map to 0 .. T−1 in sorted order, a
categorical's order, or the order `types=` gives; the names stay on the fit
(`type_names`) and in its printout, plots and params. Every fit takes a
`label` for `compare` and keeps the node data it used (`nodes`).

Typed distance models fit one entry per source type (DD2_block_pre) or per
ordered type pair (DD2_block). An entry with fewer than `min_pairs` pairs or
`min_edges` edges is not fitted freely: its amplitude is fitted with the decay
rate held at the pooled DD2 estimate, and the entry is listed in
`FitResult.unfitted` with the reason (a type pair with no pairs at all gets
(0.0, 0.0), which the sampler never reads).
"""

import textwrap
import warnings
from dataclasses import dataclass, field

import numpy as np

from . import histograms
from .histograms import DEFAULT_BINS
from . import likelihood
from .likelihood import Term, acceptance, covariance, initial_guess, maximise, scoring_step

__all__ = [
    "FitResult",
    "Check",
    "Comparison",
    "type_codes",
    "er",
    "sbm",
    "dd2",
    "dd3",
    "dd2_block_pre",
    "dd2_block",
    "compare",
    "DEFAULT_BINS",
]

MIN_PAIRS = 100
MIN_EDGES = 10

_BINOMIAL, _AMPLITUDE, _DECAY = 0, 1, 2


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
    observed and the expected edges of every entry side by side.
    `type_names` holds the name of each type code (None for integer types);
    `label` names the fit in `compare`; `nodes` holds the node data the fit
    used ("n" and the arrays among "xyz", "mtypes" as codes, "depths").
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
    histograms: dict = field(default=None, repr=False)
    warnings: list = field(default_factory=list)
    type_names: tuple = None
    label: str = None
    nodes: dict = field(default=None, repr=False)

    @property
    def aic(self):
        return 2.0 * self.n_params - 2.0 * self.loglik

    def interval(self, level=0.95):
        """(lower, upper) arrays of the two-sided confidence interval."""
        from scipy.stats import beta, norm

        if not 0.0 < level < 1.0:
            raise ValueError(f"level must lie between 0 and 1, got {level}")
        z = norm.ppf(0.5 + level / 2.0)
        est = np.asarray(self.estimate, np.float64)
        se = np.asarray(self.stderr, np.float64)
        lower = np.full(est.shape, np.nan)
        upper = np.full(est.shape, np.nan)
        decay = self.kind == _DECAY
        lower[decay] = est[decay] - z * se[decay]
        upper[decay] = est[decay] + z * se[decay]
        amp = (self.kind == _AMPLITUDE) & (est > 0)
        spread = np.exp(z * se[amp] / est[amp])
        lower[amp] = est[amp] / spread
        upper[amp] = est[amp] * spread
        binom = self.kind == _BINOMIAL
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

    def to_json(self):
        """The parameters as plain JSON data: {"model": ..., "params": {...}},
        with the type names ("types"), the label and the node data the fit
        used ("nodes": n and a fingerprint of each array) where there are."""
        document = {"model": self.model, "params": _params_json(self.model, self.params)}
        if self.type_names is not None:
            document["types"] = [_plain_name(name) for name in self.type_names]
        if self.label is not None:
            document["label"] = self.label
        if self.nodes is not None:
            from ..io.provenance import fingerprint

            n = self.nodes["n"]
            document["nodes"] = {
                "n": n,
                "arrays": {name: fingerprint(name, self.nodes[name], n) for name in _NODE_ARRAYS if name in self.nodes},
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
            "types": None if self.type_names is None else [_plain_name(t) for t in self.type_names],
            "estimate": plain(self.estimate),
            "stderr": plain(self.stderr),
            "interval_95": plain(np.stack([lower, upper], axis=-1)),
            "bin_width": self.bin_width,
            "binning_error": None if self.binning_error is None else plain(self.binning_error),
            "check": [
                {k: (float(v) if isinstance(v, (float, np.floating)) else v) for k, v in row.items()}
                for row in self.check().rows
            ],
            "unfitted": {_key_text(self, key): reason for key, reason in self.unfitted.items()},
            "warnings": list(self.warnings),
            "dropped": self.dropped,
        }

    def sampler_arguments(self):
        """The fitted model's sampler arguments before `shares`, on the node
        data of the fit: `linkgen_tools.<model>(*result.sampler_arguments(),
        shares, seed1, seed2)` draws a control."""
        from .. import catalog

        params = self.to_json()["params"]
        if "pathways" in params:
            params = dict(params, pathways=self.params[0])
        return catalog.sampler_arguments(self.model, self.nodes["n"], params, self.nodes)

    def check(self):
        """Observed and expected edges (Σ of the sampler's connection
        probability over the pairs) of every entry that has pairs."""
        rows = []
        for key, pairs, observed, expected in self._entries():
            rows.append(
                {
                    "entry": self.entry_name(key),
                    "pairs": pairs,
                    "observed": observed,
                    "expected": expected,
                    "deviation": (expected - observed) / np.sqrt(max(observed, 1)),
                }
            )
        return Check(rows)

    def entry_name(self, key):
        """The printed name of an entry: a type, a type pair or a depth rule."""
        if key is None:
            return "all pairs"
        if isinstance(key, str):
            return _RULE_NAMES.get(key, key)
        names = [self.type_name(t) for t in key]
        return " → ".join(names) if len(names) == 2 else f"source {names[0]}"

    def type_name(self, code):
        return str(code) if self.type_names is None else str(self.type_names[code])

    def _entries(self):
        if self.model == "ER":
            p = self.estimate[0]
            return [(None, self.n_pairs, self.n_edges, self.n_pairs * _sampler_acceptance(p))]
        if self.model == "SBM":
            return [
                (
                    (t, s),
                    int(self.pairs[t, s]),
                    int(self.edges[t, s]),
                    float(self.pairs[t, s] * _sampler_acceptance(self.estimate[t, s])),
                )
                for t, s in np.ndindex(*self.pairs.shape)
                if self.pairs[t, s] > 0
            ]
        rows = []
        for key, (pairs, edges) in self.histograms.items():
            if pairs.sum() == 0:
                continue
            term = Term.from_histogram(self.bin_width, pairs, edges)
            rule = np.array(self._rule(key), np.float64)
            rows.append(
                (
                    None if key == "single" else key,
                    int(pairs.sum()),
                    int(edges.sum()),
                    likelihood.expected_edges(term, rule),
                )
            )
        return rows

    def _rule(self, key):
        if key == "single":
            return self.estimate
        if self.model == "DD3":
            a1, b1, a2, b2 = self.estimate
            return {"smaller": (a1, b1), "larger": (a2, b2), "equal": (0.5 * a1 * a2, b1 + b2)}[key]
        return self.estimate[key]

    def plot(self, path=None, **options):
        """Figure of the fit (matplotlib); written to `path` when given."""
        from .plots import plot_fit

        figure = plot_fit(self, **options)
        if path is not None:
            figure.savefig(path, dpi=110)
        return figure

    def __str__(self):
        title = f"{self.model} fit" + (f" '{self.label}'" if self.label else "")
        lines = [
            f"{title}: {self.n_edges} edges among {self.n_pairs} ordered pairs of {self.n_nodes} nodes",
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
            lines.append(
                f"  distance bins of width {self.bin_width:.4g}; largest binning shift "
                f"{np.nanmax(np.abs(self.binning_error) / np.where(self.stderr > 0, self.stderr, np.nan), initial=0.0):.2g} standard errors"
            )
        for key, reason in self.unfitted.items():
            lines.append(f"  entry {_key_text(self, key)}: {reason}")
        for note in self.warnings:
            lines.append(f"  warning: {note}")
        for key, count in self.dropped.items():
            if count:
                lines.append(f"  dropped {count} {key.replace('_', ' ')}")
        return "\n".join(lines)

    def _table(self, lower, upper):
        """The fitted table, one line per entry with pairs."""
        checked = {row["entry"]: row for row in self.check().rows}
        typed = self.estimate.ndim == 3 or self.model == "DD2_block_pre"
        keys = [k for k in np.ndindex(*self.estimate.shape[:-1] if typed else self.estimate.shape)]
        names = [self.entry_name(k) for k in keys]
        width = max([len("entry")] + [len(n) for n in names])
        columns = self.names if typed else ("p",)
        head = f"{'entry':<{width}}{'pairs':>12}{'observed':>10}{'expected':>11}"
        for name in columns:
            head += f"{name:>13}{'95% interval':>27}"
        lines = [head]
        for key, name in zip(keys, names):
            row = checked.get(name)
            if row is None:
                continue
            line = f"{name:<{width}}{row['pairs']:>12}{row['observed']:>10}{row['expected']:>11.1f}"
            for j in range(len(columns)):
                index = key + (j,) if typed else key
                line += (
                    f"{self.estimate[index]:>13.5g}"
                    f"{'[' + format(lower[index], '.4g') + ', ' + format(upper[index], '.4g') + ']':>27}"
                )
            lines.append(line)
        return "\n".join(lines)


def _params_json(model, params):
    if model == "ER":
        return {"p": params[0]}
    if model == "SBM":
        return {"pathways": params[0]}
    if model == "DD2":
        return {"a": params[0], "b": params[1]}
    if model == "DD3":
        return dict(zip(("a1", "b1", "a2", "b2"), params))
    return {"pathways": _plain(params[0])}


_RULE_NAMES = {
    "smaller": "shallower source (a1, b1)",
    "larger": "deeper source (a2, b2)",
    "equal": "equal depth (a1·a2/2, b1 + b2)",
}
_NODE_ARRAYS = ("xyz", "mtypes", "depths")


@dataclass
class Check:
    """Observed against expected edges per entry of a fit.

    `rows`: dicts with "entry", "pairs", "observed", "expected" and
    "deviation", the difference in units of √observed. A fit that describes
    its data keeps every deviation within a few units.
    """

    rows: list

    @property
    def worst(self):
        return max((abs(r["deviation"]) for r in self.rows), default=0.0)

    def to_pandas(self):
        import pandas

        return pandas.DataFrame(self.rows)

    def __str__(self):
        width = max([len("entry")] + [len(r["entry"]) for r in self.rows])
        lines = [f"{'entry':<{width}}{'pairs':>14}{'observed':>11}{'expected':>13}{'(exp-obs)/√obs':>16}"]
        for r in self.rows:
            lines.append(
                f"{r['entry']:<{width}}{r['pairs']:>14}{r['observed']:>11}{r['expected']:>13.2f}{r['deviation']:>16.2f}"
            )
        return "\n".join(lines)


def _key_text(result, key):
    """An entry of `unfitted` as text: a type, a type pair or parameter names."""
    if all(isinstance(k, (int, np.integer)) for k in key):
        return result.entry_name(key)
    return ", ".join(key)


def _sampler_acceptance(p):
    """The sampler's connection probability of a pair of probability p."""
    if not p > 0:
        return 0.0
    return 1.0 if p >= 1 else float(np.ceil(p * 2.0**24) / 2.0**24)


def _plain_name(name):
    return name.item() if isinstance(name, np.generic) else name


def _plain(value):
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return float(value)


# --- inputs ----------------------------------------------------------------


def _observed(edges, n, node_count):
    """(row, col, n, dropped) from any accepted form of the observed edges."""
    edge_n = None
    if hasattr(edges, "tocoo") and hasattr(edges, "shape"):
        coo = edges.tocoo()
        if coo.shape[0] != coo.shape[1]:
            raise ValueError(f"an adjacency matrix must be square, got shape {coo.shape}")
        keep = coo.data != 0
        row, col, edge_n = coo.row[keep], coo.col[keep], coo.shape[0]
    elif hasattr(edges, "row") and hasattr(edges, "col"):
        row, col, edge_n = edges.row, edges.col, getattr(edges, "n", None)
    elif isinstance(edges, dict):
        row, col = edges["row"], edges["col"]
    elif isinstance(edges, (tuple, list)) and len(edges) == 2:
        row, col = edges
    else:
        raise TypeError(
            "edges must be an Edges object, a dict with 'row' and 'col', "
            "a (row, col) pair of index arrays or a scipy sparse matrix"
        )
    row = np.asarray(row)
    col = np.asarray(col)
    if row.ndim != 1 or row.shape != col.shape:
        raise ValueError(f"row and col must be 1-D and of equal length, got {row.shape} and {col.shape}")
    if row.size and (row.dtype.kind not in "iu" or col.dtype.kind not in "iu"):
        raise ValueError("row and col must hold integer node indices")
    if n is None:
        n = edge_n if edge_n is not None else node_count
    if n is None:
        raise ValueError("the number of nodes is not known from these edges: pass n=")
    n = int(n)
    if node_count is not None and node_count < n:
        raise ValueError(f"the node data has {node_count} entries, but n is {n}")
    row = row.astype(np.int64)
    col = col.astype(np.int64)
    if row.size and (min(row.min(), col.min()) < 0 or max(row.max(), col.max()) >= n):
        raise ValueError(f"edge indices must lie in 0 .. {n - 1}")
    dropped = {"self_loops": 0, "duplicate_edges": 0}
    loops = row == col
    if np.any(loops):
        dropped["self_loops"] = int(loops.sum())
        row, col = row[~loops], col[~loops]
    key = np.sort(row * n + col)
    repeated = key[1:] == key[:-1]
    if np.any(repeated):
        key = key[np.concatenate(([True], ~repeated))]
        dropped["duplicate_edges"] = int(len(row) - len(key))
        row, col = key // n, key % n
    if any(dropped.values()):
        warnings.warn(
            f"observed edges: dropped {dropped['self_loops']} self-loops and "
            f"{dropped['duplicate_edges']} repeated edges",
            stacklevel=3,
        )
    return row, col, n, dropped


def _positions(xyz, n):
    xyz = np.asarray(xyz, np.float64)
    if xyz.ndim != 2 or xyz.shape[1] != 3:
        raise ValueError(f"xyz must have shape (n, 3), got {xyz.shape}")
    xyz = xyz[:n]
    if not np.all(np.isfinite(xyz)):
        raise ValueError("xyz holds non-finite coordinates; a fit needs finite positions")
    return xyz


def _types(mtypes, n, types=None):
    """(type codes, type names) of the first n nodes.

    Integer types are their own codes (names None). Any other column (strings,
    a pandas categorical) maps its values to 0 .. T−1: in the order `types`
    gives, else in a categorical's order, else sorted.
    """
    names = None
    if hasattr(mtypes, "cat") or (hasattr(mtypes, "categories") and hasattr(mtypes, "codes")):
        categorical = mtypes.cat if hasattr(mtypes, "cat") else mtypes
        codes = np.asarray(categorical.codes)[:n].astype(np.int64)
        names = list(categorical.categories)
        if types is not None:
            values = np.asarray(names, dtype=object)[np.maximum(codes, 0)]
            codes, names = _named_codes(values, types), list(types)
        elif np.any(codes < 0):
            raise ValueError("mtypes holds missing values; every node needs a type")
    else:
        values = np.asarray(mtypes)
        if values.ndim != 1:
            raise ValueError("mtypes must be a 1-D sequence of types")
        values = values[:n]
        if types is not None:
            codes, names = _named_codes(values, types), list(types)
        elif values.size and values.dtype.kind in "iu":
            codes = values.astype(np.int64)
            if codes.min() < 0 or codes.max() > 255:
                raise ValueError("mtypes must lie in 0 .. 255")
        elif values.size and values.dtype.kind in "fc":
            raise ValueError("mtypes must be a 1-D sequence of integer types or of names")
        else:
            try:
                names, codes = np.unique(values, return_inverse=True)
            except TypeError:
                raise ValueError(
                    "the type names in mtypes cannot be sorted; give their order with types=[...]"
                ) from None
            names, codes = list(names), codes.astype(np.int64)
    if names is not None and len(names) > 256:
        raise ValueError(f"mtypes holds {len(names)} types; the models take at most 256")
    return codes, None if names is None else tuple(_plain_name(v) for v in names)


def type_codes(mtypes, types=None):
    """(codes as uint8, names) of a type column, mapped as the fits map it:
    integers are their own codes (names None); names go to 0 .. T−1 in the
    order `types` gives, else a categorical's order, else sorted."""
    codes, names = _types(mtypes, len(mtypes), types)
    return codes.astype(np.uint8), names


def _named_codes(values, types):
    order = list(types)
    if len(set(order)) != len(order):
        raise ValueError("types lists a name more than once")
    if len(order) > 256:
        raise ValueError(f"types lists {len(order)} names; the models take at most 256")
    position = {name: code for code, name in enumerate(order)}
    unique, inverse = np.unique(np.asarray(values, dtype=object), return_inverse=True)
    missing = [v for v in unique if v not in position]
    if missing:
        raise ValueError(f"mtypes holds types that types= does not list: {missing[:5]}")
    return np.array([position[v] for v in unique], np.int64)[inverse]


def _finish(result, notes, stacklevel=3):
    """Attach the notes of the fit and of every entry whose expected edges
    stray more than 3·√observed from the observed ones; raise them as one
    warning naming the entries."""
    lines = [text if key is None else f"{result.entry_name(key)}: {text}" for key, text in notes]
    for row in result.check().rows:
        if abs(row["deviation"]) <= 3.0:
            continue
        if result.model in ("ER", "SBM"):
            why = "the sampler rounds p up to a multiple of 2^-24"
        else:
            why = "the model does not describe these pairs"
        lines.append(
            f"{row['entry']}: {row['expected']:.1f} edges expected under the fitted "
            f"parameters where {row['observed']} were observed; {why}"
        )
    result.warnings = lines
    if lines:
        warnings.warn(f"{result.model} fit: " + "; ".join(lines), stacklevel=stacklevel)
    return result


def _node_count(data):
    return None if data is None else len(data)


# --- closed-form models ----------------------------------------------------


def _binomial_loglik(edges, pairs):
    edges = np.asarray(edges, np.float64)
    pairs = np.asarray(pairs, np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(pairs > 0, edges / np.where(pairs > 0, pairs, 1), 0.0)
        hit = np.where(edges > 0, edges * np.log(np.where(p > 0, p, 1.0)), 0.0)
        miss = np.where(pairs - edges > 0, (pairs - edges) * np.log(np.where(p < 1, 1 - p, 1.0)), 0.0)
    return float(np.sum(hit + miss))


def er(edges, *, n=None, label=None):
    """Fit ER: p = edges / (n·(n−1)), with an exact binomial interval."""
    row, col, n, dropped = _observed(edges, n, None)
    pairs = n * (n - 1)
    count = len(row)
    p = count / pairs if pairs else 0.0
    se = np.sqrt(p * (1 - p) / pairs) if pairs else np.nan
    result = FitResult(
        "ER",
        (float(p),),
        np.array([p]),
        np.array([se]),
        ("p",),
        _binomial_loglik(count, pairs),
        1,
        n,
        pairs,
        count,
        dropped=dropped,
        kind=np.array([_BINOMIAL]),
        label=label,
        nodes={"n": n},
    )
    return _finish(result, _resolution_notes([(None, p)]))


def _resolution_notes(entries):
    return [
        (key, f"p = {p:.3g} lies below the sampler's resolution 2^-24: its pairs connect with probability 2^-24")
        for key, p in entries
        if 0 < p < likelihood.STEP
    ]


def sbm(edges, mtypes, *, n=None, types=None, label=None):
    """Fit SBM: the table of edges over pairs for every ordered type pair.

    Type pairs without any pair of nodes (an absent type, or the diagonal of a
    type with one node) get 0.0 in `params`, NaN in `estimate`, and are listed
    in `unfitted`.
    """
    row, col, n, dropped = _observed(edges, n, _node_count(mtypes))
    codes, names = _types(mtypes, n, types)
    if len(codes) < n:
        raise ValueError(f"mtypes has {len(codes)} entries, but n is {n}")
    count = _type_count(codes, names)
    sizes = np.bincount(codes, minlength=count).astype(np.int64)
    pairs = np.outer(sizes, sizes) - np.diag(sizes)
    edge_table = np.bincount(codes[row] * count + codes[col], minlength=count * count).reshape(count, count)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(pairs > 0, edge_table / np.where(pairs > 0, pairs, 1), np.nan)
        se = np.sqrt(p * (1 - p) / pairs)
    unfitted = {(t, s): "no pairs" for t, s in zip(*np.nonzero(pairs == 0))}
    unfitted = {(int(t), int(s)): reason for (t, s), reason in unfitted.items()}
    table = [[float(v) if np.isfinite(v) else 0.0 for v in line] for line in p]
    result = FitResult(
        "SBM",
        (table,),
        p,
        se,
        ("p",),
        _binomial_loglik(edge_table, pairs),
        int(np.sum(pairs > 0)),
        n,
        int(pairs.sum()),
        len(row),
        pairs=pairs,
        edges=edge_table,
        unfitted=unfitted,
        dropped=dropped,
        kind=np.full(p.shape, _BINOMIAL),
        type_names=names,
        label=label,
        nodes={"n": n, "mtypes": codes.astype(np.uint8)},
    )
    return _finish(result, _resolution_notes([((int(t), int(s)), p[t, s]) for t, s in np.ndindex(*p.shape)]))


def _type_count(codes, names):
    if names is not None:
        return len(names)
    return int(codes.max()) + 1 if len(codes) else 1


# --- distance models -------------------------------------------------------


@dataclass
class _DecayFit:
    theta: np.ndarray
    stderr: np.ndarray
    loglik: float
    binning_error: np.ndarray
    notes: list = field(default_factory=list)
    unfitted: str = None


def _scale(width, pairs):
    centre = (np.arange(pairs.shape[-1]) + 0.5) * width
    total = pairs.sum()
    return float((pairs * centre).sum() / total) if total else 1.0


def _solve(width, histos, make_terms, theta0, amplitude, free, scale, names):
    """Fit at the given bins, then at half the resolution for the binning error."""
    terms = make_terms(width, histos)
    found = maximise(terms, theta0, amplitude, free, scale, names)
    theta, value, notes = found.theta, found.loglik, list(found.notes)
    amplitude = np.asarray(amplitude)
    for i in np.flatnonzero(np.asarray(free) & amplitude & (theta == 0)):
        notes.append(f"{names[i]} = 0 at the boundary: its pairs hold no edges")
    notes.extend(_saturation(terms, theta))
    # An amplitude at its boundary 0 has no error, and neither has a decay
    # rate that only acts through it.
    moving = free & ~(amplitude & (theta == 0))
    for i in np.flatnonzero(~amplitude):
        moving[i] &= any(i in t.decay_of and all(theta[j] != 0 for j in t.amplitude_of) for t in terms)
    if found.notes:  # no maximum was reached: no curvature to read errors from
        nan = np.full(len(theta), np.nan)
        return _DecayFit(theta, nan, value, nan, notes, "; ".join(found.notes))
    stderr = np.sqrt(np.diag(covariance(terms, theta, moving)))
    # The estimate moves by c·width² with the bin width: the move from width
    # to twice the width, a scoring step on the merged bins, is three times
    # the move that the bins of this width cause.
    coarse = make_terms(2 * width, [histograms.merge_bins(h) for h in histos])
    coarse_step, _ = scoring_step(coarse, theta, moving)
    fine_step, _ = scoring_step(terms, theta, moving)
    if coarse_step is None or fine_step is None:
        shift = np.full(len(theta), np.nan)
    else:
        shift = np.abs(coarse_step - fine_step) / 3.0
    return _DecayFit(theta, stderr, value, shift, notes)


def _saturation(terms, theta):
    """Notes on the rules whose q reaches 1, where every pair must connect."""
    notes = []
    for term in terms:
        prob, _ = acceptance(likelihood.probability(term, theta))
        full = prob >= 1.0
        if np.any(full):
            d = term.distance[full]
            rule = f" for the {term.name}" if term.name else ""
            notes.append(
                f"q reaches 1{rule} at distances {d.min():.4g} .. {d.max():.4g} "
                f"({int(term.pairs[full].sum())} pairs, all of which connect)"
            )
    return notes


def _single_terms(width, histos):
    pairs, edges = histos
    return [Term.from_histogram(width, pairs, edges)]


def _fit_single(width, pairs, edges, fixed_decay=None):
    """(a, b) of one exponential rule; with fixed_decay only a is fitted."""
    if edges.sum() == 0:
        decay = 0.0 if fixed_decay is None else fixed_decay
        zero = np.zeros(2)
        nan = np.array([np.nan, np.nan])
        return _DecayFit(np.array([0.0, decay]), nan, 0.0, zero, ["a = 0 at the boundary: its pairs hold no edges"])
    a0, b0 = initial_guess(width, pairs, edges)
    if fixed_decay is not None:
        b0 = fixed_decay
        a0 = _amplitude_guess(width, pairs, edges, b0)
    free = np.array([True, fixed_decay is None])
    return _solve(
        width,
        (pairs, edges),
        _single_terms,
        np.array([a0, b0]),
        np.array([True, False]),
        free,
        _scale(width, pairs),
        ("a", "b"),
    )


def _amplitude_guess(width, pairs, edges, decay):
    centre = (np.arange(len(pairs)) + 0.5) * width
    expected = np.sum(pairs * np.exp(-decay * centre))
    return float(edges.sum() / expected) if expected > 0 else float(edges.sum() / pairs.sum())


def dd2(edges, xyz, *, n=None, bins=DEFAULT_BINS, workers=None, label=None):
    """Fit DD2: (a, b) of q = a·exp(−b·d) by maximum likelihood over all ordered pairs."""
    bins = histograms.check_bins(bins)
    row, col, n, dropped = _observed(edges, n, _node_count(xyz))
    xyz = _positions(xyz, n)
    width = histograms.distance_width(xyz, bins)
    unordered = histograms.unordered_pair_counts(xyz, width, bins, workers=workers)
    pairs = 2 * unordered[0, 0, 0]
    edge_hist = histograms.edge_counts(xyz, row, col, width, bins)[0, 0, 0]
    found = _fit_single(width, pairs, edge_hist)
    a, b = (float(v) for v in found.theta)
    unfitted = {("a", "b"): found.unfitted} if found.unfitted else {}
    result = FitResult(
        "DD2",
        (a, b),
        found.theta,
        found.stderr,
        ("a", "b"),
        found.loglik,
        2,
        n,
        int(pairs.sum()),
        len(row),
        bin_width=width,
        binning_error=found.binning_error,
        unfitted=unfitted,
        dropped=dropped,
        kind=np.array([_AMPLITUDE, _DECAY]),
        histograms={"single": (pairs, edge_hist)},
        label=label,
        nodes={"n": n, "xyz": xyz.copy()},
    )
    return _finish(result, [(None, note) for note in found.notes])


def _dd3_terms(width, histos):
    distinct, equal, smaller, larger, same = histos
    return [
        Term.from_histogram(width, distinct, smaller, (0,), (1,), name="pairs of shallower source"),
        Term.from_histogram(width, distinct, larger, (2,), (3,), name="pairs of deeper source"),
        Term.from_histogram(width, equal, same, (0, 2), (1, 3), 0.5, name="pairs of equal depth"),
    ]


def dd3(edges, xyz, depths, *, n=None, bins=DEFAULT_BINS, workers=None, label=None):
    """Fit DD3: (a1, b1, a2, b2) jointly over the pairs whose source depth is
    smaller, larger, or equal (where p = ½·a1·a2·exp(−(b1+b2)·d))."""
    bins = histograms.check_bins(bins)
    row, col, n, dropped = _observed(edges, n, _node_count(xyz))
    xyz = _positions(xyz, n)
    depths = np.asarray(depths, np.float64)
    if depths.ndim != 1 or len(depths) < n:
        raise ValueError(f"depths must be 1-D with at least n = {n} entries")
    depths = depths[:n]
    width = histograms.distance_width(xyz, bins)
    unordered = histograms.unordered_pair_counts(xyz, width, bins, depths=depths, workers=workers)
    distinct, equal = unordered[0, 0, 0], 2 * unordered[1, 0, 0]
    delta = depths[row] - depths[col]
    classes = np.where(delta < 0, 0, np.where(delta > 0, 1, 2))
    edge_hist = histograms.edge_counts(xyz, row, col, width, bins, classes=classes, nclasses=3)[:, 0, 0]
    histos = (distinct, equal, edge_hist[0], edge_hist[1], edge_hist[2])
    unfitted, n_params, notes = {}, 4, []
    if edge_hist.sum() == 0:
        theta, se, value, shift = np.zeros(4), np.full(4, np.nan), 0.0, np.zeros(4)
        notes.append((None, "a1 = a2 = 0 at the boundary: the graph has no edges"))
    elif distinct.sum() == 0:
        # Every pair has equal depths: the data fix only ½·a1·a2 and b1 + b2.
        found = _fit_single(width, equal, edge_hist[2])
        amp, decay = found.theta
        theta = np.array([np.sqrt(2 * amp), decay / 2, np.sqrt(2 * amp), decay / 2])
        se, value, shift, n_params = np.full(4, np.nan), found.loglik, np.zeros(4), 2
        notes.extend(("equal", note) for note in found.notes)
        unfitted[("a1", "b1", "a2", "b2")] = (
            f"no pairs of distinct depth: only a1·a2 = {2 * amp:.6g} and b1 + b2 = {decay:.6g} "
            "are determined; reported with a1 = a2 and b1 = b2"
        )
    else:
        a1, b1 = initial_guess(width, distinct, edge_hist[0])
        a2, b2 = initial_guess(width, distinct, edge_hist[1])
        if edge_hist[2].sum() and min(a1, a2) == 0:
            # One side has no edges of its own; start it from the equal-depth pairs.
            amp, decay = initial_guess(width, equal, edge_hist[2])
            partner = max(a1, a2, 1e-6)
            a1, a2 = (2 * amp / partner if a1 == 0 else a1), (2 * amp / partner if a2 == 0 else a2)
        amplitude = np.array([True, False, True, False])
        found = _solve(
            width,
            histos,
            _dd3_terms,
            np.array([a1, b1, a2, b2]),
            amplitude,
            np.ones(4, bool),
            _scale(width, distinct + equal),
            ("a1", "b1", "a2", "b2"),
        )
        theta, se, value, shift = found.theta, found.stderr, found.loglik, found.binning_error
        notes.extend((None, note) for note in found.notes)
        if found.unfitted:
            unfitted[("a1", "b1", "a2", "b2")] = found.unfitted
    result = FitResult(
        "DD3",
        tuple(float(v) for v in theta),
        theta,
        se,
        ("a1", "b1", "a2", "b2"),
        value,
        n_params,
        n,
        int(distinct.sum() * 2 + equal.sum()),
        len(row),
        bin_width=width,
        binning_error=shift,
        unfitted=unfitted,
        dropped=dropped,
        kind=np.array([_AMPLITUDE, _DECAY, _AMPLITUDE, _DECAY]),
        histograms={
            "smaller": (distinct, edge_hist[0]),
            "larger": (distinct, edge_hist[1]),
            "equal": (equal, edge_hist[2]),
        },
        label=label,
        nodes={"n": n, "xyz": xyz.copy(), "depths": depths.copy()},
    )
    return _finish(result, notes)


def _typed_histograms(edges, mtypes, xyz, n, bins, workers, types):
    bins = histograms.check_bins(bins)
    row, col, n, dropped = _observed(edges, n, _node_count(xyz))
    xyz = _positions(xyz, n)
    codes, names = _types(mtypes, n, types)
    if len(codes) < n:
        raise ValueError(f"mtypes has {len(codes)} entries, but n is {n}")
    count = _type_count(codes, names)
    present = np.unique(codes)
    compact = np.zeros(count, np.intp)
    compact[present] = np.arange(len(present))
    groups = compact[codes]
    g = len(present)
    bins = histograms.bins_for(g, 1, bins)
    width = histograms.distance_width(xyz, bins)
    unordered = histograms.unordered_pair_counts(xyz, width, bins, groups=groups, workers=workers)[0]
    ordered = unordered + unordered.transpose(1, 0, 2)
    edge_hist = histograms.edge_counts(xyz, row, col, width, bins, groups=groups, count=g)[0]
    full_pairs = np.zeros((count, count, bins), np.int64)
    full_edges = np.zeros((count, count, bins), np.int64)
    full_pairs[np.ix_(present, present)] = ordered
    full_edges[np.ix_(present, present)] = edge_hist
    nodes = {"n": n, "xyz": xyz.copy(), "mtypes": codes.astype(np.uint8)}
    return row, n, dropped, count, width, full_pairs, full_edges, names, nodes


def _fit_entries(width, entries, min_pairs, min_edges, pooled_decay, name):
    """Fit each (key, pairs, edges); small entries get the amplitude only."""
    fits, unfitted = {}, {}
    for key, pairs, edges in entries:
        total_pairs, total_edges = int(pairs.sum()), int(edges.sum())
        if total_pairs == 0:
            unfitted[key] = "no pairs"
            fits[key] = _DecayFit(np.zeros(2), np.full(2, np.nan), 0.0, np.zeros(2))
        elif total_pairs < min_pairs or total_edges < min_edges:
            unfitted[key] = (
                f"too few {'pairs' if total_pairs < min_pairs else 'edges'} "
                f"({total_pairs} pairs, {total_edges} edges): amplitude only, "
                f"decay rate held at the pooled estimate {pooled_decay:.6g}"
            )
            fits[key] = _fit_single(width, pairs, edges, fixed_decay=pooled_decay)
        else:
            fits[key] = _fit_single(width, pairs, edges)
        if fits[key].unfitted:
            unfitted[key] = fits[key].unfitted
    listed = [name(k) for k, v in unfitted.items() if v.startswith("too few")]
    if listed:
        warnings.warn(
            f"entries with too few pairs or edges, fitted with the pooled decay rate: {', '.join(listed)}", stacklevel=3
        )
    return fits, unfitted


def _typed_result(
    model, keys_shape, fits, unfitted, pooled, n, rows, width, pairs, edges, histos, dropped, names, nodes, label
):
    estimate = np.zeros(keys_shape + (2,))
    stderr = np.full(keys_shape + (2,), np.nan)
    shift = np.zeros(keys_shape + (2,))
    value, n_params = 0.0, 0
    for key, found in fits.items():
        estimate[key], stderr[key], shift[key] = found.theta, found.stderr, found.binning_error
        value += found.loglik
        reason = unfitted.get(key) or ""
        n_params += 0 if reason == "no pairs" else 1 if reason.startswith("too few") else 2
    if any(r.startswith("too few") for r in unfitted.values()):
        n_params += 1  # the pooled decay rate
    kind = np.empty(estimate.shape, np.int8)
    kind[..., 0], kind[..., 1] = _AMPLITUDE, _DECAY
    if model == "DD2_block_pre":
        table = [(float(a), float(b)) for a, b in estimate]
    else:
        table = [[(float(a), float(b)) for a, b in line] for line in estimate]
    result = FitResult(
        model,
        (table,),
        estimate,
        stderr,
        ("a", "b"),
        value,
        n_params,
        n,
        int(pairs.sum()),
        int(rows),
        pairs=pairs,
        edges=edges,
        bin_width=width,
        binning_error=shift,
        unfitted=unfitted,
        dropped=dropped,
        kind=kind,
        histograms=histos,
        type_names=names,
        label=label,
        nodes=nodes,
    )
    notes = [(key, note) for key, found in fits.items() for note in found.notes if unfitted.get(key) != "no pairs"]
    return _finish(result, notes, stacklevel=4)


def _key_name(names, key):
    named = [str(t) if names is None else str(names[t]) for t in key]
    return " → ".join(named) if len(named) == 2 else f"source {named[0]}"


def _pooled_decay(width, pairs, edges):
    return float(_fit_single(width, pairs, edges).theta[1])


def dd2_block_pre(
    edges,
    mtypes,
    xyz,
    *,
    n=None,
    bins=DEFAULT_BINS,
    workers=None,
    min_pairs=MIN_PAIRS,
    min_edges=MIN_EDGES,
    types=None,
    label=None,
):
    """Fit DD2_block_pre: (a, b) per source type, from the pairs it sends."""
    rows, n, dropped, count, width, pairs, edges_, names, nodes = _typed_histograms(
        edges, mtypes, xyz, n, bins, workers, types
    )
    by_source_pairs, by_source_edges = pairs.sum(axis=1), edges_.sum(axis=1)
    pooled = _pooled_decay(width, pairs.sum(axis=(0, 1)), edges_.sum(axis=(0, 1)))
    entries = [((t,), by_source_pairs[t], by_source_edges[t]) for t in range(count)]
    fits, unfitted = _fit_entries(width, entries, min_pairs, min_edges, pooled, lambda key: _key_name(names, key))
    histos = {(t,): (by_source_pairs[t], by_source_edges[t]) for t in range(count)}
    return _typed_result(
        "DD2_block_pre",
        (count,),
        fits,
        unfitted,
        pooled,
        n,
        len(rows),
        width,
        by_source_pairs.sum(axis=1),
        by_source_edges.sum(axis=1),
        histos,
        dropped,
        names,
        nodes,
        label,
    )


def dd2_block(
    edges,
    mtypes,
    xyz,
    *,
    n=None,
    bins=DEFAULT_BINS,
    workers=None,
    min_pairs=MIN_PAIRS,
    min_edges=MIN_EDGES,
    types=None,
    label=None,
):
    """Fit DD2_block: (a, b) per ordered (source type, target type) pair."""
    rows, n, dropped, count, width, pairs, edges_, names, nodes = _typed_histograms(
        edges, mtypes, xyz, n, bins, workers, types
    )
    pooled = _pooled_decay(width, pairs.sum(axis=(0, 1)), edges_.sum(axis=(0, 1)))
    entries = [((t, s), pairs[t, s], edges_[t, s]) for t in range(count) for s in range(count)]
    fits, unfitted = _fit_entries(width, entries, min_pairs, min_edges, pooled, lambda key: _key_name(names, key))
    histos = {(t, s): (pairs[t, s], edges_[t, s]) for t in range(count) for s in range(count)}
    return _typed_result(
        "DD2_block",
        (count, count),
        fits,
        unfitted,
        pooled,
        n,
        len(rows),
        width,
        pairs.sum(axis=2),
        edges_.sum(axis=2),
        histos,
        dropped,
        names,
        nodes,
        label,
    )


# --- comparison ------------------------------------------------------------


@dataclass
class Comparison:
    """Fitted models of one graph side by side, best (lowest AIC) first."""

    rows: list

    @property
    def best(self):
        return self.rows[0]["model"]

    def __str__(self):
        labels = any(r.get("label") for r in self.rows)
        width = max([len("label")] + [len(r.get("label") or "") for r in self.rows]) + 2
        head = f"{'model':<14}" + (f"{'label':<{width}}" if labels else "")
        lines = [head + f"{'params':>8}{'log-likelihood':>18}{'AIC':>18}{'ΔAIC':>14}"]
        for r in self.rows:
            line = f"{r['model']:<14}" + (f"{r.get('label') or '':<{width}}" if labels else "")
            lines.append(line + f"{r['n_params']:>8}{r['loglik']:>18.6f}{r['aic']:>18.6f}{r['delta_aic']:>14.3f}")
        return "\n".join(lines)


def compare(*results):
    """Log-likelihood and AIC of fits of the same graph, best first."""
    if len(results) == 1 and isinstance(results[0], (list, tuple)):
        results = tuple(results[0])
    if not results:
        raise ValueError("compare needs at least one fit")
    first = results[0]
    for r in results[1:]:
        if (r.n_nodes, r.n_edges, r.n_pairs) != (first.n_nodes, first.n_edges, first.n_pairs):
            raise ValueError(
                "compare needs fits of the same graph: nodes, edges or pairs differ "
                f"({first.model}: {first.n_nodes}, {first.n_edges}, {first.n_pairs}; "
                f"{r.model}: {r.n_nodes}, {r.n_edges}, {r.n_pairs})"
            )
    best = min(r.aic for r in results)
    rows = [
        {
            "model": r.model,
            "label": r.label,
            "n_params": r.n_params,
            "loglik": r.loglik,
            "aic": r.aic,
            "delta_aic": r.aic - best,
        }
        for r in sorted(results, key=lambda r: r.aic)
    ]
    return Comparison(rows)
