"""Controls from any null: a model (a fit, a name with parameters, a `ModelNull`) or the measured graph
rewired (`rewire_null`), drawn again from their recorded seeds for any workers, with the simplex counts
among their statistics and the rewired ones in one table with the models'."""

import json
import math
import threading
import time

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import fit, stats
from linkgen_tools.controls import ModelNull, compare, controls
from linkgen_tools.rewiring import rewire_null
from linkgen_tools.seeding import derive_seeds

pytestmark = pytest.mark.no_leak_check
pytest.importorskip("scipy")

N = 200
TYPES = np.array(["bas", "chc", "pyr"])


@pytest.fixture(scope="module")
def population():
    rng = np.random.default_rng(31)
    xyz = rng.uniform(0, 100, (N, 3))
    return xyz, TYPES[rng.integers(0, 3, N)]


@pytest.fixture(scope="module")
def measured(population):
    xyz, _ = population
    return linkgen_tools.DD2(N, 0.7, 0.04, xyz, 4, 11, 12)


def test_rewired_controls_are_drawn_again_from_their_seeds_for_any_workers(population, measured):
    xyz, names = population
    null = rewire_null(measured, keep="distance", xyz=xyz, mtypes=names, swaps=20 * len(measured))
    one = controls(null, measured, 5, seed1=7, workers=1)
    many = controls(null, measured, 5, seed1=7, workers=9)
    assert one.table == many.table and one.distributions == many.distributions
    assert one.seeds == [derive_seeds(7, 0, "controls", "rewire", "distance", k) for k in range(5)]
    assert one.seed_path == ("controls", "rewire", "distance")
    for k in (0, 4):
        again = linkgen_tools.rewire(measured, null.swaps, *one.seeds[k], keep="distance", xyz=xyz)
        assert np.array_equal(one.draw(k, workers=4).col, again.col)
        assert one.values["reciprocal_pairs"][k] == stats.reciprocal_pairs(again)
        assert one.values["clustering"][k] == stats.clustering(again)
        for name, count in stats.triad_census(again).items():
            assert one.values[f"triad_census.{name}"][k] == count
        density = stats.block_density(again, names)
        assert one.values["block_density[chc -> pyr]"][k] == density.density[1, 2]


# What each rewiring keeps besides the degrees, and the rows that must then be equal in every control.
KEPT_ROWS = {
    None: ("edges", "out_degree.", "in_degree."),
    "distance": ("edges", "out_degree.", "in_degree.", "distance_profile"),
    "types": ("edges", "out_degree.", "in_degree.", "block_density"),
    "reciprocity": ("edges", "out_degree.", "in_degree.", "reciprocal_pairs"),
}


@pytest.mark.parametrize("keep", KEPT_ROWS, ids=str)
def test_what_a_rewiring_keeps_is_the_measured_value_in_every_control(population, measured, keep):
    xyz, names = population
    null = rewire_null(measured, keep=keep, xyz=xyz, mtypes=names, swaps=20 * len(measured))
    result = controls(null, measured, 6, seed1=3, workers=4)
    kept = [row for row in result.table if row["statistic"].startswith(KEPT_ROWS[keep])]
    assert len(kept) >= 5
    for row in kept:
        assert np.all(result.values[row["statistic"]] == row["measured"]), row["statistic"]
        # Equal values, not a z from rounding their mean.
        assert row["mean"] == row["measured"] and row["sd"] == 0 and math.isnan(row["z"]) and row["p"] == 1
    # What is not kept moves: the closed triads, and most rows of each group that it does not keep.
    moving = {"triad_census.300", "clustering"} | ({"reciprocal_pairs"} if keep != "reciprocity" else set())
    assert all(np.ptp(result.values[name]) > 0 for name in moving)
    for prefix in {"distance_profile", "block_density"} - set(KEPT_ROWS[keep]):
        spread = [
            np.ptp(result.values[row["statistic"]]) for row in result.table if row["statistic"].startswith(prefix)
        ]
        assert np.mean(np.array(spread) > 0) > 0.5, prefix


