"""The study's tables: the same statistics for every model, the record, the files, the figures, the
adjustment across a table, and one table of a graph against every model."""

import csv
import json
import math
import warnings

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import catalog, fit, seeding, stats
from linkgen_tools.controls import compare, compare_graphs, controls
from linkgen_tools.fingerprints import fingerprint

pytestmark = pytest.mark.no_leak_check
pytest.importorskip("scipy")

N = 300
TYPES = np.array(["bas", "chc", "pyr"])


@pytest.fixture(scope="module")
def population():
    rng = np.random.default_rng(8)
    xyz = rng.uniform(0, 100, (N, 3))
    codes = rng.integers(0, 3, N).astype(np.uint8)
    return {"xyz": xyz, "depths": np.floor(xyz[:, 2] / 25), "mtypes": codes, "names": TYPES[codes]}


@pytest.fixture(scope="module")
def measured(population):
    table = np.array([[[0.6, 0.05], [0.2, 0.02], [0.3, 0.03]]] * 3)
    return linkgen_tools.DD2_block(N, table, population["mtypes"], population["xyz"], 4, 31, 32)


@pytest.fixture(scope="module")
def every_model(population, measured):
    """The controls of a fit of every model to the measured graph, with the same node data for the statistics."""
    data = {"xyz": population["xyz"], "depths": population["depths"], "mtypes": population["names"]}
    results = []
    for model in catalog.MODELS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # the models that miss the graph say so
            fitted = getattr(fit, model.lower())(
                measured, *(data[name] for name in catalog.node_arrays(model)), n=N, label=model
            )
        nodes = {"xyz": population["xyz"], "mtypes": population["names"]}
        results.append(controls(fitted, measured, 99, seed1=5, nodes=nodes, workers=4))
    return results


def test_every_model_gets_the_same_statistics_from_the_node_data(every_model):
    names = [[row["statistic"] for row in result.rows] for result in every_model]
    assert all(found == names[0] for found in names)
    assert "distance_profile[0, 8.59971)" in names[0] and "block_density[pyr -> chc]" in names[0]
    # The same measured values whatever the model (the KS distances are from each model's own controls).
    first = [row["measured"] for row in every_model[0].table]
    for result in every_model[1:]:
        assert [row["measured"] for row in result.table] == pytest.approx(first, nan_ok=True)


def test_one_table_holds_every_model(every_model, tmp_path):
    table = compare(*every_model)
    assert table.columns == list(catalog.MODELS)
    assert table.statistics == [row["statistic"] for row in every_model[0].rows]
    for result in every_model:
        for row in result.rows:
            cell = table.cell(row["statistic"], result.label)
            assert cell["effect"] == pytest.approx(row["effect"], nan_ok=True)
            assert cell["significant"] == row["significant"]
    # The models without distance miss the distance profile; the generating one misses nothing.
    assert len(table.flagged("ER")) > 20 and table.flagged("DD2_block") == []
    text = str(table)
    assert text.splitlines()[0].split() == ["statistic", *catalog.MODELS]
    assert "*" in text and "Benjamini-Hochberg at 0.05" in text
    table.write(tmp_path / "models.md")
    table.write(tmp_path / "models.csv")
    assert "| statistic | ER | SBM |" in (tmp_path / "models.md").read_text()
    with (tmp_path / "models.csv").open() as handle:
        lines = list(csv.DictReader(handle))
    assert len(lines) == len(table.statistics) and float(lines[0]["ER effect"]) == table.cell("edges", "ER")["effect"]
    pytest.importorskip("matplotlib")
    figure = table.plot(tmp_path / "models.png")
    (axes, _) = figure.axes
    shown = axes.images[0].get_array()
    effects = np.array([[table.cell(s, c)["effect"] for c in table.columns] for s in table.statistics])
    assert np.allclose(np.ma.filled(shown, np.nan), effects, equal_nan=True)
    assert len(axes.patches) == sum(len(table.flagged(c)) for c in table.columns)


def test_the_table_comes_from_the_records_as_from_the_results(every_model, tmp_path):
    paths = []
    for result in every_model[:2]:
        paths.append(tmp_path / f"{result.model}.json")
        result.write(paths[-1])
    from_files = compare(*paths, value="z")
    from_results = compare(*every_model[:2], value="z")
    assert str(from_files) == str(from_results)


def test_records_of_other_graphs_do_not_mix(every_model, population):
    other = linkgen_tools.DD2(N, 0.5, 0.05, population["xyz"], 4, 1, 2)
    elsewhere = controls("DD2", other, 5, seed1=1, params=(0.5, 0.05), nodes={"xyz": population["xyz"]})
    with pytest.raises(ValueError, match="different measured graphs"):
        compare(every_model[0], elsewhere)


