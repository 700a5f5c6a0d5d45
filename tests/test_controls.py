"""linkgen_tools.controls: reproducible controls, honest z and p, every model form."""

import math
import types

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import evidence, fit, stats
from linkgen_tools.controls import controls, default_shares
from linkgen_tools.seeding import derive_seeds

N = 150


@pytest.fixture(scope="module")
def population():
    rng = np.random.default_rng(21)
    xyz = rng.random((N, 3)) * 100
    mtypes = rng.integers(0, 3, N)
    return xyz, mtypes


@pytest.fixture(scope="module")
def measured(population):
    xyz, _ = population
    return linkgen_tools.DD2(N, 0.7, 0.04, xyz, 4, 101, 102)


def summary_values(graph, xyz, mtypes):
    result = stats.summary(graph, xyz=xyz, mtypes=mtypes)
    return result["edges"], result["triad_census"], result["clustering"], result["block_density"].edges


def test_every_control_is_drawn_again_from_its_seeds(population, measured):
    xyz, mtypes = population
    result = controls(
        "DD2", measured, 6, seed1=77, params={"a": 0.7, "b": 0.04}, nodes={"xyz": xyz, "mtypes": mtypes}, workers=4
    )
    assert result.seeds == [derive_seeds(77, 0, "controls", "DD2", k) for k in range(6)]
    assert (result.seed1, result.seed2, result.seed_path) == (77, 0, ("controls", "DD2"))
    for k in (0, 5):
        again = linkgen_tools.DD2(N, 0.7, 0.04, xyz, result.shares, *result.seeds[k])
        assert np.array_equal(result.draw(k).row, again.row) and np.array_equal(result.draw(k).col, again.col)
        census = stats.triad_census(again)
        assert result.values["edges"][k] == len(again)
        assert result.values["clustering"][k] == stats.clustering(again)
        for name, count in census.items():
            assert result.values[f"triad_census.{name}"][k] == count
        density = stats.block_density(again, mtypes)
        assert result.values["block_density[1 -> 2]"][k] == density.density[1, 2]


@pytest.mark.parametrize(
    ("n", "shares"), [(2, 1), (279, 1), (2896, 1), (2897, 2), (10_000, 23), (16_384, 63), (16_385, 64), (10**6, 64)]
)
def test_the_default_share_count_follows_the_graphs_size(n, shares):
    assert default_shares(n) == shares


def test_controls_record_the_share_count_they_chose_or_were_given(population, measured):
    xyz, _ = population
    chosen = controls("DD2", measured, 2, seed1=3, params=(0.7, 0.04), nodes={"xyz": xyz}, workers=2)
    given = controls("DD2", measured, 2, seed1=3, params=(0.7, 0.04), nodes={"xyz": xyz}, workers=2, shares=7)
    assert (chosen.shares, given.shares) == (default_shares(N), 7)
    assert chosen.to_json()["shares"] == 1 and given.to_json()["shares"] == 7
    again = linkgen_tools.DD2(N, 0.7, 0.04, xyz, 7, *given.seeds[1])
    assert np.array_equal(given.draw(1).row, again.row) and np.array_equal(given.draw(1).col, again.col)


def test_controls_do_not_depend_on_the_worker_count(population, measured):
    xyz, _ = population
    one = controls("DD2", measured, 5, seed1=3, params=(0.7, 0.04), nodes={"xyz": xyz}, workers=1)
    many = controls("DD2", measured, 5, seed1=3, params=(0.7, 0.04), nodes={"xyz": xyz}, workers=9)
    assert one.table == many.table
    for name in one.values:
        assert np.array_equal(one.values[name], many.values[name], equal_nan=True)


def test_a_fit_with_its_node_data_and_one_given_nodes_draw_the_same_controls(population, measured):
    xyz, _ = population
    fitted = fit.dd2(measured, xyz)
    given = controls(fitted, measured, 4, seed1=9, nodes={"xyz": xyz}, statistics=["edges", "clustering"])
    carrying = types.SimpleNamespace(model=fitted.model, params=fitted.params, nodes={"n": N, "xyz": xyz})
    carried = controls(carrying, measured, 4, seed1=9, statistics=["edges", "clustering"])
    assert given.table == carried.table
    direct = linkgen_tools.DD2(N, *fitted.params, xyz, given.shares, *derive_seeds(9, 0, "controls", "DD2", 3))
    assert given.values["edges"][3] == len(direct)


def test_named_types_are_kept_in_the_rows(population):
    _, mtypes = population
    names = np.array(["pyr", "bas", "chc"])[mtypes]
    table = [[0.1, 0.02, 0.0], [0.05, 0.1, 0.03], [0.0, 0.2, 0.1]]
    measured = linkgen_tools.SBM(N, table, mtypes, 2, 1, 2)
    # Sorted names: bas = 0, chc = 1, pyr = 2; the table above is in the order pyr, bas, chc.
    order = [1, 2, 0]
    sorted_table = [[table[order[s]][order[t]] for t in range(3)] for s in range(3)]
    result = controls("SBM", measured, 20, seed1=4, params={"pathways": sorted_table}, nodes={"mtypes": names})
    rows = {row["statistic"]: row for row in result.table}
    assert rows["block_density[pyr -> bas]"]["mean"] == pytest.approx(0.02, abs=0.01)
    assert rows["block_density[pyr -> chc]"]["mean"] == 0.0
    assert "block_density[chc -> chc]" in rows


