"""Figures of a fit: connection probability against distance, and tables.

Each figure is titled with the model, the fit's label and the graph. Each
distance panel shows the observed fraction of connected pairs per distance
bin with its binomial (Clopper-Pearson) confidence band, the fitted model's
connection probability, and the entry's shape check: its statistic and
p-value in a corner, and where the entry fails the check (at the fit's
family level, `fit.shape.SHAPE_LEVEL`) the distance bins where the rule
misses shaded. On a log axis a bin without an edge is a hollow triangle at
its upper bound (see `report.interval_band`). Typed models get one panel
per source type or type pair, on one range with one legend for the figure,
and their fitted tables as heatmaps whose colour shows only what the data
determine: a cell whose interval spans more than a decade is faded and
hatched, and the colour scale ends at the largest cell that is not.
"""

import numpy as np

from .. import catalog
from ..adjust import p_text
from ..extras import require
from .likelihood import acceptance
from .shape import MISS_Z

# A cell of a fitted table is read by its colour only where its interval spans at most this factor.
DECADE = 10.0
# Room in inches around the tables of a typed fit: for the type names on the left, the rotated names
# below, the colourbar with its labels on the right, and the title above.
_TABLE_LEFT, _TABLE_BELOW, _TABLE_ABOVE = 1.05, 1.0, 0.35
_COLOURBAR, _COLOURBAR_GAP, _COLOURBAR_LABELS = 0.15, 0.1, 0.95


def _figure(width, height, constrained=True):
    Figure = require("matplotlib.figure", "plot").Figure
    # A layout engine over dozens of panels takes half a minute to draw; the
    # grid of type pairs is laid out by its own spacing instead.
    return Figure(figsize=(width, height), layout="constrained" if constrained else None)


def _band(edges, pairs, level):
    beta = require("scipy.stats", "fit").beta
    alpha = 1.0 - level
    with np.errstate(invalid="ignore", divide="ignore"):
        low = np.where(edges > 0, beta.ppf(alpha / 2, edges, pairs - edges + 1), 0.0)
        high = np.where(edges < pairs, beta.ppf(1 - alpha / 2, edges + 1, pairs - edges), 1.0)
    return low, high