def test_the_record_says_how_the_table_was_made(every_model, measured, population):
    result = every_model[2]
    document = json.loads(json.dumps(result.to_json(), allow_nan=False))
    assert document["model"] == "DD2" and document["label"] == "DD2" and document["method"] == "scan"
    assert document["count"] == 99 and len(document["seeds"]) == 99 and document["shares"] == result.shares
    assert document["groups"] == [
        "edges",
        "reciprocal_pairs",
        "degrees",
        "triad_census",
        "clustering",
        "distance_profile",
        "block_density",
    ]
    assert np.allclose(document["bins"], stats.PairDistances(population["xyz"], N, 20, 1).edges)
    assert document["types"] == list(TYPES) and document["adjust"] == "bh" and document["alpha"] == 0.05
    assert document["p_floor"] == {"value": 2 / 100, "distribution": 1 / 100}
    assert {"python", "linkgen", "numpy"} <= set(document["versions"])
    assert len(document["statistics"]) == len(result.rows)
    # The fingerprint of the edges does not depend on their order.
    order = np.random.default_rng(1).permutation(len(measured))
    shuffled = (measured.row[order], measured.col[order])
    again = fingerprint(shuffled, {"xyz": population["xyz"], "mtypes": population["mtypes"]}, N)
    assert document["fingerprints"] == json.loads(json.dumps(again))
    assert set(document["fingerprints"]["nodes"]) == {"xyz", "mtypes"}
    assert document["fingerprints"]["edges"]["edges"] == len(measured)


def test_the_table_files_hold_the_rows(every_model, tmp_path):
    result = every_model[-1]
    for suffix in (".json", ".csv", ".md", ".tex"):
        result.write(tmp_path / f"table{suffix}")
    with (tmp_path / "table.csv").open() as handle:
        lines = list(csv.DictReader(handle))
    assert [line["statistic"] for line in lines] == [row["statistic"] for row in result.rows]
    for line, row in zip(lines, result.rows):
        for column in ("measured", "mean", "effect", "p", "p_bh"):
            assert (float(line[column]) if line[column] else math.nan) == pytest.approx(row[column], nan_ok=True)
        assert line["table"] == ("statistics" if row["kind"] == "value" else "degree distributions (KS distance)")
    markdown = (tmp_path / "table.md").read_text()
    assert "### statistics" in markdown and "### degree distributions (KS distance)" in markdown
    assert markdown.count("\n| ") == len(result.rows) + 2
    tex = (tmp_path / "table.tex").read_text()
    assert r"triad\_census.300" in tex and tex.count(r"\begin{tabular}") == 2
    with pytest.raises(ValueError, match="write a .json, .csv, .md, .tex file"):
        result.write(tmp_path / "table.txt")


def test_skip_controls_say_so_and_redraw(population):
    graph = linkgen_tools.DD2(N, 0.5, 0.05, population["xyz"], 4, 1, 2)
    nodes = {"xyz": population["xyz"]}
    skip = controls("DD2", graph, 4, seed1=3, params=(0.5, 0.05), nodes=nodes, method="skip", statistics="edges")
    scan = controls("DD2", graph, 4, seed1=3, params=(0.5, 0.05), nodes=nodes, statistics="edges")
    assert skip.method == "skip" and skip.to_json()["method"] == "skip" and "method skip" in str(skip)
    again = linkgen_tools.DD2(N, 0.5, 0.05, population["xyz"], skip.shares, *skip.seeds[2], method="skip")
    drawn = skip.draw(2)
    assert drawn.method == "skip" and np.array_equal(drawn.row, again.row) and np.array_equal(drawn.col, again.col)
    assert skip.values["edges"][2] == len(again)
    assert not np.array_equal(skip.values["edges"], scan.values["edges"])
    with pytest.raises(ValueError, match="method must be"):
        controls("DD2", graph, 2, params=(0.5, 0.05), nodes=nodes, method="jump")


def test_few_controls_say_that_no_adjusted_p_can_reach_the_level(population, measured):
    result = controls("ER", measured, 9, seed1=1, params=(0.01,), nodes={"xyz": population["xyz"]})
    assert result.p_floor == 0.2 and not result.reachable and result.controls_needed == 39
    assert result.significant == []
    assert "draw at least 39" in str(result)
    assert "no Benjamini-Hochberg-adjusted p can reach 0.05 with 9 controls" in result.colour_rule()
    holm = controls("ER", measured, 9, seed1=1, params=(0.01,), adjust="holm", statistics="edges")
    assert holm.controls_needed == 39 and holm.adjust == "holm"
    for bad, message in (({"adjust": "fdr"}, "adjust must be"), ({"alpha": 0.0}, "alpha must be")):
        with pytest.raises(ValueError, match=message):
            controls("ER", measured, 3, params=(0.01,), **bad)


