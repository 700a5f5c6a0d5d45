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
from .extras import progress_bar, require
from .validation import node_index_error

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
        self.curve_model, self.curve_note = None, None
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
        model, params, self.curve_note = self._known_model()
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
                    self.curve_model = None
                    self.curve_note = "no model curve: the recorded parameters do not fit these nodes"
                    continue
                self.model_sums += np.bincount(which, weights=q, minlength=bins)[:bins]

    def _known_model(self):
        """(model, params, None) of the graph's record, or (None, None, why there is no model curve)."""
        info = self.info or {}
        model, params = info.get("model"), info.get("params")
        if model not in catalog.MODEL_PARAMETERS:
            return None, None, None
        if not isinstance(params, dict):
            return None, None, "no model curve: the nodes are not those the graph was sampled on"
        missing = [name for name in catalog.node_arrays(model) if name not in self.nodes]
        if missing:
            roles = [role for name in missing for role in catalog.NODE_ARRAYS[name][0]]
            return None, None, f"no {model} curve: it needs the nodes' {', '.join(roles)} (--columns)"
        return model, params, None

    def _bins(self, source, target):
        d = np.sqrt(((self.xyz[source] - self.xyz[target]) ** 2).sum(axis=1))
        which = np.searchsorted(self.bin_edges, d, side="right") - 1
        return np.clip(np.nan_to_num(which, nan=0).astype(np.int64), 0, len(self.bin_edges) - 2)

    def add(self, row: Any, col: Any) -> None:
        row = np.asarray(row, dtype=np.int64)
        col = np.asarray(col, dtype=np.int64)
        if len(row) and (min(row.min(), col.min()) < 0 or max(row.max(), col.max()) >= self.n):
            raise InputError(node_index_error(row, col, self.n))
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
    Figure = require("matplotlib.figure", "plot").Figure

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
    # Probabilities span decades over distance, as in the fit plots: a log scale.
    used = tally.pair_counts > 0
    seen = used & (share > 0)
    interval_band(ax, centres[used], tally.edge_counts[used], low[used], high[used], "95% interval", log=True)
    ax.plot(centres[seen], share[seen], "o-", color="tab:blue", markersize=3, label="graph")
    shown = [share[seen]]
    model = tally.curve_model
    if model is not None:
        mean = tally.model_sums[used] / tally.pair_counts[used]
        ax.plot(centres[used], mean, "-", color="black", label=f"{model} model")
        shown.append(mean[mean > 0])
    elif tally.curve_note:
        ax.text(0.98, 0.02, tally.curve_note, ha="right", va="bottom", fontsize=7, transform=ax.transAxes)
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


def interval_band(ax: Any, x: Any, edges: Any, low: Any, high: Any, label: str, log: bool) -> None:
    """The confidence interval of each distance bin as a band over the bins with edges.

    On a log axis a bin without an edge has no point and an interval from 0,
    which no log axis shows: the band leaves it out instead of plunging to
    the bottom of the axis, and a tick on the axis marks it, named in the
    legend. A bin with edges between two without is a bar of its own.
    """
    x, low, high = (np.asarray(values, np.float64) for values in (x, low, high))
    seen = np.asarray(edges) > 0 if log else np.ones(len(x), bool)
    ax.fill_between(x, low, high, where=seen, color="tab:blue", alpha=0.25, linewidth=0, label=label)
    alone = seen & ~np.r_[False, seen[:-1]] & ~np.r_[seen[1:], False]
    if alone.any():
        ax.vlines(x[alone], low[alone], high[alone], color="tab:blue", alpha=0.4, linewidth=3)
    if log and (~seen).any():
        ax.plot(
            x[~seen],
            np.full((~seen).sum(), 0.03),
            "|",
            color="0.35",
            markersize=6,
            linestyle="none",
            transform=ax.get_xaxis_transform(),
            label="bin without an edge",
        )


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
    heatmap(ax, figure, density, "edges / pairs", names, log=None)
    ax.set_xlabel("target type")
    ax.set_ylabel("source type")


# Densities whose largest is this many times the smallest above 0 are drawn on a log scale: on a linear
# scale, all those under a fiftieth of the largest would take nearly one colour.
LOG_SPAN = 50.0
# How much of the colour an uncertain cell keeps: the rest is white.
FADED = 0.35


