"""A measured graph against an ensemble of random controls drawn from a model.

    from linkgen_tools import fit
    from linkgen_tools.controls import controls
    result = controls(fit.dd2(measured, xyz), measured, 100, seed1=7)
    print(result)                # one row per statistic: measured, mean, sd, z, p
    result.plot("controls.png")

Control k is the model's graph for the seeds `result.seeds[k]` = (seed1, k)
and `result.shares` shares: `result.draw(k)` draws it again, and so does the
model's sampler called with those seeds. The controls are drawn and measured
a few at a time on worker threads and dropped once measured, so memory holds
only a few graphs whatever the count.

For a statistic with one value per graph the table gives the controls' mean
and standard deviation, the z-score of the measured value and the empirical
two-sided p: twice the share of controls at least as far out on the measured
value's side, counting the measured graph among them ((1 + k) / (count + 1)),
at most 1. For a degree distribution the measured value is the two-sample
Kolmogorov-Smirnov distance of the measured degrees from the pooled degrees
of the controls, mean and sd are those of each control's distance from the
others, p is the share of controls at least as far ((1 + k) / (count + 1)),
and `ks_p` is scipy's two-sample KS p-value of the measured degrees against
the pooled controls.
"""

import math
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait

import numpy as np

from linkgen_tools import catalog, stats
from linkgen_tools.call import ModelCall
from linkgen_tools.validation import check_seed, check_workers

__all__ = ["controls", "Controls", "STATISTICS", "DEFAULT_STATISTICS", "DEFAULT_SHARES", "default_shares"]

# Groups of statistics that can be asked for; each gives one or more rows.
STATISTICS = (
    "edges",
    "density",
    "reciprocal_pairs",
    "reciprocity",
    "degrees",
    "triad_census",
    "motifs",
    "clustering",
    "distance_profile",
    "block_density",
)
# The triad census holds the motifs, and density and reciprocity follow from
# the edges and reciprocal pairs on a fixed node set.
DEFAULT_STATISTICS = (
    "edges",
    "reciprocal_pairs",
    "degrees",
    "triad_census",
    "clustering",
    "distance_profile",
    "block_density",
)
# The most shares a control is drawn with by default, and the ordered pairs
# of work per share below that (default_shares).
DEFAULT_SHARES = 64
_PAIRS_PER_SHARE = 1 << 22


