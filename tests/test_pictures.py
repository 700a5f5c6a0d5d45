"""What the pictures show: colour scales that do not invent structure, text that
can be read, axes that say their unit and follow the estimates."""

import numpy as np
import pytest

pytest.importorskip("matplotlib")
from matplotlib.colors import to_rgb  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import linkgen_tools  # noqa: E402
from linkgen_tools import report  # noqa: E402


def luminance(colour):
    channels = np.asarray(to_rgb(colour))
    linear = np.where(channels <= 0.04045, channels / 12.92, ((channels + 0.055) / 1.055) ** 2.4)
    return float(linear @ [0.2126, 0.7152, 0.0722])


def contrast(one, other):
    light, dark = sorted((luminance(one), luminance(other)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


@pytest.mark.parametrize(
    "values",
    [
        0.019 + 0.0018 * np.random.default_rng(1).random((8, 8)),  # ER: equal densities and noise
        np.linspace(0.0, 1.0, 64).reshape(8, 8),  # every shade of the scale
        np.where(np.eye(4, dtype=bool), np.nan, 0.3),  # empty cells
    ],
    ids=["noise", "full-range", "with-empty-cells"],
)
def test_heatmap_scale_starts_at_zero_and_every_value_can_be_read(values):
    figure = Figure()
    ax = figure.subplots()
    report.heatmap(ax, figure, values, "edges / pairs")
    image = ax.images[0]
    assert image.norm.vmin == 0.0 and image.norm.vmax == pytest.approx(np.nanmax(values))
    texts = ax.texts
    assert len(texts) == np.isfinite(values).sum()
    for text in texts:
        column, row = text.get_position()
        cell = image.cmap(image.norm(values[int(row), int(column)]))
        assert contrast(text.get_color(), cell[:3]) >= 4.5, text.get_text()


def test_heatmap_names_the_types():
    figure = Figure()
    ax = figure.subplots()
    report.heatmap(ax, figure, np.full((2, 2), 0.1), "edges / pairs", names=["exc", "inh"])
    assert [label.get_text() for label in ax.get_xticklabels()] == ["exc", "inh"]
    assert [label.get_text() for label in ax.get_yticklabels()] == ["exc", "inh"]


def test_distance_panel_names_its_unit_and_its_scale_follows_the_estimates():
    n = 1500
    xyz = np.random.default_rng(3).uniform(0, 300, (n, 3))
    edges = linkgen_tools.DD2(n, 0.5, 0.02, xyz, 4, 1, 2)
    info = {"model": "DD2", "params": {"a": 0.5, "b": 0.02}}
    tally = report.GraphTally(n, {"xyz": xyz}, info)
    tally.add(edges.row, edges.col)
    figure = Figure()
    ax = figure.subplots()
    report._draw_distance(ax, tally, "µm")
    assert "µm" in ax.get_xlabel()
    assert ax.get_yscale() == "log"
    with np.errstate(invalid="ignore", divide="ignore"):
        share = tally.edge_counts / tally.pair_counts
        model = tally.model_sums / tally.pair_counts
    estimates = np.concatenate((share[share > 0], model[model > 0]))
    low, high = ax.get_ylim()
    # The farthest bins hold few pairs and wide bands; the scale is the estimates'.
    assert high <= 3.0 * estimates.max() * 1.0001
    assert low >= estimates.min() / 3.0 / 1.0001