def heatmap(
    ax: Any,
    figure: Any,
    values: np.ndarray,
    label: str,
    names: Sequence[str] | None = None,
    *,
    log: bool | None = False,
    top: float | None = None,
    faded: np.ndarray | None = None,
    cax: Any = None,
) -> Any:
    """A table of values on a colour scale, each cell's value written in a colour it can be read on.

    The linear scale runs from 0 (or the lowest value below it) to the
    largest value or `top`: a scale from the smallest to the largest cell
    would show noise among equal values as structure; from 0, equal values
    look equal. With `log` (None: where the values above 0 span LOG_SPAN or
    more), the scale is logarithmic from the smallest value above 0, and
    cells of 0 are white with their 0 written. Values above `top` take the
    top colour. Cells where `faded` is true are faded and hatched (an
    estimate too uncertain to be read by its colour). The colourbar goes
    into `cax` where given. Returns the image.
    """
    from matplotlib.colors import LogNorm, Normalize
    from matplotlib.patches import Rectangle

    finite = values[np.isfinite(values)]
    positive = finite[finite > 0]
    if log is None:
        log = len(positive) > 0 and positive.max() >= LOG_SPAN * positive.min()
    highest = float(finite.max()) if len(finite) and finite.max() > 0 else 1.0
    if top is not None and np.isfinite(top) and top > 0:
        highest = float(top)
    if log and len(positive):
        norm: Normalize = LogNorm(
            vmin=float(positive.min()), vmax=max(highest, float(positive.min()) * 1.0001), clip=True
        )
        shown = np.where(values > 0, values, np.nan)
    else:
        # Values below 0 (a decay rate that rises with distance) widen the scale down.
        lowest = min(0.0, float(finite.min())) if len(finite) else 0.0
        norm = Normalize(vmin=lowest, vmax=highest, clip=True)
        shown = values
    colours = require("matplotlib", "plot").colormaps["viridis"].with_extremes(bad="white")
    image = ax.imshow(shown, cmap=colours, norm=norm, origin="upper")
    colourbar = figure.colorbar(image, ax=None if cax is not None else ax, cax=cax, label=label)
    colourbar.ax.tick_params(labelsize=7)
    rows, cols = values.shape
    if rows <= 16 and cols <= 16:
        ax.set_xticks(np.arange(cols))
        ax.set_yticks(np.arange(rows))
        if names is not None:
            ax.set_xticklabels([str(name) for name in names][:cols], rotation=45, ha="right")
            ax.set_yticklabels([str(name) for name in names][:rows])
    faded = np.zeros(values.shape, bool) if faded is None else np.asarray(faded, bool)
    for (t, s), fade in np.ndenumerate(faded):
        if fade and np.isfinite(values[t, s]):
            ax.add_patch(
                Rectangle(
                    (s - 0.5, t - 0.5), 1, 1, facecolor=(1, 1, 1, 1 - FADED), edgecolor="0.55", hatch="////", lw=0
                )
            )
    if rows <= 8 and cols <= 8:
        for (t, s), value in np.ndenumerate(values):
            if np.isfinite(value):
                cell = np.asarray(image.cmap(image.norm(value))[:3])
                if faded[t, s]:
                    cell = FADED * cell + (1 - FADED)
                ax.text(s, t, f"{value:.2g}", ha="center", va="center", color=text_colour(cell), fontsize=7)
    return image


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
    progress: bool = False,
) -> dict[str, Any]:
    """Tally the edge chunks [(row, col), ...] of a graph on `n` nodes and draw the report.

    `progress` shows a bar over the chunks (the part files of a dataset whose
    `info` lists them) and the drawing.
    """
    parts = len((info or {}).get("files") or ()) or None
    bar = progress_bar(parts + 1 if parts else 1, "part", "report") if progress else None
    try:
        tally = GraphTally(n, nodes, info)
        for row, col in chunks:
            tally.add(row, col)
            if bar is not None and parts:
                bar.update(1)
        if bar is not None:
            bar.set_description("drawing the report")
        return draw(tally, out, title, type_names=type_names, distance_unit=distance_unit)
    finally:
        if bar is not None:
            bar.close()
