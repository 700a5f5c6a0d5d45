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


# --- fit pictures ------------------------------------------------------------

FIT_N = 900
FIT_NAMES = ("exc", "inh")


@pytest.fixture(scope="module")
def typed_fit():
    """DD2_block fitted to its own graph on two named types."""
    import warnings

    from linkgen_tools import fit

    rng = np.random.default_rng(5)
    xyz = rng.uniform(0, 400, (FIT_N, 3))
    codes = (rng.random(FIT_N) < 0.3).astype(np.uint8)
    table = [[[0.4, 0.01], [0.2, 0.008]], [[0.6, 0.015], [0.3, 0.01]]]
    graph = linkgen_tools.DD2_block(FIT_N, table, codes, xyz, 4, 1, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fit.dd2_block(graph, np.asarray(FIT_NAMES)[codes], xyz, n=FIT_N, label="two types")


def distance_axes(figure):
    return [ax for ax in figure.axes if ax.get_ylabel() == "connection probability" or ax.get_title().count("→")]


def test_fit_panels_name_the_types_and_the_unit_and_share_one_range_with_a_legend(typed_fit):
    figure = typed_fit.plot(distance_unit="µm", graph="measured.csv")
    panels = distance_axes(figure)
    assert len(panels) == 4
    assert {ax.get_title() for ax in panels} == {f"{s} → {t}" for s in FIT_NAMES for t in FIT_NAMES}
    assert all("µm" in ax.get_xlabel() for ax in panels if ax.get_xlabel())
    assert len({ax.get_ylim() for ax in panels}) == 1
    # One figure: a title naming the model, the label and the graph, and one legend for every panel.
    heading = figure.get_suptitle()
    assert "DD2_block" in heading and "'two types'" in heading and "measured.csv" in heading
    assert all(ax.get_legend() is None for ax in panels)
    (legend,) = figure.legends
    labels = [text.get_text() for text in legend.get_texts()]
    assert "observed" in labels and "fitted" in labels
    heatmaps = [ax for ax in figure.axes if ax.images]
    assert len(heatmaps) == 2
    for ax in heatmaps:
        assert [label.get_text() for label in ax.get_xticklabels()] == list(FIT_NAMES)


@pytest.mark.parametrize("log", [True, False])
def test_fit_panel_scale_follows_the_estimates_not_the_far_bands(typed_fit, log):
    figure = typed_fit.plot(log=log)
    low, high = distance_axes(figure)[0].get_ylim()
    estimates = []
    for ax in distance_axes(figure):
        for line in ax.get_lines():
            values = np.asarray(line.get_ydata(), dtype=float)
            estimates.append(values[values > 0])
    estimates = np.concatenate(estimates)
    if log:
        assert high <= min(1.0, 3.0 * estimates.max()) * 1.0001
        assert low >= estimates.min() / 3.0 / 1.0001
    else:
        assert low == 0.0 and high <= 1.15 * estimates.max() * 1.0001
    if log:
        return
    # The bands of the farthest bins reach beyond that.
    bands = [
        path.vertices[:, 1]
        for ax in distance_axes(figure)
        for collection in ax.collections
        for path in collection.get_paths()
    ]
    assert min(band.min() for band in bands) < low or max(band.max() for band in bands) > high


def test_fit_heatmaps_start_at_zero_and_their_text_can_be_read(typed_fit):
    figure = typed_fit.plot()
    for ax in (ax for ax in figure.axes if ax.images):
        image = ax.images[0]
        assert image.norm.vmin == 0.0
        table = np.asarray(image.get_array())
        assert len(ax.texts) == table.size
        for text in ax.texts:
            column, row = text.get_position()
            cell = image.cmap(image.norm(table[int(row), int(column)]))
            assert contrast(text.get_color(), cell[:3]) >= 4.5, text.get_text()


def test_a_rising_rate_widens_the_heatmap_scale_below_zero():
    figure = Figure()
    ax = figure.subplots()
    report.heatmap(ax, figure, np.array([[0.01, -0.002], [0.005, 0.0]]), "b")
    assert ax.images[0].norm.vmin == -0.002 and ax.images[0].norm.vmax == 0.01


def test_sbm_fit_heatmap_names_its_types_and_starts_at_zero():
    from linkgen_tools import fit

    codes = np.arange(300) % 3
    graph = linkgen_tools.SBM(300, [[0.02, 0.021, 0.019]] * 3, codes.astype(np.uint8), 2, 1, 2)
    figure = fit.sbm(graph, np.asarray(["a", "b", "c"])[codes], n=300).plot()
    ax = next(ax for ax in figure.axes if ax.images)
    assert ax.images[0].norm.vmin == 0.0
    assert [label.get_text() for label in ax.get_yticklabels()] == ["a", "b", "c"]


def test_controls_picture_shows_type_pairs_as_a_table_and_distance_on_a_log_scale():
    from linkgen_tools import demo
    from linkgen_tools.controls import controls

    n = 600
    nodes = demo.population(n)
    names = np.asarray(demo.type_names())[nodes["mtypes"]]
    measured = linkgen_tools.DD2(n, 0.4, 0.01, nodes["xyz"], 2, 1, 2)
    result = controls(
        "DD2", measured, 5, seed1=3, params={"a": 0.4, "b": 0.01}, nodes={"xyz": nodes["xyz"], "mtypes": names}
    )
    figure = result.plot(distance_unit="µm")
    (table,) = [ax for ax in figure.axes if ax.images]
    norm = table.images[0].norm
    assert norm.vmin == -norm.vmax  # centred on the controls' mean
    assert [label.get_text() for label in table.get_yticklabels()] == demo.type_names()
    (distance,) = [ax for ax in figure.axes if "distance" in ax.get_xlabel()]
    assert distance.get_yscale() == "log" and "µm" in distance.get_xlabel()


def test_bins_without_an_edge_are_marked_not_drawn_as_bands_to_the_bottom_of_a_log_axis():
    from linkgen_tools.fit import plots

    # Few pairs far out: bins alternate between one edge and none.
    pairs = np.array([4000, 3000, 2000, 500, 400, 300, 200, 100], float)
    edges = np.array([800, 300, 100, 5, 0, 1, 0, 0], float)
    figure = Figure()
    ax = figure.subplots()
    plots.distance_panel(ax, 10.0, pairs, edges, 0.3, 0.01, "test", bins=8, log=True)
    figure.canvas.draw()
    low, _ = ax.get_ylim()
    centres = (np.arange(8) + 0.5) * 10.0
    band = ax.collections[0]
    for path in band.get_paths():
        xs, ys = path.vertices[:, 0], path.vertices[:, 1]
        # No band over a bin without an edge, and none that falls below the axis to reach it.
        assert not np.any(np.isin(np.round(xs, 6), np.round(centres[edges == 0], 6)))
        assert ys.min() > 0
    (marks,) = [line for line in ax.get_lines() if line.get_label() == "bin without an edge"]
    assert np.allclose(sorted(marks.get_xdata()), centres[edges == 0])
    assert "bin without an edge" in ax.get_legend_handles_labels()[1]
    # The bin with one edge between two without is still shown, as a bar of its own.
    assert any(np.allclose(segment[:, 0], centres[5]) for c in ax.collections[1:] for segment in c.get_segments())
    assert low > 0


def test_a_table_cell_whose_interval_spans_decades_is_hatched_and_does_not_lead_the_scale():
    from linkgen_tools.fit import plots

    table = np.array([[0.4, 0.2], [1.17, 0.3]])
    low = np.array([[0.38, 0.18], [0.013, 0.28]])
    high = np.array([[0.42, 0.22], [103.0, 0.32]])
    figure = Figure()
    ax = figure.subplots()
    plots.heatmap(figure, ax, table, "a", ["exc", "inh"], "a", (low, high))
    image = ax.images[0]
    assert image.norm.vmin == 0.0 and image.norm.vmax == pytest.approx(0.4)
    hatched = [patch for patch in ax.patches if patch.get_hatch()]
    assert [patch.get_xy() for patch in hatched] == [(-0.5, 0.5)]
    # Its value is still written, in a colour that reads on the faded cell.
    (text,) = [t for t in ax.texts if t.get_text() == "1.2"]
    cell = np.asarray(image.cmap(image.norm(1.17))[:3]) * report.FADED + (1 - report.FADED)
    assert contrast(text.get_color(), cell) >= 4.5
    assert "hatched" in figure.axes[-1].get_ylabel()


def test_densities_that_span_decades_are_coloured_on_a_log_scale():
    values = np.array([[0.12, 0.004], [0.0003, 0.0]])
    figure = Figure()
    ax = figure.subplots()
    report.heatmap(ax, figure, values, "edges / pairs", log=None)
    norm = ax.images[0].norm
    assert type(norm).__name__ == "LogNorm" and norm.vmin == pytest.approx(0.0003)
    # Distinct colours for the small densities, and a 0 that says so on white.
    colours = {tuple(ax.images[0].cmap(norm(v))) for v in (0.004, 0.0003)}
    assert len(colours) == 2
    assert "0" in [t.get_text() for t in ax.texts]
    # Densities within two decades keep the linear scale from 0.
    figure = Figure()
    ax = figure.subplots()
    report.heatmap(ax, figure, np.array([[0.12, 0.004], [0.05, 0.02]]), "edges / pairs", log=None)
    assert ax.images[0].norm.vmin == 0.0


def test_no_label_of_a_typed_fit_leaves_the_figure(typed_fit):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = typed_fit.plot(distance_unit="µm")
    renderer = FigureCanvasAgg(figure).get_renderer()
    figure.draw(renderer)
    frame = figure.bbox
    for text in figure.findobj(lambda artist: hasattr(artist, "get_window_extent") and hasattr(artist, "get_text")):
        if text.get_text() and text.get_visible():
            box = text.get_window_extent(renderer)
            assert frame.x0 - 1 <= box.x0 and box.x1 <= frame.x1 + 1, text.get_text()
            assert frame.y0 - 1 <= box.y0 and box.y1 <= frame.y1 + 1, text.get_text()