def test_a_graph_of_another_model_stands_out_and_one_of_the_same_does_not(population, measured):
    xyz, _ = population
    count = 39
    same = controls(
        "DD2",
        measured,
        count,
        seed1=1,
        params=(0.7, 0.04),
        nodes={"xyz": xyz},
        statistics=["edges", "clustering", "triad_census"],
    )
    p = np.array([row["p"] for row in same.table])
    assert np.mean(p < 0.05) < 0.2
    # The same edge count without distance dependence: far fewer closed triads
    # (with reciprocal edges), far more triads of one or two edges.
    other = linkgen_tools.ER(N, len(measured) / (N * (N - 1)), 4, 5, 6)
    unlike = controls(
        "DD2", other, count, seed1=1, params=(0.7, 0.04), nodes={"xyz": xyz}, statistics=["clustering", "triad_census"]
    )
    rows = {row["statistic"]: row for row in unlike.table}
    assert rows["clustering"]["z"] < -5
    assert rows["clustering"]["p"] == pytest.approx(2 / (count + 1))
    for name in ("triad_census.210", "triad_census.012", "triad_census.021C"):
        assert rows[name]["p"] == pytest.approx(2 / (count + 1))


# measured, controls, effect scale (pairs or RATIO / NO_EFFECT), z, effect, p, what the note says.
VALUE_CASES = [
    (10.0, [1.0, 2.0, 3.0], 1, 8.0, math.log(10.5 / 2.5), 2 * 1 / 4, ""),
    (2.0, [1.0, 2.0, 3.0], 1, 0.0, 0.0, 1.0, ""),
    (1.0, [1.0, 2.0, 3.0, 4.0, 5.0], 1, -1.2649110640673518, math.log(1.5 / 3.5), 2 * 2 / 6, ""),
    # Every control equal: no z, a finite effect and p from the ranks.
    (3.0, [3.0, 3.0], 1, math.nan, 0.0, 1.0, "sd 0"),
    (4.0, [3.0, 3.0], 1, math.nan, math.log(4.5 / 3.5), 2 / 3, "sd 0"),
    (4.0, [3.0, math.nan, 3.0], 1, math.nan, math.log(4.5 / 3.5), 2 / 3, "sd 0"),
    # Equal controls whose sum rounds (0.1 three times): still their value and sd 0, as a rewired
    # control's kept distance bins are, never a z from the rounding.
    (0.1, [0.1, 0.1, 0.1], evidence.RATIO, math.nan, 0.0, 1.0, "sd 0"),
    (0.2, [0.7] * 19, 1000, math.nan, math.log(200.5 / 700.5), 2 / 20, "sd 0"),
    # A rare count: one triad where the controls have none.
    (1.0, [0.0] * 19, 1, math.nan, math.log(1.5 / 0.5), 2 / 20, "sd 0"),
    # A rate over 1000 pairs is a count of edges for the effect.
    (0.012, [0.010, 0.011, 0.009], 1000, 2.0, math.log(12.5 / 10.5), 2 / 4, ""),
    (0.5, [0.25, 0.75], evidence.RATIO, 0.0, 0.0, 1.0, ""),
    (0.0, [0.25, 0.75], evidence.RATIO, -1.414213562373095, math.nan, 2 / 3, "log ratio with a 0"),
    (-0.3, [0.1, 0.2], evidence.NO_EFFECT, -6.363961030678928, math.nan, 2 / 3, "no ratio scale"),
    (math.nan, [3.0, 4.0], 1, math.nan, math.nan, math.nan, "does not define it"),
    # One control: no standard deviation, so no z (never an infinite one).
    (4.0, [3.0], 1, math.nan, math.log(4.5 / 3.5), 1.0, "z undefined"),
    (4.0, [3.0, math.nan], 1, math.nan, math.log(4.5 / 3.5), 1.0, "z undefined"),
]


@pytest.mark.parametrize("measured_value, values, scale, z, effect, p, note", VALUE_CASES)
def test_z_effect_and_p_of_a_value(measured_value, values, scale, z, effect, p, note):
    row = evidence.value_row("x", measured_value, np.array(values), scale)
    assert row["z"] == pytest.approx(z, nan_ok=True)
    assert row["effect"] == pytest.approx(effect, nan_ok=True)
    assert row["p"] == pytest.approx(p, nan_ok=True)
    assert note in row["note"] and (note or not row["note"])
    assert np.isfinite(row["effect"]) or np.isnan(row["effect"])