def default_shares(n):
    """The share count controls of a graph of n nodes are drawn with unless told: one per 2^22 ordered
    pairs, from 1 to DEFAULT_SHARES (one share up to 2,896 nodes, 64 from 16,385 on). Small graphs gain
    nothing from more; the count is recorded with the controls (`Controls.shares`) and is part of what
    draws each of them again."""
    return max(1, min(DEFAULT_SHARES, n * (n - 1) // _PAIRS_PER_SHARE))


_DISTRIBUTIONS = ("out_degree", "in_degree")
# Memory the graphs being measured at one time may take, and a generous
# estimate of the bytes per edge of one graph with its statistics' arrays.
_MEMORY_BUDGET = 2 << 30
_BYTES_PER_EDGE = 64


class _Model:
    """A model's name, parameters and node data: enough to call its sampler."""

    def __init__(self, model, params, nodes, n, types):
        self.type_names = None
        if isinstance(model, str):
            self.name = catalog.model_name(model)
            self.params = self._named_params(params)
            given = dict(nodes or {})
        else:
            if not (hasattr(model, "model") and hasattr(model, "params")):
                raise TypeError("model must be a FitResult or a model name, got " + type(model).__name__)
            if params is not None:
                raise ValueError("params= goes with a model name; a fit carries its own parameters")
            self.name = catalog.model_name(model.model)
            self.params = self._named_params(model.params)
            carried = getattr(model, "nodes", None)
            if carried is not None and nodes is not None:
                self._check_same_nodes(carried, nodes, getattr(model, "type_names", None))
                # Node data the fit did not use (types for a distance fit) serves the statistics.
                given = dict(carried, **{name: value for name, value in nodes.items() if name not in carried})
            else:
                given = dict(carried if carried is not None else (nodes or {}))
            self.type_names = getattr(model, "type_names", None)
            fitted_n = given.pop("n", None) or getattr(model, "n", None) or getattr(model, "n_nodes", None)
            if n is None:
                n = fitted_n
            elif fitted_n is not None and int(n) != int(fitted_n):
                raise ValueError(f"n = {n} differs from the {fitted_n} nodes the model was fitted on")
        given.pop("n", None)
        unknown = set(given) - set(catalog.NODE_ARRAYS)
        if unknown:
            raise ValueError(f"unknown node data {sorted(unknown)}; node data is among {list(catalog.NODE_ARRAYS)}")
        missing = [name for name in catalog.node_arrays(self.name) if name not in given]
        if missing:
            raise ValueError(f"{self.name} needs the node data {missing}: pass nodes={{...}}")
        self.nodes = {}
        for name, value in given.items():
            self.nodes[name] = value if name != "mtypes" else self._type_codes(value, types)
        self.n = None if n is None else stats.node_count(n)

    @staticmethod
    def _check_same_nodes(carried, given, type_names):
        """Node data given with a fit that carries its own must be that data."""
        for name, value in given.items():
            if name == "n" or name not in carried:
                continue
            fitted = carried[name]
            value = np.asarray(value)
            if name == "mtypes" and value.dtype.kind not in "iub" and type_names is not None:
                fitted = np.asarray([str(t) for t in type_names], dtype=object)[np.asarray(fitted)]
                value = value.astype(str).astype(object)
            if np.shape(fitted) != value.shape or not np.array_equal(fitted, value):
                raise ValueError(
                    f"this fit carries the node data it was fitted on, and nodes[{name!r}] differs "
                    "from it; leave nodes= out"
                )

    def _named_params(self, params):
        names = [p for p in catalog.MODEL_PARAMETERS[self.name] if p not in catalog.NODE_ARRAYS]
        if params is None:
            raise ValueError(f"{self.name} needs its parameters: params=({', '.join(names)})")
        if isinstance(params, dict):
            missing = [name for name in names if name not in params]
            extra = [name for name in params if name not in names]
            if missing or extra:
                raise ValueError(f"{self.name} takes the parameters {names}, got {sorted(params)}")
            return {name: params[name] for name in names}
        params = tuple(params)
        if len(params) != len(names):
            raise ValueError(f"{self.name} takes the parameters {names}, got {len(params)} values")
        return dict(zip(names, params))

    def _type_codes(self, mtypes, types):
        labels = np.asarray(mtypes)
        if labels.dtype.kind in "iu" and types is None:
            return labels
        blocks = stats.TypeBlocks(labels, len(labels), types)
        self.type_names = blocks.types
        return blocks.codes.astype(np.uint8)

    def draw(self, shares, seed1, seed2, workers):
        return ModelCall(self.name, self.n, self.params, self.nodes).sample(shares, seed1, seed2, workers=workers)


def _ks_distance(first, second):
    """Kolmogorov-Smirnov distance of two distributions given as histograms over 0, 1, 2, ..."""
    size = max(len(first), len(second))
    a = np.zeros(size)
    b = np.zeros(size)
    a[: len(first)] = first
    b[: len(second)] = second
    if a.sum() == 0 or b.sum() == 0:
        return float("nan")
    return float(np.max(np.abs(np.cumsum(a) / a.sum() - np.cumsum(b) / b.sum())))


class _Measure:
    """Turns one graph into the flat statistic values of the rows asked for."""

    def __init__(self, wanted, n, xyz, mtypes, type_names, bins, workers):
        self.wanted = wanted
        self.pair_distances = None
        self.type_blocks = None
        self.distance_bins = {}
        if "distance_profile" in wanted:
            self.pair_distances = stats.PairDistances(xyz, n, bins, workers)
            # One row per bin that holds pairs, named by its bounds (by its
            # number too where bounds too close to tell apart would repeat a name).
            edges = self.pair_distances.edges
            filled = np.flatnonzero(self.pair_distances.pairs > 0)
            names = [f"distance_profile[{edges[k]:.6g}, {edges[k + 1]:.6g})" for k in filled]
            if len(set(names)) < len(names):
                names = [f"distance_profile[{k}: {edges[k]:.6g}, {edges[k + 1]:.6g})" for k in filled]
            self.distance_bins = {
                name: (int(k), float(edges[k]), float(edges[k + 1])) for name, k in zip(names, filled)
            }
        if "block_density" in wanted:
            labels = mtypes if type_names is None else np.asarray(type_names, dtype=object)[np.asarray(mtypes)]
            self.type_blocks = stats.TypeBlocks(labels, n, None if type_names is None else list(type_names))

    def __call__(self, graph, n, workers):
        counts = stats.Counts(
            graph, n, workers, "triad_census" in self.wanted or "motifs" in self.wanted or "clustering" in self.wanted
        )
        values = {}
        histograms = {}
        m = counts.edges
        if "edges" in self.wanted:
            values["edges"] = float(m)
        if "density" in self.wanted:
            values["density"] = m / (counts.n * (counts.n - 1)) if counts.n > 1 else math.nan
        reciprocal = counts.reciprocal_pairs()
        if "reciprocal_pairs" in self.wanted:
            values["reciprocal_pairs"] = float(reciprocal)
        if "reciprocity" in self.wanted:
            values["reciprocity"] = 2 * reciprocal / m if m else math.nan
        if "degrees" in self.wanted:
            for name, sequence in (("out_degree", counts.out_degree), ("in_degree", counts.in_degree)):
                moments = stats.degree_moments(sequence)
                for key in ("sd", "skewness", "max"):
                    values[f"{name}.{key}"] = float(moments[key])
                histograms[name] = moments["histogram"]
        if "triad_census" in self.wanted or "motifs" in self.wanted:
            census = counts.triad_census()
            if "triad_census" in self.wanted:
                values.update((f"triad_census.{k}", float(v)) for k, v in census.items())
            if "motifs" in self.wanted:
                values.update((f"motifs.{k}", float(census[k])) for k in stats.MOTIF_NAMES)
        if "clustering" in self.wanted:
            values["clustering"] = counts.clustering()
        if self.pair_distances is not None:
            profile = self.pair_distances.profile(counts.row, counts.col)
            for name, (k, _, _) in self.distance_bins.items():
                values[name] = float(profile.probability[k])
        if self.type_blocks is not None:
            blocks = self.type_blocks.density(counts.row, counts.col)
            for s, t in zip(*np.nonzero(blocks.pairs > 0)):
                values[f"block_density[{blocks.types[s]} -> {blocks.types[t]}]"] = float(blocks.density[s, t])
        return values, histograms


class Controls:
    """A measured graph compared with `count` controls drawn from a model.

    `table`: one dict per statistic with "statistic", "measured", "mean",
    "sd", "z", "p", "kind" ("value" or "distribution") and "ks_p" (NaN for
    values); `to_pandas()` gives it as a DataFrame. `measured` and `values`
    map each statistic to the measured value and to the controls' values (an
    array of `count`); `histograms` maps "out_degree" and "in_degree" to the
    measured histogram and `control_histograms` to a (count, k) array of the
    controls'. `distance_bins` maps each distance row to its bin (number,
    lower and upper bound). `seeds[k]` and `shares` redraw control k
    (`draw(k)`).
    """

    def __init__(
        self, model, count, shares, seeds, measured, values, histograms, control_histograms, table, distance_bins
    ):
        self._model = model
        self.distance_bins = distance_bins
        self.model = model.name
        self.params = model.params
        self.n = model.n
        self.count = count
        self.shares = shares
        self.seeds = seeds
        self.measured = measured
        self.values = values
        self.histograms = histograms
        self.control_histograms = control_histograms
        self.table = table

    def draw(self, k, workers=None):
        """Control k drawn again, as `Edges`."""
        seed1, seed2 = self.seeds[k]
        return self._model.draw(self.shares, seed1, seed2, check_workers(workers))

    def to_json(self):
        """The table and the seeds as plain JSON data (null for values that are NaN or infinite):
        {"model", "params", "n", "count", "shares", "seeds", "statistics": [row, ...]}."""

        def number(value):
            value = float(value)
            return value if math.isfinite(value) else None

        rows = [
            {key: value if key in ("statistic", "kind") else number(value) for key, value in row.items()}
            for row in self.table
        ]
        params = {
            name: np.asarray(value).tolist() if np.ndim(value) else float(value) for name, value in self.params.items()
        }
        return {
            "model": self.model,
            "params": params,
            "n": self.n,
            "count": self.count,
            "shares": self.shares,
            "seeds": [[int(s1), int(s2)] for s1, s2 in self.seeds],
            "statistics": rows,
        }

    def to_pandas(self):
        import pandas

        return pandas.DataFrame(self.table, columns=["statistic", "measured", "mean", "sd", "z", "p", "kind", "ks_p"])

    def plot(self, path=None, statistics=None, distance_unit=None):
        """Figure of the measured graph against the controls (matplotlib); written to `path` when given.
        `distance_unit` names the unit of the positions on the distance axis."""
        figure = _plot(self, statistics, distance_unit)
        if path is not None:
            figure.savefig(path, dpi=110)
        return figure

    def __str__(self):
        lines = [
            f"{self.count} controls of {self.model} (n {self.n}, shares {self.shares}, "
            f"seed1 {self.seeds[0][0] if self.seeds else '-'}, seed2 0 .. {self.count - 1})",
            f"  {'statistic':40s} {'measured':>12s} {'mean':>12s} {'sd':>11s} {'z':>8s} {'p':>7s}",
        ]
        for row in self.table:
            lines.append(
                f"  {row['statistic']:40s} {row['measured']:12.5g} {row['mean']:12.5g} {row['sd']:11.4g} "
                f"{row['z']:8.3g} {row['p']:7.3g}" + ("" if row["kind"] == "value" else f"  (KS p {row['ks_p']:.3g})")
            )
        return "\n".join(lines)

    __repr__ = __str__


def _value_row(name, measured, values):
    # A statistic a graph does not define (the skewness of equal degrees) is
    # NaN: such controls are left out, and a measured NaN gets no z and no p.
    values = np.asarray(values, dtype=np.float64)
    values = values[~np.isnan(values)]
    count = len(values)
    if math.isnan(measured):
        return {
            "statistic": name,
            "measured": math.nan,
            "mean": float(np.mean(values)) if count else math.nan,
            "sd": float(np.std(values, ddof=1)) if count > 1 else math.nan,
            "z": math.nan,
            "p": math.nan,
            "kind": "value",
            "ks_p": math.nan,
        }
    mean = float(np.mean(values)) if count else math.nan
    sd = float(np.std(values, ddof=1)) if count > 1 else math.nan
    if sd > 0:
        z = (measured - mean) / sd
    elif measured == mean:
        z = 0.0
    else:
        z = math.copysign(math.inf, measured - mean) if not math.isnan(measured - mean) else math.nan
    above = int(np.sum(values >= measured))
    below = int(np.sum(values <= measured))
    p = min(1.0, 2.0 * (1 + min(above, below)) / (count + 1))
    return {
        "statistic": name,
        "measured": float(measured),
        "mean": mean,
        "sd": sd,
        "z": z,
        "p": p,
        "kind": "value",
        "ks_p": math.nan,
    }


def _distribution_row(name, measured_histogram, control_histograms):
    try:
        from scipy.stats import ks_2samp
    except ImportError as error:
        raise ImportError('the degree distributions of controls need scipy: pip install "linkgen[scipy]"') from error

    pooled = control_histograms.sum(axis=0)
    observed = _ks_distance(measured_histogram, pooled)
    others = np.array([_ks_distance(h, pooled - h) for h in control_histograms])
    row = _value_row(name, observed, others)
    at_least = int(np.sum(others >= observed))
    row["p"] = (1 + at_least) / (len(others) + 1)
    row["kind"] = "distribution"
    measured_sequence = np.repeat(np.arange(len(measured_histogram)), measured_histogram)
    pooled_sequence = np.repeat(np.arange(len(pooled)), pooled)
    if len(measured_sequence) and len(pooled_sequence):
        row["ks_p"] = float(ks_2samp(measured_sequence, pooled_sequence).pvalue)
    return row, others


def controls(
    model,
    measured,
    count,
    statistics=None,
    seed1=None,
    workers=None,
    progress=False,
    *,
    params=None,
    nodes=None,
    n=None,
    shares=None,
    bins=stats.DEFAULT_BINS,
    types=None,
):
    """Draw `count` controls from `model` and compare their statistics with the `measured` graph.

    model: a FitResult (with the node data it was fitted on, or that data
        as `nodes=`), or a model name with `params=` (the sampler's
        parameters between n and the node data, in order or by name) and
        `nodes=` (a dict with "xyz", "mtypes", "depths" as the model needs;
        types may be names, mapped in sorted order or the order of `types`).
    measured: the observed graph in any form linkgen_tools.stats takes.
    statistics: groups among STATISTICS (default DEFAULT_STATISTICS, those
        whose node data is there); "distance_profile" needs "xyz",
        "block_density" "mtypes" in the node data.
    seed1: the first seed of every control (None draws one); control k has
        seed2 = k. shares: the share count the controls are drawn with (None: default_shares(n),
        by the graph's size).
    workers: threads in all (default: the CPUs this process may use).
    progress: True shows a tqdm bar over the controls.
    bins: the distance bins of "distance_profile" (see stats.distance_profile).
    """
    if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 1:
        raise ValueError(f"count must be a positive integer, got {count!r}")
    count = int(count)
    fitted_model = _Model(model, params, nodes, n, types)
    workers = check_workers(workers)
    if shares is not None and (isinstance(shares, bool) or not isinstance(shares, (int, np.integer)) or shares < 1):
        raise ValueError(f"shares must be a positive integer, got {shares!r}")
    row, col, measured_n = stats.edge_arrays(measured, fitted_model.n)
    if measured_n is None:
        raise ValueError("n is needed: the measured graph does not say how many nodes it has, nor does the model")
    if fitted_model.n is None:
        fitted_model.n = measured_n
    elif measured_n != fitted_model.n:
        raise ValueError(f"the measured graph has {measured_n} nodes, the model {fitted_model.n}")
    shares = default_shares(fitted_model.n) if shares is None else int(shares)

    if statistics is None:
        wanted = [
            s
            for s in DEFAULT_STATISTICS
            if not (s == "distance_profile" and "xyz" not in fitted_model.nodes)
            and not (s == "block_density" and "mtypes" not in fitted_model.nodes)
        ]
    else:
        wanted = [statistics] if isinstance(statistics, str) else list(statistics)
        unknown = [s for s in wanted if s not in STATISTICS]
        if unknown:
            raise ValueError(f"unknown statistics {unknown}; choose among {list(STATISTICS)}")
        for group, needed in (("distance_profile", "xyz"), ("block_density", "mtypes")):
            if group in wanted and needed not in fitted_model.nodes:
                raise ValueError(f"{group} needs {needed!r} in the node data")
    measure = _Measure(
        set(wanted),
        fitted_model.n,
        fitted_model.nodes.get("xyz"),
        fitted_model.nodes.get("mtypes"),
        fitted_model.type_names,
        bins,
        workers,
    )
    measured_values, measured_histograms = measure((row, col), fitted_model.n, workers)

    seed1 = check_seed("seed1", seed1)
    seeds = [(seed1, k) for k in range(count)]
    graph_bytes = max(1, len(row)) * _BYTES_PER_EDGE
    jobs = max(1, min(count, workers, _MEMORY_BUDGET // graph_bytes))
    per_job = max(1, workers // jobs)

    def one(k):
        graph = fitted_model.draw(shares, seed1, k, per_job)
        return measure(graph, fitted_model.n, per_job)

    bar = None
    if progress:
        try:
            from tqdm.auto import tqdm
        except ImportError as error:
            raise ImportError('progress=True needs tqdm: pip install "linkgen[progress]"') from error
        bar = tqdm(total=count, desc=f"{fitted_model.name} controls", unit="graph")
    results = [None] * count
    try:
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            # At most `jobs` graphs are drawn or measured at any time.
            pending = {}
            next_k = 0
            while next_k < count or pending:
                while next_k < count and len(pending) < jobs:
                    pending[pool.submit(one, next_k)] = next_k
                    next_k += 1
                finished, _ = wait(pending, return_when=FIRST_COMPLETED)
                for done in finished:
                    results[pending.pop(done)] = done.result()
                    if bar is not None:
                        bar.update(1)
    finally:
        if bar is not None:
            bar.close()

    names = list(measured_values)
    values = {name: np.array([r[0].get(name, math.nan) for r in results]) for name in names}
    table = [_value_row(name, measured_values[name], values[name]) for name in names]
    control_histograms = {}
    for name in _DISTRIBUTIONS:
        if name not in measured_histograms:
            continue
        width = max(len(measured_histograms[name]), *(len(r[1][name]) for r in results))
        stacked = np.zeros((count, width), np.int64)
        for k, r in enumerate(results):
            stacked[k, : len(r[1][name])] = r[1][name]
        control_histograms[name] = stacked
        row_of_table, values[name] = _distribution_row(name, measured_histograms[name], stacked)
        table.append(row_of_table)
        measured_values[name] = row_of_table["measured"]
    return Controls(
        fitted_model,
        count,
        shares,
        seeds,
        measured_values,
        values,
        measured_histograms,
        control_histograms,
        table,
        measure.distance_bins,
    )


def _envelope(axes, histograms, measured, label):
    """Degree distributions as the share of nodes per degree: the controls' 5-95 % band and range, the
    measured graph's line."""
    shares = histograms / np.maximum(histograms.sum(axis=1, keepdims=True), 1)
    width = max(shares.shape[1], len(measured))
    padded = np.zeros((shares.shape[0], width))
    padded[:, : shares.shape[1]] = shares
    observed = np.zeros(width)
    observed[: len(measured)] = measured / max(1, measured.sum())
    degree = np.arange(width)
    axes.fill_between(
        degree,
        padded.min(axis=0),
        padded.max(axis=0),
        color="tab:blue",
        alpha=0.15,
        step="mid",
        label="controls, range",
    )
    axes.fill_between(
        degree,
        *np.percentile(padded, [5, 95], axis=0),
        color="tab:blue",
        alpha=0.35,
        step="mid",
        label="controls, 5-95 %",
    )
    axes.step(degree, observed, where="mid", color="black", lw=1.2, label="measured")
    axes.set_xlabel(label)
    axes.set_ylabel("share of nodes")


def _block_z(axes, figure, members):
    """The z of each type pair's density as a table on a scale centred on 0, the type names on its axes."""
    from .report import text_colour

    pairs = [r["statistic"][len("block_density[") : -1].split(" -> ") for r in members]
    types = list(dict.fromkeys(name for pair in pairs for name in pair))
    index = {name: k for k, name in enumerate(types)}
    table = np.full((len(types), len(types)), np.nan)
    for (source, target), row in zip(pairs, members):
        table[index[source], index[target]] = np.clip(np.nan_to_num(row["z"], nan=0.0, posinf=10, neginf=-10), -10, 10)
    top = max(3.0, float(np.nanmax(np.abs(table))) if np.isfinite(table).any() else 3.0)
    image = axes.imshow(np.ma.masked_invalid(table), cmap="RdBu_r", vmin=-top, vmax=top)
    figure.colorbar(image, ax=axes, label="z of measured (clipped at ±10)")
    if len(types) <= 16:
        axes.set_xticks(range(len(types)), types, rotation=45, ha="right", fontsize=7)
        axes.set_yticks(range(len(types)), types, fontsize=7)
    if len(types) <= 8:
        for (t, u), value in np.ndenumerate(table):
            if np.isfinite(value):
                colour = text_colour(image.cmap(image.norm(value))[:3])
                axes.text(u, t, f"{value:.1f}", ha="center", va="center", fontsize=6, color=colour)
    axes.set_xlabel("target type")
    axes.set_ylabel("source type")
    axes.set_title("density per type pair: z of measured (0 at the controls' mean)", fontsize=9)


def _plot(result, statistics=None, distance_unit=None):
    import matplotlib

    if matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
        matplotlib.use("Agg")
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    rows = {row["statistic"]: row for row in result.table}
    chosen = [row for row in result.table if row["kind"] == "value"]
    if statistics is not None:
        chosen = [rows[name] for name in statistics if name in rows and rows[name]["kind"] == "value"]
    groups = {}
    singles = []
    for row in chosen:
        prefix = row["statistic"].split("[")[0].split(".")[0]
        if prefix in ("triad_census", "motifs", "distance_profile", "block_density"):
            groups.setdefault(prefix, []).append(row)
        else:
            singles.append(row)
    columns = 4
    panels = len(result.control_histograms) + len(groups) + len(singles)
    lines = max(1, math.ceil(panels / columns))
    figure = Figure(figsize=(4.2 * columns, 3.3 * lines), layout="constrained")
    figure.suptitle(f"measured graph against {result.count} controls of {result.model} (n {result.n})")
    axes_list = [figure.add_subplot(lines, columns, k + 1) for k in range(panels)]
    axes_iter = iter(axes_list)
    for name, histograms in result.control_histograms.items():
        axes = next(axes_iter)
        _envelope(axes, histograms, result.histograms[name], name.replace("_", "-"))
        row = rows[name]
        axes.set_title(f"{name.replace('_', '-')} distribution\nKS {row['measured']:.3g}, p {row['p']:.3g}", fontsize=9)
        axes.legend(fontsize=7)
    for prefix, members in groups.items():
        axes = next(axes_iter)
        if prefix == "distance_profile":
            centres = [
                0.5 * (result.distance_bins[r["statistic"]][1] + result.distance_bins[r["statistic"]][2])
                for r in members
            ]
            samples = np.array([result.values[r["statistic"]] for r in members])
            axes.fill_between(
                centres, samples.min(axis=1), samples.max(axis=1), color="tab:blue", alpha=0.15, label="controls, range"
            )
            axes.fill_between(
                centres,
                *np.percentile(samples, [5, 95], axis=1),
                color="tab:blue",
                alpha=0.35,
                label="controls, 5-95 %",
            )
            measured = np.array([r["measured"] for r in members])
            axes.plot(centres, measured, "k.-", lw=1.2, label="measured")
            # Probabilities span decades over distance: a log scale set by the
            # measured values and the controls' means, not by the far bins' spread.
            shown = np.concatenate((measured, [r["mean"] for r in members]))
            shown = shown[np.isfinite(shown) & (shown > 0)]
            if len(shown):
                axes.set_yscale("log")
                axes.set_ylim(shown.min() / 3.0, min(1.0, shown.max() * 3.0))
            axes.set_xlabel(f"distance ({distance_unit})" if distance_unit else "distance")
            axes.set_ylabel("connection probability")
            axes.set_title("connection probability against distance", fontsize=9)
            axes.legend(fontsize=7)
            continue
        if prefix == "block_density":
            _block_z(axes, figure, members)
            continue
        labels = [r["statistic"][len(prefix) + 1 :].strip("[]") for r in members]
        z = np.array([r["z"] for r in members], dtype=float)
        shown = np.clip(np.nan_to_num(z, nan=0.0, posinf=10.0, neginf=-10.0), -10, 10)
        colours = ["tab:red" if r["p"] < 0.05 else "tab:gray" for r in members]
        axes.bar(range(len(members)), shown, color=colours)
        axes.axhline(0, color="black", lw=0.8)
        for level in (-2, 2):
            axes.axhline(level, color="black", lw=0.5, ls=":")
        axes.set_xticks(range(len(members)))
        axes.set_xticklabels(labels, rotation=90, fontsize=7)
        axes.set_ylabel("z (clipped at ±10)")
        axes.set_title(f"{prefix.replace('_', ' ')}: z of measured; red: p < 0.05", fontsize=9)
    for row in singles:
        axes = next(axes_iter)
        samples = result.values[row["statistic"]]
        axes.hist(samples, bins=min(30, max(5, len(samples) // 4)), color="tab:blue", alpha=0.6, label="controls")
        axes.axvline(row["measured"], color="black", lw=1.5, label="measured")
        axes.xaxis.set_major_locator(MaxNLocator(4))
        axes.set_ylabel("controls")
        axes.set_title(f"{row['statistic']}\nz {row['z']:.3g}, p {row['p']:.3g}", fontsize=9)
        axes.legend(fontsize=7)
    return figure
