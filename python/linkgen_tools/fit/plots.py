"""Figures of a fit: connection probability against distance, and tables.

Each distance panel shows the observed fraction of connected pairs per
distance bin with its binomial (Clopper-Pearson) confidence band, the
fitted model's connection probability, and the entry's shape check: its
statistic and p-value in a corner, and where the entry fails the check (at
the fit's family level, `fit.shape.SHAPE_LEVEL`) the distance bins where
the rule misses shaded. Typed models get one panel per source
type or type pair, and their fitted tables as heatmaps.
"""

import numpy as np

from .. import catalog
from ..adjust import p_text
from .likelihood import acceptance
from .shape import MISS_Z


def _figure(width, height, constrained=True):
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'linkgen[plot]'") from None
    # A layout engine over dozens of panels takes half a minute to draw; the
    # grid of type pairs is laid out by its own spacing instead.
    return Figure(figsize=(width, height), layout="constrained" if constrained else None)


def _band(edges, pairs, level):
    from scipy.stats import beta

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
    ax, width, pairs, edges, amplitude, decay, title, bins=40, level=0.95, log=True, unit=None, shape=None, misses=False
):
    """One panel: observed fraction with its band, and the fitted curve; with the entry's `shape` check,
    its statistic and p-value in a corner, and where the entry fails the check (`misses`) the distance
    bins where the rule misses shaded.

    Returns the estimates shown (the observed fractions above 0 and the
    fitted curve over the observed distances), from which the y-range is
    set: the bands of the farthest bins, with few pairs, would stretch it.
    """
    d, p, e = _coarse(width, pairs, edges, bins)
    shown = np.zeros(0)
    if len(d):
        low, high = _band(e, p, level)
        ax.fill_between(
            d,
            np.maximum(low, 2.0**-40) if log else low,
            high,
            color="tab:blue",
            alpha=0.25,
            linewidth=0,
            label=f"{level:.0%} binomial band",
        )
        ax.plot(d, e / p, "o", color="tab:blue", markersize=3, label="observed")
        grid = np.linspace(0.0, d[-1] + 0.5 * (d[1] - d[0] if len(d) > 1 else width), 200)
        with np.errstate(over="ignore", under="ignore", invalid="ignore"):
            q = np.exp(grid * -decay) * amplitude
        curve, _ = acceptance(np.where(np.isnan(q), 0.0, q))
        ax.plot(grid, curve, color="tab:red", label=f"fit a={amplitude:.3g}, b={decay:.3g}")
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


def _shared_panels(figure, panels, log):
    """Panels of one figure on one y-range (those with pairs), the legend on the first."""
    axes = [ax for ax, shown in panels if len(shown)]
    _set_range(axes, np.concatenate([shown for _, shown in panels]) if panels else [], log)
    if axes:
        _legend(axes[0], fontsize=6, loc="upper right")


def _legend(ax, **options):
    """The legend with each label once (the shaded bins of one kind share one)."""
    handles, labels = ax.get_legend_handles_labels()
    unique = dict(zip(labels, handles))
    ax.legend(list(unique.values()), list(unique), **options)


def heatmap(figure, ax, table, title, names=None, label=None):
    """A fitted table on a scale from 0 (see `report.heatmap`), with the type names."""
    from .. import report

    report.heatmap(ax, figure, np.asarray(table, np.float64), label or title, names)
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("target type", fontsize=8)
    ax.set_ylabel("source type", fontsize=8)


def plot_fit(result, bins=40, level=0.95, log=True, distance_unit=None):
    """A matplotlib Figure showing `result`; `distance_unit` names the unit of the positions.

    What it shows follows from the model's row in `catalog.REGISTRY`: the
    estimates with their intervals, or a table of them by type pair, for a
    model without distance; for a distance model a panel per entry (per rule,
    per source type with the amplitudes beside, or per type pair with the
    tables of a and b below).
    """
    model = catalog.REGISTRY[result.model]
    if not model.by_distance:
        return _estimates(result, model, level) if model.table is None else _probability_table(result, model)
    options = {"bins": bins, "level": level, "log": log, "unit": distance_unit, "failed": set(result.check().failed)}
    if model.table is None:
        return _rule_panels(result, model, options)
    if model.table.by_type_pair:
        return _type_pair_panels(result, options, distance_unit)
    return _source_type_panels(result, options)