def _coarse(width, pairs, edges, bins):
    used = np.flatnonzero(pairs)
    if len(used) == 0:
        return np.zeros(0), np.zeros(0), np.zeros(0)
    last = used[-1] + 1
    group = max(1, -(-last // bins))
    cut = -(-last // group) * group
    p = np.zeros(cut)
    e = np.zeros(cut)
    p[:last], e[:last] = pairs[:last], edges[:last]
    p = p.reshape(-1, group).sum(axis=1)
    e = e.reshape(-1, group).sum(axis=1)
    centre = (np.arange(len(p)) + 0.5) * group * width
    keep = p > 0
    return centre[keep], p[keep], e[keep]


def distance_panel(
    ax,
    width,
    pairs,
    edges,
    amplitude,
    decay,
    title,
    bins=40,
    level=0.95,
    log=True,
    unit=None,
    curve_label=None,
    shape=None,
    misses=False,
):
    """One panel: observed fraction with its band, and the fitted curve; with the entry's `shape` check,
    its statistic and p-value in a corner, and where the entry fails the check (`misses`) the distance
    bins where the rule misses shaded.

    Returns the estimates shown (the observed fractions above 0 and the
    fitted curve over the observed distances), from which the y-range is
    set: the bands of the farthest bins, with few pairs, would stretch it.
    The curve is labelled `curve_label`, by default with its a and b.
    """
    from .. import report

    d, p, e = _coarse(width, pairs, edges, bins)
    shown = np.zeros(0)
    if len(d):
        low, high = _band(e, p, level)
        report.interval_band(ax, d, e, low, high, f"{level:.0%} binomial band", log)
        seen = e > 0 if log else np.ones(len(e), bool)
        ax.plot(d[seen], (e / p)[seen], "o", color="tab:blue", markersize=3, label="observed")
        grid = np.linspace(0.0, d[-1] + 0.5 * (d[1] - d[0] if len(d) > 1 else width), 200)
        with np.errstate(over="ignore", under="ignore", invalid="ignore"):
            q = np.exp(grid * -decay) * amplitude
        curve, _ = acceptance(np.where(np.isnan(q), 0.0, q))
        ax.plot(grid, curve, color="tab:red", label=curve_label or f"fit a={amplitude:.3g}, b={decay:.3g}")
        shown = np.concatenate(((e / p)[e > 0], curve[curve > 0]))
        if log:
            ax.set_yscale("log")
        _set_range([ax], shown, log)
    else:
        ax.text(0.5, 0.5, "no pairs", ha="center", va="center", transform=ax.transAxes, fontsize=9)
        ax.set_yticks([])
    if shape is not None:
        ax.text(
            0.02,
            0.02,
            _shape_text(shape, misses),
            transform=ax.transAxes,
            fontsize=6,
            color="tab:red" if misses else "black",
            ha="left",
            va="bottom",
        )
    if shape is not None and misses:
        for k in shape.misses():
            more = shape.observed[k] > shape.expected[k]
            ax.axvspan(
                shape.lower[k],
                shape.upper[k],
                color="tab:orange" if more else "tab:purple",
                alpha=0.18,
                linewidth=0,
                label=f"{'more' if more else 'fewer'} edges than fitted (|z| > {MISS_Z:g})",
            )
    ax.set_title(title, fontsize=9)
    ax.set_xlabel(f"distance ({unit})" if unit else "distance", fontsize=8)
    ax.set_ylabel("connection probability", fontsize=8)
    ax.tick_params(labelsize=7)
    return shown


def _shape_text(shape, misses):
    """The shape check in a few words, for a corner of its panel."""
    if shape.untested:
        return "shape not tested"
    text = f"shape X² {shape.statistic:.3g} on {shape.bins} bins, p {p_text(shape.p)}"
    return text + (f"\nmisses in {len(shape.misses())} bins (shaded)" if misses else "")


def _set_range(axes, estimates, log):
    """One y-range for `axes`, from the estimates they show."""
    estimates = np.asarray(estimates, np.float64)
    estimates = estimates[np.isfinite(estimates) & (estimates > 0)]
    if not len(estimates):
        return
    if log:
        low, high = max(estimates.min() / 3.0, 2.0**-25), min(1.0, estimates.max() * 3.0)
    else:
        low, high = 0.0, min(1.0, estimates.max() * 1.15)
    if high <= low:
        high = low * 3.0
    for ax in axes:
        ax.set_ylim(low, high)


def _shared_panels(figure, panels, log, top):
    """Panels of one figure on one y-range (those with pairs), with one legend for all of them
    at `top` (a fraction of the figure's height), under the title."""
    axes = [ax for ax, shown in panels if len(shown)]
    _set_range(axes, np.concatenate([shown for _, shown in panels]) if panels else [], log)
    handles = {}
    for ax, _ in panels:
        for handle, label in zip(*ax.get_legend_handles_labels()):
            handles.setdefault(label, handle)
    if handles:
        figure.legend(
            list(handles.values()),
            list(handles),
            loc="upper center",
            bbox_to_anchor=(0.5, top),
            ncol=len(handles),
            fontsize=8,
            frameon=False,
        )


def _legend(ax, **options):
    """The legend with each label once (the shaded bins of one kind share one)."""
    handles, labels = ax.get_legend_handles_labels()
    unique = dict(zip(labels, handles))
    ax.legend(list(unique.values()), list(unique), **options)


def title(result, graph=None):
    """The title of a fit's figures: the model, the fit's label and the graph."""
    label = f" '{result.label}'" if result.label else ""
    on = f" to {graph}" if graph else ""
    return f"{result.model} fit{label}{on}: {result.n_edges:,} edges among {result.n_nodes:,} nodes"


def uncertain(low, high):
    """Where an interval spans more than a decade, crosses 0 or is unknown."""
    low, high = np.asarray(low, np.float64), np.asarray(high, np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        small, large = np.minimum(np.abs(low), np.abs(high)), np.maximum(np.abs(low), np.abs(high))
        decided = np.isfinite(low) & np.isfinite(high) & (np.sign(low) == np.sign(high)) & (small > 0)
        return ~(decided & (large <= DECADE * small))


def heatmap(figure, ax, table, title, names=None, label=None, interval=None, cax=None):
    """A fitted table on a scale from 0 (see `report.heatmap`), with the type names.

    With `interval` (the (lower, upper) tables), a cell whose interval spans
    more than a decade is faded and hatched, and the scale ends at the
    largest cell that is not, so that the least certain cell cannot lead it.
    """
    from .. import report

    table = np.asarray(table, np.float64)
    label = label or title
    faded, top = None, None
    if interval is not None:
        faded = uncertain(*interval) & np.isfinite(table)
        certain = table[~faded & np.isfinite(table)]
        if faded.any():
            label += f"\nhatched: 95% interval wider than ×{DECADE:g}"
            if len(certain) and certain.max() > 0:
                top = float(certain.max())
    report.heatmap(ax, figure, table, label, names, top=top, faded=faded, cax=cax)
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("target type", fontsize=8)
    ax.set_ylabel("source type", fontsize=8)
    ax.tick_params(labelsize=7)


def plot_fit(result, bins=40, level=0.95, log=True, distance_unit=None, graph=None):
    """A matplotlib Figure showing `result`; `distance_unit` names the unit of the positions,
    `graph` the graph in the title (a file name, say).

    What it shows follows from the model's row in `catalog.REGISTRY`: the
    estimates with their intervals, or a table of them by type pair, for a
    model without distance; for a distance model a panel per entry (per rule,
    per source type with the amplitudes beside, or per type pair with the
    tables of a and b below).
    """
    model = catalog.REGISTRY[result.model]
    heading = title(result, graph)
    if not model.by_distance:
        if model.table is None:
            return _estimates(result, level, heading)
        return _probability_table(result, level, heading)
    options = {"bins": bins, "level": level, "log": log, "unit": distance_unit, "failed": set(result.check().failed)}
    if model.table is None:
        return _rule_panels(result, model, options, heading)
    if model.table.by_type_pair:
        return _type_pair_panels(result, options, distance_unit, heading)
    return _source_type_panels(result, options, heading)


def _estimates(result, level, heading):
    """The estimates, each with its interval."""
    figure = _figure(5, 3.4)
    figure.suptitle(heading, fontsize=9)
    ax = figure.add_subplot()
    low, high = result.interval(level)
    positions = np.arange(len(result.estimate))
    ax.errorbar(positions, result.estimate, yerr=[result.estimate - low, high - result.estimate], fmt="o", capsize=4)
    ax.set_xticks(positions, list(result.names))
    shown = ", ".join(f"{name} = {value:.4g}" for name, value in zip(result.names, result.estimate))
    ax.set_title(f"{shown} ({level:.0%} interval)", fontsize=9)
    return figure


def _probability_table(result, level, heading):
    """The fitted probabilities by type pair."""
    count = result.estimate.shape[0]
    figure = _figure(max(5.5, 0.5 * count + 3.5), max(4.5, 0.45 * count + 2.5))
    figure.suptitle(heading, fontsize=9)
    heatmap(
        figure,
        figure.add_subplot(),
        result.estimate,
        "fitted connection probability",
        names=_names(result),
        label="probability",
        interval=result.interval(level),
    )
    return figure


def _panel(ax, result, entry, title, options, curve_label=None):
    a, b = entry.rule
    misses = result.entry_name(entry.key) in options["failed"]
    shown = {key: value for key, value in options.items() if key != "failed"}
    return distance_panel(
        ax,
        result.bin_width,
        entry.pairs,
        entry.edges,
        a,
        b,
        title,
        curve_label=curve_label,
        shape=entry.shape,
        misses=misses,
        **shown,
    )


def _rule_panels(result, model, options, heading):
    """One panel per rule of the model, in a row; one rule's panel is named for the model alone."""
    count = len(result.entries)
    figure = _figure(max(5.5, 4.0 * count), 4.2)
    figure.suptitle(heading, fontsize=9)
    panels = []
    for k, entry in enumerate(result.entries):
        ax = figure.add_subplot(1, count, k + 1)
        name = model.name if count == 1 else result.entry_name(entry.key)
        panels.append((ax, _panel(ax, result, entry, name, options)))
    if count == 1:
        _legend(panels[0][0], fontsize=7)
    else:
        _set_range([ax for ax, shown in panels if len(shown)], np.concatenate([s for _, s in panels]), options["log"])
        for ax, shown in panels:
            if len(shown):
                ax.legend(fontsize=6)
    return figure


def _source_type_panels(result, options, heading):
    """A panel per source type, and the fitted amplitude of each beside them."""
    table = result.estimate
    count = table.shape[0]
    cols = min(4, count + 1)
    rows = -(-(count + 1) // cols)
    figure = _figure(3.2 * cols, 2.8 * rows + 0.6)
    figure.suptitle(heading, fontsize=9)
    panels = []
    for t, entry in enumerate(result.entries):
        ax = figure.add_subplot(rows, cols, t + 1)
        panels.append((ax, _panel(ax, result, entry, result.entry_name(entry.key), options, "fitted")))
    _set_range([ax for ax, shown in panels if len(shown)], np.concatenate([s for _, s in panels]), options["log"])
    panels[0][0].legend(fontsize=6)
    ax = figure.add_subplot(rows, cols, count + 1)
    low, high = result.interval(options["level"])
    amplitude = table[:, 0]
    ax.errorbar(np.arange(count), amplitude, yerr=[amplitude - low[:, 0], high[:, 0] - amplitude], fmt="o", capsize=3)
    ax.set_xticks(range(count), [result.type_name(t) for t in range(count)], rotation=45, ha="right", fontsize=7)
    ax.set_title(f"fitted amplitude a, {options['level']:.0%} interval", fontsize=9)
    return figure


def _type_pair_panels(result, options, distance_unit, heading):
    """A grid of panels, one per type pair, under one title and one legend, with the fitted tables
    of a and b below, each with its colourbar, all placed in inches so that no label is cut."""
    table = result.estimate
    count = table.shape[0]
    names = _names(result)
    width = max(9.0, 2.4 * count + 1.2)
    table_side = max(2.0, 0.42 * count + 0.4)
    table_row = table_side + _TABLE_BELOW + _TABLE_ABOVE
    header, grid_height = 1.05, 2.05 * count
    height = header + grid_height + table_row + 0.2
    figure = _figure(width, height, constrained=False)
    figure.suptitle(heading, fontsize=11, y=1 - 0.12 / height, va="top")
    grid = figure.add_gridspec(
        count,
        count,
        left=0.75 / width,
        right=1 - 0.4 / width,
        bottom=(table_row + 0.45) / height,
        top=1 - header / height,
        hspace=0.55,
        wspace=0.25,
    )
    panels = []
    for entry in result.entries:
        t, s = entry.key
        ax = figure.add_subplot(grid[t, s])
        panels.append((ax, _panel(ax, result, entry, result.entry_name(entry.key), options, "fitted")))
    _shared_panels(figure, panels, options["log"], top=1 - 0.45 / height)
    from matplotlib.ticker import NullLocator

    # On one y-range, the first column's scale serves its row; minor ticks
    # on dozens of log axes would take most of the drawing time.
    for k, (ax, _) in enumerate(panels):
        ax.yaxis.set_minor_locator(NullLocator())
        if k % count:
            ax.tick_params(labelleft=False)
            ax.set_ylabel("")
        if k < count * (count - 1):
            ax.set_xlabel("")
    low, high = result.interval(options["level"])
    half = width / 2
    tables = (
        (0, "fitted amplitude a", "a"),
        (1, "fitted decay rate b", f"b (per {distance_unit})" if distance_unit else "b"),
    )
    for k, (index, name, label) in enumerate(tables):
        left = k * half + _TABLE_LEFT
        side = min(table_side, half - _TABLE_LEFT - _COLOURBAR_GAP - _COLOURBAR - _COLOURBAR_LABELS)
        ax = figure.add_axes([left / width, (_TABLE_BELOW + 0.1) / height, side / width, side / height])
        cax = figure.add_axes(
            [(left + side + _COLOURBAR_GAP) / width, (_TABLE_BELOW + 0.1) / height, _COLOURBAR / width, side / height]
        )
        heatmap(figure, ax, table[..., index], name, names, label, (low[..., index], high[..., index]), cax)
    return figure


def _names(result):
    return result.type_names if result.type_names is not None else [str(t) for t in range(result.estimate.shape[0])]
