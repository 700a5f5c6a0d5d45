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
import os
import tempfile
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from . import catalog
from ._fileio import PathLike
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
        self, n: int, nodes: Mapping[str, Any], info: Mapping[str, Any] | None = None,
        pair_sample: int = PAIR_SAMPLE, bins: int = DISTANCE_BINS,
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
            raise InputError(f"an edge names node {max(row.max(), col.max())}, but there are {self.n} nodes")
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


def draw(tally: GraphTally, out: PathLike, title: str | None = None) -> dict[str, Any]:
    """Write the report figure of a `GraphTally` as a PNG of WIDTH x HEIGHT inches at DPI."""
    require("matplotlib", "plot")
    from matplotlib.figure import Figure

    figure = Figure(figsize=(WIDTH, HEIGHT), dpi=DPI, layout="constrained")
    axes = figure.subplots(2, 2)
    summary = tally.summary()
    model = (tally.info or {}).get("model", "graph")
    figure.suptitle(title or f"{model}: {summary['n']:,} nodes, {summary['edges']:,} edges, "
                    f"density {summary['density']:.4g}")
    for ax, degrees, name in ((axes[0, 0], tally.out_degree, "out"), (axes[0, 1], tally.in_degree, "in")):
        top = int(degrees.max()) if len(degrees) else 0
        ax.hist(degrees, bins=np.arange(-0.5, top + 1.5, max(1, math.ceil((top + 1) / 60))),
                color="tab:blue" if name == "out" else "tab:orange")
        ax.set_xlabel(f"{name}-degree")
        ax.set_ylabel("nodes")
        ax.set_title(f"{name}-degree (mean {summary['mean_degree']:.2f})")
    _draw_distance(axes[1, 0], tally)
    _draw_types(axes[1, 1], tally, figure)
    path = Path(out)
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".partial", dir=path.parent or ".")
    os.close(handle)
    try:
        figure.savefig(temporary, format="png", dpi=DPI)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return summary


def _draw_distance(ax, tally):
    ax.set_title("connection probability against distance")
    if tally.xyz is None or tally.n < 2:
        ax.text(0.5, 0.5, "no node positions", ha="center", va="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    centres = 0.5 * (tally.bin_edges[1:] + tally.bin_edges[:-1])
    used = tally.pair_counts > 0
    with np.errstate(invalid="ignore", divide="ignore"):
        share = tally.edge_counts / tally.pair_counts
    low, high = wilson_interval(tally.edge_counts, tally.pair_counts)
    ax.fill_between(centres[used], low[used], high[used], color="tab:blue", alpha=0.25, label="95% interval")
    ax.plot(centres[used], share[used], "o-", color="tab:blue", markersize=3, label="sampled")
    model = tally.curve_model
    if model is not None:
        ax.plot(centres[used], tally.model_sums[used] / tally.pair_counts[used], "-", color="black",
                label=f"{model} model")
    m = len(tally.subset)
    ax.set_xlabel("distance" + ("" if m == tally.n else f" (pairs among {m:,} random nodes)"))
    ax.set_ylabel("connected share of pairs")
    ax.set_ylim(bottom=0)
    ax.legend()


def _draw_types(ax, tally, figure):
    ax.set_title("edge density by type pair (source row, target column)")
    if not tally.types:
        ax.text(0.5, 0.5, "no node types", ha="center", va="center", transform=ax.transAxes)
        ax.set_axis_off()
        return
    pairs = tally.type_pairs()
    with np.errstate(invalid="ignore", divide="ignore"):
        density = np.where(pairs > 0, tally.type_edges / np.maximum(pairs, 1), np.nan)
    image = ax.imshow(density, cmap="viridis", origin="upper")
    figure.colorbar(image, ax=ax, label="edges / pairs")
    ax.set_xlabel("target type")
    ax.set_ylabel("source type")
    ticks = np.arange(tally.types)
    if tally.types <= 16:
        ax.set_xticks(ticks)
        ax.set_yticks(ticks)
    if tally.types <= 8:
        top = np.nanmax(density) if np.isfinite(density).any() else 0
        for (t, s), value in np.ndenumerate(density):
            if np.isfinite(value):
                ax.text(s, t, f"{value:.2g}", ha="center", va="center",
                        color="white" if value < 0.6 * top else "black", fontsize=7)


def report(
    chunks: Iterable[tuple[Any, Any]], n: int, nodes: Mapping[str, Any], out: PathLike,
    info: Mapping[str, Any] | None = None, title: str | None = None,
) -> dict[str, Any]:
    """Tally the edge chunks [(row, col), ...] of a graph on `n` nodes and draw the report."""
    tally = GraphTally(n, nodes, info)
    for row, col in chunks:
        tally.add(row, col)
    return draw(tally, out, title)
