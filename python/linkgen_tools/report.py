"""A one-page picture of a sampled graph: degrees, distance dependence, type-pair densities.

Edges are taken in chunks (one part file of a dataset at a time, say), so a
graph larger than memory can be reported on. The distance panel compares the
share of connected pairs in each distance bin with the model's mean
probability over the same pairs, when the model and its parameters are known
from the graph's metadata; to keep it O(m^2) it uses the pairs among a fixed
random subset of m nodes (all nodes when n <= m), which estimates the same
frequencies without bias.

Needs matplotlib (the extra `linkgen[plot]`).
"""

import math
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np

from . import catalog
from .io import outputs
from .io.fileio import PathLike, atomic_path
from .errors import InputError
from .extras import require

WIDTH, HEIGHT, DPI = 12.0, 9.0, 100
PAIR_SAMPLE = 2500
DISTANCE_BINS = 30
Z_95 = 1.959963984540054


def wilson_interval(successes: Any, trials: Any, z: float = Z_95) -> tuple[np.ndarray, np.ndarray]:
    """Two-sided binomial confidence interval (Wilson score) for each bin; NaN where trials is 0."""
    successes = np.asarray(successes, dtype=np.float64)
    trials = np.asarray(trials, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        share = successes / trials
        denominator = 1.0 + z * z / trials
        centre = (share + z * z / (2.0 * trials)) / denominator
        half = z * np.sqrt(share * (1.0 - share) / trials + z * z / (4.0 * trials * trials)) / denominator
    return np.clip(centre - half, 0.0, 1.0), np.clip(centre + half, 0.0, 1.0)


class GraphTally:
    """Counts gathered over the edge chunks of one graph."""

    def __init__(
        self,
        n: int,
        nodes: Mapping[str, Any],
        info: Mapping[str, Any] | None = None,
        pair_sample: int = PAIR_SAMPLE,
        bins: int = DISTANCE_BINS,
    ) -> None:
        self.n = int(n)
        self.nodes = nodes
        self.info = info
        self.edges = 0
        self.out_degree = np.zeros(self.n, dtype=np.int64)
        self.in_degree = np.zeros(self.n, dtype=np.int64)
        mtypes = nodes.get("mtypes")
        self.types = int(mtypes[: self.n].max()) + 1 if mtypes is not None and self.n else 0
        self.type_edges = np.zeros((self.types, self.types), dtype=np.int64)
        self.xyz = nodes.get("xyz")
        if self.xyz is not None and self.n > 1:
            self._prepare_distances(pair_sample, bins)

    def _prepare_distances(self, pair_sample, bins):
        rng = np.random.default_rng(0)
        m = min(self.n, pair_sample)
        self.subset = np.sort(rng.choice(self.n, size=m, replace=False)) if m < self.n else np.arange(self.n)
        self.local = np.full(self.n, -1, dtype=np.int64)
        self.local[self.subset] = np.arange(m)
        points = np.asarray(self.xyz[: self.n], dtype=np.float64)[self.subset]
        span = np.nanmax(points, axis=0) - np.nanmin(points, axis=0)
        reach = float(np.sqrt((span**2).sum())) or 1.0
        self.bin_edges = np.linspace(0.0, reach * (1 + 1e-9), bins + 1)
        self.pair_counts = np.zeros(bins, dtype=np.int64)
        self.model_sums = np.zeros(bins, dtype=np.float64)
        self.edge_counts = np.zeros(bins, dtype=np.int64)
        model, params = self._known_model()
        self.curve_model = model
        for start in range(0, m, 256):
            sources = np.arange(start, min(m, start + 256))
            source = np.repeat(sources, m)
            target = np.tile(np.arange(m), len(sources))
            keep = source != target
            source, target = self.subset[source[keep]], self.subset[target[keep]]
            which = self._bins(source, target)
            self.pair_counts += np.bincount(which, minlength=bins)[:bins]
            if self.curve_model is not None:
                try:
                    q = catalog.pair_probability(model, params, self.nodes, source, target)
                except (ValueError, IndexError, KeyError, TypeError):
                    # Parameters that do not fit these nodes: no model curve.
                    self.curve_model = None
                    continue
                self.model_sums += np.bincount(which, weights=q, minlength=bins)[:bins]

    def _known_model(self):
        info = self.info or {}
        model, params = info.get("model"), info.get("params")
        if model not in catalog.MODEL_PARAMETERS or not isinstance(params, dict):
            return None, None
        if any(name not in self.nodes for name in catalog.node_arrays(model)):
            return None, None
        return model, params

    def _bins(self, source, target):
        d = np.sqrt(((self.xyz[source] - self.xyz[target]) ** 2).sum(axis=1))
        which = np.searchsorted(self.bin_edges, d, side="right") - 1
        return np.clip(np.nan_to_num(which, nan=0).astype(np.int64), 0, len(self.bin_edges) - 2)

    def add(self, row: Any, col: Any) -> None:
        row = np.asarray(row, dtype=np.int64)
        col = np.asarray(col, dtype=np.int64)
        if len(row) and max(row.max(), col.max()) >= self.n:
            raise InputError(f"an edge names node {max(row.max(), col.max())}, but the nodes are 0 .. {self.n - 1}")
        self.edges += len(row)
        self.out_degree += np.bincount(row, minlength=self.n)
        self.in_degree += np.bincount(col, minlength=self.n)
        if self.types:
            mtypes = self.nodes["mtypes"].astype(np.int64)
            pair = mtypes[row] * self.types + mtypes[col]
            self.type_edges += np.bincount(pair, minlength=self.types**2).reshape(self.types, self.types)
        if self.xyz is not None and self.n > 1:
            both = (self.local[row] >= 0) & (self.local[col] >= 0)
            which = self._bins(row[both], col[both])
            self.edge_counts += np.bincount(which, minlength=len(self.edge_counts))[: len(self.edge_counts)]

    def type_pairs(self):
        sizes = np.bincount(self.nodes["mtypes"][: self.n], minlength=self.types).astype(np.int64)
        return np.outer(sizes, sizes) - np.diag(sizes)

    def summary(self) -> dict[str, Any]:
        pairs = self.n * (self.n - 1)
        return {
            "n": self.n,
            "edges": self.edges,
            "density": self.edges / pairs if pairs else 0.0,
            "mean_degree": self.edges / self.n if self.n else 0.0,
            "max_out_degree": int(self.out_degree.max()) if self.n else 0,
            "max_in_degree": int(self.in_degree.max()) if self.n else 0,
        }


def draw(
    tally: GraphTally,
    out: "PathLike | outputs.Claim",
    title: str | None = None,
    type_names: Sequence[str] | None = None,
    distance_unit: str | None = None,
) -> dict[str, Any]:
    """Write the report figure of a `GraphTally` as a PNG of WIDTH x HEIGHT inches at DPI.

    `type_names` labels the types (type t by entry t); `distance_unit` names the
    unit of the positions on the distance axis.
    """
    require("matplotlib", "plot")
    from matplotlib.figure import Figure

    figure = Figure(figsize=(WIDTH, HEIGHT), dpi=DPI, layout="constrained")
    axes = figure.subplots(2, 2)
    summary = tally.summary()
    model = (tally.info or {}).get("model", "graph")
    figure.suptitle(
        title or f"{model}: {summary['n']:,} nodes, {summary['edges']:,} edges, density {summary['density']:.4g}"
    )
    for ax, degrees, name in ((axes[0, 0], tally.out_degree, "out"), (axes[0, 1], tally.in_degree, "in")):
        top = int(degrees.max()) if len(degrees) else 0
        ax.hist(
            degrees,
            bins=np.arange(-0.5, top + 1.5, max(1, math.ceil((top + 1) / 60))),
            color="tab:blue" if name == "out" else "tab:orange",
        )
        ax.set_xlabel(f"{name}-degree")
        ax.set_ylabel("nodes")
        ax.set_title(f"{name}-degree (mean {summary['mean_degree']:.2f})")
    _draw_distance(axes[1, 0], tally, distance_unit)
    _draw_types(axes[1, 1], tally, figure, type_names)
    with atomic_path(out) as temporary:
        figure.savefig(temporary, format="png", dpi=DPI)
    return summary


def _draw_distance(ax, tally, unit=None):
    ax.set_title("connection probability against distance")
    if tally.xyz is None or tally.n < 2:
        ax.text(0.5, 0.5, "no node positions", ha="center", va="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    centres = 0.5 * (tally.bin_edges[1:] + tally.bin_edges[:-1])
    with np.errstate(invalid="ignore", divide="ignore"):
        share = tally.edge_counts / tally.pair_counts
    low, high = wilson_interval(tally.edge_counts, tally.pair_counts)
    # Probabilities span decades over distance, as in the fit plots: a log
    # scale, on which bins without an edge have no point (their band still shows).
    used = tally.pair_counts > 0
    seen = used & (share > 0)
    ax.fill_between(
        centres[used], np.maximum(low[used], 1e-300), high[used], color="tab:blue", alpha=0.25, label="95% interval"
    )
    ax.plot(centres[seen], share[seen], "o-", color="tab:blue", markersize=3, label="sampled")
    shown = [share[seen]]
    model = tally.curve_model
    if model is not None:
        mean = tally.model_sums[used] / tally.pair_counts[used]
        ax.plot(centres[used], mean, "-", color="black", label=f"{model} model")
        shown.append(mean[mean > 0])
    values = np.concatenate(shown)
    ax.set_yscale("log")
    if len(values):
        # The scale follows the estimates, not the wide bands of the few
        # pairs in the farthest bins.
        ax.set_ylim(values.min() / 3.0, min(1.0, values.max() * 3.0))
    m = len(tally.subset)
    ax.set_xlabel(
        f"distance ({unit or 'units of the positions'})" + ("" if m == tally.n else f"; pairs among {m:,} random nodes")
    )
    ax.set_ylabel("connected share of pairs")
    ax.legend()


def _draw_types(ax, tally, figure, names=None):
    ax.set_title("edge density by type pair (source row, target column)")
    if not tally.types:
        ax.text(
            0.5,
            0.5,
            "no node types (a model with mtype, or --columns mtype=NAME)",
            ha="center",
            va="center",
            transform=ax.transAxes,
        )
        ax.set_axis_off()
        return
    pairs = tally.type_pairs()
    with np.errstate(invalid="ignore", divide="ignore"):
        density = np.where(pairs > 0, tally.type_edges / np.maximum(pairs, 1), np.nan)
    heatmap(ax, figure, density, "edges / pairs", names)
    ax.set_xlabel("target type")
    ax.set_ylabel("source type")


def heatmap(ax: Any, figure: Any, values: np.ndarray, label: str, names: Sequence[str] | None = None) -> None:
    """A table of densities on a colour scale from 0, each cell's value written in a colour it can be read on.

    A scale from the smallest to the largest cell would show noise among equal
    densities as structure; from 0, equal densities look equal.
    """
    finite = values[np.isfinite(values)]
    top = float(finite.max()) if len(finite) and finite.max() > 0 else 1.0
    # Values below 0 (a decay rate that rises with distance) widen the scale down.
    bottom = min(0.0, float(finite.min())) if len(finite) else 0.0
    image = ax.imshow(values, cmap="viridis", origin="upper", vmin=bottom, vmax=top)
    figure.colorbar(image, ax=ax, label=label)
    rows, cols = values.shape
    if rows <= 16 and cols <= 16:
        ax.set_xticks(np.arange(cols))
        ax.set_yticks(np.arange(rows))
        if names is not None:
            ax.set_xticklabels([str(name) for name in names][:cols], rotation=45, ha="right")
            ax.set_yticklabels([str(name) for name in names][:rows])
    if rows <= 8 and cols <= 8:
        for (t, s), value in np.ndenumerate(values):
            if np.isfinite(value):
                colour = text_colour(image.cmap(image.norm(value))[:3])
                ax.text(s, t, f"{value:.2g}", ha="center", va="center", color=colour, fontsize=7)


def text_colour(rgb: Any) -> str:
    """Black or white, whichever has the higher contrast ratio to a cell of colour `rgb`."""
    channels = np.asarray(rgb, dtype=np.float64)
    linear = np.where(channels <= 0.04045, channels / 12.92, ((channels + 0.055) / 1.055) ** 2.4)
    cell = float(linear @ [0.2126, 0.7152, 0.0722])
    on_black = (cell + 0.05) / 0.05
    on_white = 1.05 / (cell + 0.05)
    return "black" if on_black >= on_white else "white"


def report(
    chunks: Iterable[tuple[Any, Any]],
    n: int,
    nodes: Mapping[str, Any],
    out: "PathLike | outputs.Claim",
    info: Mapping[str, Any] | None = None,
    title: str | None = None,
    type_names: Sequence[str] | None = None,
    distance_unit: str | None = None,
) -> dict[str, Any]:
    """Tally the edge chunks [(row, col), ...] of a graph on `n` nodes and draw the report."""
    tally = GraphTally(n, nodes, info)
    for row, col in chunks:
        tally.add(row, col)
    return draw(tally, out, title, type_names=type_names, distance_unit=distance_unit)