def test_a_distance_graph_stands_out_against_its_rewirings_and_a_rewiring_does_not(population, measured):
    xyz, _ = population
    count = 39
    statistics = ["reciprocal_pairs", "clustering", "triad_census"]
    against = controls(rewire_null(measured), measured, count, statistics, seed1=1)
    rows = {row["statistic"]: row for row in against.table}
    # Near nodes share neighbours: far more closed triads than the same degrees wired at random.
    assert rows["clustering"]["z"] > 5 and rows["clustering"]["p"] == pytest.approx(2 / (count + 1))
    assert rows["triad_census.030T"]["p"] == pytest.approx(2 / (count + 1))
    # The graph's wiring depends on distance alone: rewired keeping the lengths, it is no longer far out.
    local = controls(rewire_null(measured, keep="distance", xyz=xyz), measured, count, statistics, seed1=1)
    clustering = {row["statistic"]: row for row in local.table}["clustering"]
    assert abs(clustering["effect"]) < 0.2 * rows["clustering"]["effect"] and clustering["p"] > 0.1
    # A graph drawn from the null itself (a long chain from the distance graph) is one more control:
    # few of its rows lie as far out as nearly all of the distance graph's do.
    drawn = linkgen_tools.rewire(measured, 50 * len(measured), 5, 6)
    same = controls(rewire_null(drawn), drawn, count, statistics, seed1=1)
    far_out = [np.mean([row["p"] <= 0.1 for row in result.table if row["p"] < 1]) for result in (against, same)]
    assert far_out[0] > 0.8 and far_out[1] < 0.2


def test_the_record_says_what_the_null_was_and_the_rewired_column_joins_the_models(population, measured, tmp_path):
    xyz, names = population
    null = rewire_null(measured, keep=("types", "distance"), xyz=xyz, mtypes=names, swaps=5000)
    rewired = controls(null, measured, 4, seed1=1)
    document = json.loads(json.dumps(rewired.to_json(), allow_nan=False))
    assert document["null"] == {
        "kind": "rewire",
        "keep": ["distance", "types"],
        "swaps": 5000,
        "edges": len(measured),
        "bins": stats.PairDistances(xyz, N, 20, 1).edges.tolist(),
    }
    assert [document[key] for key in ("model", "params", "method", "shares")] == [None] * 4
    assert document["label"] == "rewired (distance, types)" and document["types"] == sorted(TYPES)
    assert document["seed_path"] == ["controls", "rewire", "distance", "types"]
    assert str(rewired).startswith(
        "4 controls of the measured graph rewired, keeping degrees, distance bins and type pairs (n 200, "
        "5,000 swaps each"
    )
    fitted = controls(fit.dd2(measured, xyz), measured, 4, seed1=1, nodes={"mtypes": names}, method="skip")
    assert fitted.to_json()["null"] == {
        "kind": "model",
        "model": "DD2",
        "label": None,
        "params": fitted.to_json()["params"],
        "method": "skip",
        "shares": fitted.shares,
    }
    rewired.write(tmp_path / "rewired.json")
    table = compare(fitted, tmp_path / "rewired.json")
    assert table.columns == ["DD2", "rewired (distance, types)"]
    assert [row["statistic"] for row in rewired.rows] == [row["statistic"] for row in fitted.rows]
    assert table.cell("block_density[bas -> pyr]", "rewired (distance, types)")["effect"] == 0
    fitted_rows = {row["statistic"]: row for row in fitted.rows}
    assert table.cell("triad_census.300", "DD2")["effect"] == fitted_rows["triad_census.300"]["effect"]


def test_a_model_null_made_apart_draws_what_the_model_given_to_controls_draws(population, measured):
    xyz, _ = population
    null = ModelNull("DD2", (0.7, 0.04), {"xyz": xyz}, method="skip", shares=8)
    made = controls(null, measured, 3, seed1=5, statistics=["edges", "triad_census"])
    given = controls(
        "DD2",
        measured,
        3,
        ["edges", "triad_census"],
        5,
        params=(0.7, 0.04),
        nodes={"xyz": xyz},
        method="skip",
        shares=8,
    )
    assert made.table == given.table
    assert made.seeds == given.seeds == [derive_seeds(5, 0, "controls", "DD2", k) for k in range(3)]
    again = linkgen_tools.DD2(N, 0.7, 0.04, xyz, 8, *made.seeds[1], method="skip")
    assert np.array_equal(made.draw(1).col, again.col)


