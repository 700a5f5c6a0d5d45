"""Figures of a fit: connection probability against distance, and tables.

Each distance panel shows the observed fraction of connected pairs per
distance bin with its binomial (Clopper-Pearson) confidence band, and the
fitted model's connection probability. Typed models get one panel per source
type or type pair, and their fitted tables as heatmaps.
"""

import numpy as np

from .likelihood import acceptance


def _figure(width, height):
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'linkgen[plot]'") from None
    return Figure(figsize=(width, height), layout="constrained")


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


def distance_panel(ax, width, pairs, edges, amplitude, decay, title, bins=40, level=0.95, log=True):
    """One panel: observed fraction with its band, and the fitted curve."""
    d, p, e = _coarse(width, pairs, edges, bins)
    if len(d):
        low, high = _band(e, p, level)
        ax.fill_between(d, low, high, color="tab:blue", alpha=0.25, linewidth=0,
                        label=f"{level:.0%} binomial band")
        ax.plot(d, e / p, "o", color="tab:blue", markersize=3, label="observed")
        grid = np.linspace(0.0, d[-1] + 0.5 * (d[1] - d[0] if len(d) > 1 else width), 200)
        with np.errstate(over="ignore", under="ignore", invalid="ignore"):
            q = np.exp(grid * -decay) * amplitude
        curve, _ = acceptance(np.where(np.isnan(q), 0.0, q))
        ax.plot(grid, curve, color="tab:red", label=f"fit a={amplitude:.3g}, b={decay:.3g}")
        if log and np.any(e > 0):
            ax.set_yscale("log")
            floor = np.min((e / p)[e > 0])
            ax.set_ylim(bottom=max(floor / 3.0, 2.0 ** -25))
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("distance", fontsize=8)
    ax.set_ylabel("connection probability", fontsize=8)
    ax.tick_params(labelsize=7)


def heatmap(figure, ax, table, title, fmt="{:.3g}", names=None):
    image = ax.imshow(np.ma.masked_invalid(table), cmap="viridis")
    figure.colorbar(image, ax=ax, shrink=0.8)
    if table.shape[0] <= 12 and table.shape[1] <= 12:
        for (t, s), value in np.ndenumerate(table):
            if np.isfinite(value):
                ax.text(s, t, fmt.format(value), ha="center", va="center", fontsize=7, color="w")
    labels = [str(v) for v in names] if names is not None else None
    ax.set_xticks(range(table.shape[1]), labels)
    ax.set_yticks(range(table.shape[0]), labels)
    ax.set_title(title, fontsize=9)
    ax.set_xlabel("target type", fontsize=8)
    ax.set_ylabel("source type", fontsize=8)


def plot_fit(result, bins=40, level=0.95, log=True):
    """A matplotlib Figure showing `result`."""
    model = result.model
    if model == "ER":
        figure = _figure(4, 3)
        ax = figure.add_subplot()
        low, high = result.interval(level)
        ax.errorbar([0], result.estimate, yerr=[result.estimate - low, high - result.estimate],
                    fmt="o", capsize=4)
        ax.set_xticks([0], ["p"])
        ax.set_title(f"ER: p = {result.estimate[0]:.4g} ({level:.0%} interval)", fontsize=9)
        return figure
    if model == "SBM":
        figure = _figure(5, 4)
        heatmap(figure, figure.add_subplot(), result.estimate, "SBM: fitted connection probability",
                names=result.type_names)
        return figure
    options = {"bins": bins, "level": level, "log": log}
    w = result.bin_width
    if model == "DD2":
        figure = _figure(5, 3.6)
        pairs, edges = result.histograms["single"]
        distance_panel(figure.add_subplot(), w, pairs, edges, *result.estimate, "DD2", **options)
        figure.axes[0].legend(fontsize=7)
        return figure
    if model == "DD3":
        figure = _figure(12, 3.6)
        a1, b1, a2, b2 = result.estimate
        rules = {"smaller": (a1, b1), "larger": (a2, b2), "equal": (0.5 * a1 * a2, b1 + b2)}
        for k, (name, (a, b)) in enumerate(rules.items()):
            pairs, edges = result.histograms[name]
            distance_panel(figure.add_subplot(1, 3, k + 1), w, pairs, edges, a, b,
                           f"DD3: {result.entry_name(name)}", **options)
        figure.axes[0].legend(fontsize=7)
        return figure
    table = result.estimate
    if table.ndim == 2:  # (a, b) per source type
        count = table.shape[0]
        cols = min(4, count + 1)
        rows = -(-(count + 1) // cols)
        figure = _figure(3.2 * cols, 2.8 * rows)
        for t in range(count):
            pairs, edges = result.histograms[(t,)]
            distance_panel(figure.add_subplot(rows, cols, t + 1), w, pairs, edges, *table[t],
                           result.entry_name((t,)), **options)
        ax = figure.add_subplot(rows, cols, count + 1)
        ax.errorbar(np.arange(count), table[:, 0], yerr=result.stderr[:, 0], fmt="o", capsize=3)
        ax.set_xticks(range(count), [result.type_name(t) for t in range(count)])
        ax.set_title("fitted amplitude a per source type", fontsize=9)
        return figure
    count = table.shape[0]
    figure = _figure(2.6 * count + 1, 2.3 * count + 3)
    grid = figure.add_gridspec(count + 1, count)
    for t in range(count):
        for s in range(count):
            pairs, edges = result.histograms[(t, s)]
            distance_panel(figure.add_subplot(grid[t, s]), w, pairs, edges, *table[t, s],
                           result.entry_name((t, s)), **options)
    half = max(1, count // 2)
    heatmap(figure, figure.add_subplot(grid[count, :half]), table[..., 0], "fitted amplitude a",
            names=result.type_names)
    heatmap(figure, figure.add_subplot(grid[count, half:] if count > 1 else grid[count, :]),
            table[..., 1], "fitted decay rate b", names=result.type_names)
    return figure