def test_p_is_twice_the_share_at_least_as_far_counting_the_measured_graph_as_the_help_says():
    """The help of `linkgen controls` states the formula the code uses."""
    from linkgen_tools.cli.controls import CONTROLS_EPILOG

    assert evidence.TWO_SIDED_P in " ".join(CONTROLS_EPILOG.split())
    rng = np.random.default_rng(4)
    for count in (5, 19, 99):
        values = rng.normal(size=count)
        measured = rng.normal() * 2
        k = min(np.sum(values >= measured), np.sum(values <= measured))
        row = evidence.value_row("x", measured, values, evidence.NO_EFFECT)
        assert row["p"] == pytest.approx(min(1, 2 * (1 + k) / (count + 1)))
        assert evidence.p_floor(count) == 2 / (count + 1)


def test_ks_distance_of_histograms_is_scipys():
    ks_2samp = pytest.importorskip("scipy.stats").ks_2samp
    rng = np.random.default_rng(0)
    first, second = rng.poisson(5, 300), rng.poisson(6, 500)
    expected = ks_2samp(first, second).statistic
    assert stats.ks_distance(np.bincount(first), np.bincount(second)) == pytest.approx(expected, abs=1e-12)


def test_degree_distribution_rows(population, measured):
    xyz, _ = population
    result = controls("DD2", measured, 10, seed1=2, params=(0.7, 0.04), nodes={"xyz": xyz}, statistics=["degrees"])
    rows = {row["statistic"]: row for row in result.distributions}
    assert [row["kind"] for row in result.table] == ["value"] * 6
    for name in ("out_degree", "in_degree"):
        row = rows[f"{name}.ks_distance"]
        assert row["kind"] == "distribution" and 0 < row["ks_p"] <= 1
        # One-sided: the share of controls at least as far from the others, the measured graph counted.
        others = result.values[f"{name}.ks_distance"]
        assert row["p"] == pytest.approx((1 + np.sum(others >= row["measured"])) / 11)
        assert result.control_histograms[name].shape[0] == 10
        assert np.all(result.control_histograms[name].sum(axis=1) == N)
        assert len(others) == 10
    frame = pytest.importorskip("pandas") and result.to_pandas()
    assert list(frame.columns[:7]) == ["statistic", "measured", "mean", "sd", "z", "effect", "p"]
    assert len(frame) == len(result.rows) and list(frame["kind"][-2:]) == ["distribution"] * 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, xyz: controls("DD2", m, 0, params=(0.5, 0.1), nodes={"xyz": xyz}), "count must be"),
        (lambda m, xyz: controls("DD2", m, 2, nodes={"xyz": xyz}), "needs its parameters"),
        (lambda m, xyz: controls("DD2", m, 2, params=(0.5,), nodes={"xyz": xyz}), "takes the parameters"),
        (lambda m, xyz: controls("DD2", m, 2, params=(0.5, 0.1)), r"needs the node data \['xyz'\]"),
        (lambda m, xyz: controls("ER", m, 2, params=(0.1,), statistics=["distance_profile"]), "needs 'xyz'"),
        (lambda m, xyz: controls("ER", m, 2, params=(0.1,), statistics=["triads"]), "unknown statistics"),
        (lambda m, xyz: controls("ER", m, 2, params=(0.1,), n=N + 1), "differs from the graph.s own node count"),
        (lambda m, xyz: controls("ER", (m.row, m.col), 2, params=(0.1,)), "n is needed"),
        (lambda m, xyz: controls("ER", m, 2, params=(0.1,), seed1=2**64 - 1), "seed1 must lie"),
    ],
)
def test_bad_requests_are_refused(population, measured, call, message):
    xyz, _ = population
    with pytest.raises(ValueError, match=message):
        call(measured, xyz)


def test_plot_writes_a_figure(tmp_path, population, measured):
    pytest.importorskip("matplotlib")
    xyz, mtypes = population
    result = controls("DD2", measured, 8, seed1=2, params=(0.7, 0.04), nodes={"xyz": xyz, "mtypes": mtypes})
    path = tmp_path / "controls.png"
    result.plot(path)
    assert path.stat().st_size > 10_000
    assert str(result).splitlines()[0].startswith("8 controls of DD2 (n 150")


def test_a_fit_carrying_type_names_labels_its_rows(population):
    xyz, mtypes = population
    table = np.array([[[0.8, 0.05]] * 3] * 3)
    measured = linkgen_tools.DD2_block(N, table, mtypes, xyz, 4, 8, 9)
    carrying = types.SimpleNamespace(
        model="DD2_block",
        params=(table,),
        type_names=("bas", "chc", "pyr"),
        nodes={"n": N, "xyz": xyz, "mtypes": mtypes.astype(np.uint8)},
    )
    result = controls(carrying, measured, 3, seed1=1, statistics="block_density", progress=True)
    assert [row["statistic"] for row in result.table][:2] == ["block_density[bas -> bas]", "block_density[bas -> chc]"]
    again = linkgen_tools.DD2_block(N, table, mtypes, xyz, result.shares, *result.seeds[2])
    density = stats.block_density(again, mtypes).density
    assert result.values["block_density[chc -> pyr]"][2] == density[1, 2]