def test_node_data_given_with_a_null_serves_the_statistics(population, measured):
    xyz, names = population
    result = controls(
        rewire_null(measured, keep="distance", xyz=xyz, swaps=3000), measured, 3, seed1=2, nodes={"mtypes": names}
    )
    assert result.type_names == tuple(sorted(TYPES))
    density = stats.block_density(result.draw(2), names).density
    assert result.values["block_density[pyr -> bas]"][2] == density[2, 0]


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"other": True}, ValueError, r"made from another graph than the measured one: \d+ edges"),
        ({"params": (0.1,)}, ValueError, "params= goes with a model; a null made already carries how it draws"),
        ({"method": "skip"}, ValueError, "method= goes with a model"),
        ({"shares": 4}, ValueError, "shares= goes with a model"),
        ({"types": list(TYPES)}, ValueError, "types= orders the types of nodes=; this null carries its own"),
        (
            {"nodes": {"xyz": "moved"}},
            ValueError,
            r"carries the node data it was made with, and nodes\['xyz'\] differs",
        ),
        ({"n": N + 1}, ValueError, f"n = {N + 1} differs from the {N} nodes of the null"),
        ({"statistics": ["simplex_counts"], "simplex_dim": 1}, ValueError, "simplex_dim must be at least 2, got 1"),
        ({"statistics": ["edges"], "simplex_dim": 3}, ValueError, 'sets the dimensions of the "simplex_counts"'),
        ({"simplex_dim": True}, TypeError, "simplex_dim must be an integer, got bool"),
    ],
)
def test_a_null_refuses_what_goes_with_a_model_and_other_graphs(population, measured, options, error, message):
    xyz, names = population
    null = rewire_null(measured, xyz=xyz, mtypes=names, swaps=100)
    graph = measured
    if options.pop("other", False):
        graph = linkgen_tools.DD2(N, 0.7, 0.04, xyz, 4, 11, 13)
    if options.get("nodes") == {"xyz": "moved"}:
        options["nodes"] = {"xyz": xyz + 1.0}
    with pytest.raises(error, match=message):
        controls(null, graph, 2, seed1=1, **options)


@pytest.mark.parametrize("simplex_dim", [2, 4])
def test_the_simplex_rows_are_each_controls_simplices_with_the_effect_of_a_count(population, measured, simplex_dim):
    xyz, _ = population
    result = controls(
        "DD2",
        measured,
        4,
        seed1=8,
        params=(0.7, 0.04),
        nodes={"xyz": xyz},
        statistics=["edges", "simplex_counts"],
        simplex_dim=simplex_dim,
    )
    names = [f"simplex_counts.{k}" for k in range(2, simplex_dim + 1)]
    assert [row["statistic"] for row in result.table] == ["edges", *names]
    # Dimension 2 comes from the triad census; the native count of every dimension is its oracle.
    for k in range(4):
        counted = stats.simplex_counts(result.draw(k), simplex_dim)
        assert [result.values[name][k] for name in names] == counted[2:]
    expected = stats.simplex_counts(measured, simplex_dim)
    for name, row in zip(names, result.table[1:]):
        measured_count = expected[int(name.rsplit(".", 1)[1])]
        assert row["measured"] == measured_count
        assert row["effect"] == pytest.approx(math.log((measured_count + 0.5) / (row["mean"] + 0.5)))


def test_a_simplex_dimension_adds_its_rows_to_the_default_statistics_and_plots_them(population, measured):
    pytest.importorskip("matplotlib")
    xyz, _ = population
    result = controls(rewire_null(measured, swaps=2000), measured, 3, seed1=4, nodes={"xyz": xyz}, simplex_dim=3)
    assert result.groups == (
        "edges",
        "reciprocal_pairs",
        "degrees",
        "triad_census",
        "clustering",
        "simplex_counts",
        "distance_profile",
    )
    figure = result.plot()
    panel = next(axes for axes in figure.axes if axes.get_title().startswith("simplex counts"))
    assert [label.get_text() for label in panel.get_xticklabels()] == ["2", "3"]


def test_controls_take_any_null_and_run_as_many_chains_at_once_as_workers(measured):
    class Watched:
        """A rewiring null that counts the controls being drawn at once, and the seeds each one gets."""

        def __init__(self, null):
            self.null = null
            self.lock = threading.Lock()
            self.running = self.most = 0
            self.seeds = []

        def __getattr__(self, name):
            return getattr(self.null, name)

        def draw(self, seed1, seed2, workers=None):
            with self.lock:
                self.running += 1
                self.most = max(self.most, self.running)
                self.seeds.append((seed1, seed2))
            try:
                time.sleep(0.05)
                return self.null.draw(seed1, seed2, workers)
            finally:
                with self.lock:
                    self.running -= 1

    watched = Watched(rewire_null(measured, swaps=1000))
    result = controls(watched, measured, 8, ["edges", "clustering"], seed1=9, workers=4)
    assert watched.most == 4
    assert sorted(watched.seeds) == sorted(result.seeds)
    assert result.label == "rewired"