def test_z_is_undefined_where_the_controls_do_not_vary(population):
    # Far apart pairs never connect under a steep decay: the distant triads and bins stay empty.
    graph = linkgen_tools.DD2(N, 0.9, 0.3, population["xyz"], 4, 1, 2)
    extra = (np.concatenate([graph.row, [0, 1, 2]]), np.concatenate([graph.col, [1, 2, 0]]))
    keys = np.unique(extra[0].astype(np.int64) * N + extra[1])
    result = controls(
        "DD2", (keys // N, keys % N), 19, seed1=2, params=(0.9, 0.3), nodes={"xyz": population["xyz"]}, n=N
    )
    undefined = [row for row in result.table if math.isnan(row["z"]) and not math.isnan(row["measured"])]
    assert undefined and all("sd 0" in row["note"] for row in undefined)
    assert all(math.isfinite(row["effect"]) for row in undefined if "skewness" not in row["statistic"])
    assert "undef" in str(result) and "notes (" in str(result)
    document = json.loads(json.dumps(result.to_json(), allow_nan=False))
    assert all(row["z"] is None for row in document["statistics"] if row["statistic"] == undefined[0]["statistic"])


def test_the_plot_shows_every_value_without_clipping(every_model, tmp_path):
    pytest.importorskip("matplotlib")
    result = every_model[0]  # ER against a distance graph: effects far from 0
    figure = result.plot(tmp_path / "controls.png", distance_unit="µm")
    assert result.colour_rule() in figure.get_suptitle()
    triads = next(ax for ax in figure.axes if ax.get_title().startswith("triad census"))
    heights = [bar.get_height() for bar in triads.patches]
    effects = [row["effect"] for row in result.table if row["statistic"].startswith("triad_census.")]
    assert heights == pytest.approx(effects)
    low, high = triads.get_ylim()
    assert low <= min(effects) and high >= max(effects)
    colours = {tuple(bar.get_facecolor()[:3]) for bar in triads.patches}
    assert len(colours) == 2  # significant in red, the others grey
    blocks = next(ax for ax in figure.axes if ax.get_title().startswith("density per type pair"))
    shown = np.ma.filled(blocks.images[0].get_array(), np.nan)
    block_effects = [row["effect"] for row in result.table if row["statistic"].startswith("block_density")]
    assert sorted(shown[np.isfinite(shown)]) == pytest.approx(sorted(block_effects))
    degrees = next(ax for ax in figure.axes if ax.get_title().startswith("out-degree distribution"))
    assert degrees.get_ylabel() == "share of nodes with at most this degree"


def fdr_experiment(alternatives, seeds, q):
    """Mean share of false discoveries among the rows a table flags (and the share of tables that flag
    any true null), over tables of a measured graph whose distance bins follow the model except in the
    `alternatives`, where it has extra edges.

    Ten distance bins of equal pairs split the pairs, so their edge counts are independent under the
    model and Benjamini-Hochberg's rate is exactly q·m0/m for p-values uniform on the grid of the
    Monte Carlo p (99 controls: steps of 0.02, on which q·k/10 falls for q = 0.2).
    """
    n = 150
    xyz = np.random.default_rng(3).uniform(0, 100, (n, 3))
    a, b = 0.3, 0.01
    distance = np.sqrt(((xyz[:, None] - xyz[None]) ** 2).sum(-1))[~np.eye(n, dtype=bool)]
    edges = np.quantile(distance, np.linspace(0, 0.9, 11))
    edges[0] = 0.0
    shares = []
    any_null = []
    for s in range(seeds):
        graph = linkgen_tools.DD2(n, a, b, xyz, 1, *seeding.derive_seeds(5, 6, "fdr", "measured", s))
        keys = graph.row.astype(np.int64) * n + graph.col
        if alternatives:
            extra = linkgen_tools.DD2(n, a, b, xyz, 1, *seeding.derive_seeds(5, 6, "fdr", "extra", s))
            length = np.sqrt(((xyz[extra.row] - xyz[extra.col]) ** 2).sum(-1))
            inside = np.isin(np.searchsorted(edges, length, side="right") - 1, alternatives)
            keys = np.unique(np.concatenate([keys, extra.row[inside].astype(np.int64) * n + extra.col[inside]]))
        result = controls(
            "DD2",
            (keys // n, keys % n),
            99,
            statistics="distance_profile",
            seed1=seeding.derive_seeds(5, 6, "fdr", "controls", s)[0],
            params=(a, b),
            nodes={"xyz": xyz},
            n=n,
            bins=edges,
            shares=1,
            alpha=q,
            workers=4,
        )
        flagged = np.array([row["significant"] for row in result.table])
        null = np.array([k not in alternatives for k in range(10)])
        shares.append((flagged & null).sum() / max(1, flagged.sum()))
        any_null.append(bool((flagged & null).any()))
    return np.array(shares), np.array(any_null)


@pytest.mark.slow
def test_the_adjusted_table_flags_as_many_false_discoveries_as_the_rate_allows():
    """On graphs that follow the model in 5 of 10 independent bins, Benjamini-Hochberg at q = 0.2 keeps the
    false discovery rate at q·m0/m = 0.1, and on graphs that follow it in all 10 the chance of any flag at
    q = 0.2.

    The tolerance is three standard errors of the mean over the seeds, from the spread of the shares
    themselves, and a 0.02 margin below for the Monte Carlo p's ties (edge counts are integers, and ties
    count on both sides: the rate falls a little short of its bound; 0.089 ± 0.0065 over 300 seeds).
    The test tells the adjustment apart from the wrong ones, on these very tables: Bonferroni's rate is
    0.017 on the mixed graphs, no adjustment's 0.150 there and a flag in 90 % of the null tables.
    """
    q = 0.2
    shares, _ = fdr_experiment([1, 3, 5, 7, 9], 150, q)
    bound = q * 5 / 10
    error = 3 * shares.std(ddof=1) / np.sqrt(len(shares))
    assert bound - error - 0.02 <= shares.mean() <= bound + error, (shares.mean(), error)
    _, any_null = fdr_experiment([], 100, q)
    error = 3 * np.sqrt(q * (1 - q) / len(any_null))
    assert q - error - 0.02 <= any_null.mean() <= q + error, (any_null.mean(), error)


def test_two_graphs_side_by_side_and_each_against_the_others_fit(population, tmp_path):
    xyz = population["xyz"]
    first = linkgen_tools.DD2(N, 0.6, 0.05, xyz, 4, 1, 2)
    twin = linkgen_tools.DD2(N, 0.6, 0.05, xyz, 4, 3, 4)
    denser = linkgen_tools.DD2(N, 0.6, 0.03, xyz, 4, 5, 6)
    nodes = {"xyz": xyz, "mtypes": population["names"]}
    same = compare_graphs(first, twin, nodes, "DD2", 99, labels=("left", "right"), seed1=7, workers=4)
    other = compare_graphs(first, denser, nodes, "DD2", 99, labels=("left", "right"), seed1=7, workers=4)
    # Side by side: each graph's own statistics, and the effect of the second against the first.
    rows = {row["statistic"]: row for row in other.rows}
    summary = stats.summary(denser, xyz=xyz, mtypes=population["names"])
    assert rows["edges"]["first"] == len(first) and rows["edges"]["second"] == len(denser)
    assert rows["triad_census.030T"]["second"] == summary["triad_census"]["030T"]
    assert rows["edges"]["effect"] == pytest.approx(math.log((len(denser) + 0.5) / (len(first) + 0.5)))
    assert rows["block_density[pyr -> chc]"]["second"] == summary["block_density"].density[2, 1]
    ks = pytest.importorskip("scipy.stats").ks_2samp
    out_first, _ = stats.degrees(first)
    out_denser, _ = stats.degrees(denser)
    assert rows["out_degree.ks_distance"]["difference"] == pytest.approx(ks(out_first, out_denser).statistic)
    # Each against the other's fit: the measured graph is the one named first.
    assert set(other.against) == {"left against right", "right against left"}
    assert other.against["right against left"].measured["edges"] == len(denser)
    assert other.fits["left"].label == "DD2 of left" and other.fits["left"].n_edges == len(first)
    flagged_other = [len(result.significant) for result in other.against.values()]
    flagged_same = [len(result.significant) for result in same.against.values()]
    assert min(flagged_other) > 10 and max(flagged_same) == 0
    # The two directions' controls are not drawn from the same seeds.
    seeds = [result.seeds[0] for result in other.against.values()]
    assert seeds[0] != seeds[1]
    text = str(other)
    assert "left and right, side by side" in text and "DD2 fitted to left" in text
    other.write(tmp_path / "graphs.md")
    other.write(tmp_path / "graphs.json")
    assert "### left and right side by side" in (tmp_path / "graphs.md").read_text()
    document = json.loads((tmp_path / "graphs.json").read_text())
    assert document["labels"] == ["left", "right"] and set(document["against"]) == set(other.against)