def _estimates(result, model, level):
    """The estimates, each with its interval."""
    figure = _figure(4, 3)
    ax = figure.add_subplot()
    low, high = result.interval(level)
    positions = np.arange(len(result.estimate))
    ax.errorbar(positions, result.estimate, yerr=[result.estimate - low, high - result.estimate], fmt="o", capsize=4)
    ax.set_xticks(positions, list(result.names))
    shown = ", ".join(f"{name} = {value:.4g}" for name, value in zip(result.names, result.estimate))
    ax.set_title(f"{model.name}: {shown} ({level:.0%} interval)", fontsize=9)
    return figure


def _probability_table(result, model):
    """The fitted probabilities by type pair."""
    figure = _figure(5, 4)
    heatmap(
        figure,
        figure.add_subplot(),
        result.estimate,
        f"{model.name}: fitted connection probability",
        names=_names(result),
        label="probability",
    )
    return figure


def _panel(ax, result, entry, title, options):
    a, b = entry.rule
    misses = result.entry_name(entry.key) in options["failed"]
    shown = {key: value for key, value in options.items() if key != "failed"}
    return distance_panel(
        ax, result.bin_width, entry.pairs, entry.edges, a, b, title, shape=entry.shape, misses=misses, **shown
    )


def _rule_panels(result, model, options):
    """One panel per rule of the model, in a row; one rule's panel is named for the model alone."""
    count = len(result.entries)
    figure = _figure(max(5.0, 4.0 * count), 3.6)
    panels = []
    for k, entry in enumerate(result.entries):
        ax = figure.add_subplot(1, count, k + 1)
        title = model.name if count == 1 else f"{model.name}: {result.entry_name(entry.key)}"
        panels.append((ax, _panel(ax, result, entry, title, options)))
    if count == 1:
        _legend(panels[0][0], fontsize=7)
    else:
        _shared_panels(figure, panels, options["log"])
    return figure


def _source_type_panels(result, options):
    """A panel per source type, and the fitted amplitude of each beside them."""
    table = result.estimate
    count = table.shape[0]
    cols = min(4, count + 1)
    rows = -(-(count + 1) // cols)
    figure = _figure(3.2 * cols, 2.8 * rows)
    panels = []
    for t, entry in enumerate(result.entries):
        ax = figure.add_subplot(rows, cols, t + 1)
        panels.append((ax, _panel(ax, result, entry, result.entry_name(entry.key), options)))
    _shared_panels(figure, panels, options["log"])
    ax = figure.add_subplot(rows, cols, count + 1)
    ax.errorbar(np.arange(count), table[:, 0], yerr=result.stderr[:, 0], fmt="o", capsize=3)
    ax.set_xticks(range(count), [result.type_name(t) for t in range(count)], rotation=45, ha="right", fontsize=7)
    ax.set_title("fitted amplitude a per source type", fontsize=9)
    return figure


def _type_pair_panels(result, options, distance_unit):
    """A grid of panels, one per type pair, with the fitted tables of a and b below."""
    table = result.estimate
    count = table.shape[0]
    # The last row, the two tables, is as tall as a third of the panels.
    width, height = 2.6 * count + 1, 2.3 * count * 4 / 3 + 1.5
    figure = _figure(width, height, constrained=False)
    grid = figure.add_gridspec(
        count + 1,
        count,
        left=0.7 / width,
        right=1 - 0.2 / width,
        bottom=1.3 / height,
        top=1 - 0.35 / height,
        hspace=0.55,
        wspace=0.3,
        height_ratios=[1] * count + [max(1.0, count / 3)],
    )
    panels = []
    for entry in result.entries:
        t, s = entry.key
        ax = figure.add_subplot(grid[t, s])
        panels.append((ax, _panel(ax, result, entry, result.entry_name(entry.key), options)))
    _shared_panels(figure, panels, options["log"])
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
    half = max(1, count // 2)
    heatmap(
        figure,
        figure.add_subplot(grid[count, :half]),
        table[..., 0],
        "fitted amplitude a",
        names=_names(result),
        label="a",
    )
    heatmap(
        figure,
        figure.add_subplot(grid[count, half:] if count > 1 else grid[count, :]),
        table[..., 1],
        "fitted decay rate b",
        names=_names(result),
        label=f"b (per {distance_unit})" if distance_unit else "b",
    )
    return figure


def _names(result):
    return result.type_names if result.type_names is not None else [str(t) for t in range(result.estimate.shape[0])]
