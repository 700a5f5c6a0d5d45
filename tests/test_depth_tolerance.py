"""DD3's depth tolerance: shared by linkgen_tools' sampler, the fit, its check and the controls; 0 is linkgen's rule."""

import json

import numpy as np
import pytest

import linkgen
import linkgen_tools as lt
from linkgen_tools import _inputs, fit
from linkgen_tools import io as lgio
from linkgen_tools.controls import controls

pytestmark = pytest.mark.no_leak_check

N = 400
PARAMS = (0.4, 0.02, 0.3, 0.03)


@pytest.fixture(scope="module")
def nodes():
    rng = np.random.default_rng(17)
    xyz = rng.uniform(0, 100, (N, 3))
    # Depths on a grid of layers 1 apart, each blurred by at most 1e-7: ties within 1e-6.
    layers = rng.integers(0, 25, N).astype(np.float64)
    return {"xyz": xyz, "exact": layers, "blurred": layers + rng.uniform(-1e-7, 1e-7, N)}


@pytest.mark.parametrize("method", ["scan", "skip"])
def test_a_tolerance_draws_the_graph_of_the_depths_it_ties(nodes, method):
    tolerant = lt.DD3(N, *PARAMS, nodes["xyz"], nodes["blurred"], 4, 5, 6, method=method, depth_tolerance=1e-6)
    exact = lt.DD3(N, *PARAMS, nodes["xyz"], nodes["exact"], 4, 5, 6, method=method)
    blurred = lt.DD3(N, *PARAMS, nodes["xyz"], nodes["blurred"], 4, 5, 6, method=method)
    assert np.array_equal(tolerant.row, exact.row) and np.array_equal(tolerant.col, exact.col)
    assert not (len(blurred) == len(exact) and np.array_equal(blurred.col, exact.col))
    assert tolerant.depth_tolerance == 1e-6 and np.array_equal(tolerant.depths, nodes["blurred"])


def test_a_tolerance_of_0_is_linkgens_rule(nodes):
    zero = lt.DD3(N, *PARAMS, nodes["xyz"], nodes["blurred"], 4, 5, 6, depth_tolerance=0.0)
    plain = linkgen.DD3(N, *PARAMS, nodes["xyz"].tolist(), nodes["blurred"].tolist(), 4, 5, 6)
    assert zero.to_dict() == plain and "depth_tolerance" not in zero.params
    assert _inputs.tied_depths(nodes["blurred"], 0.0, N) is nodes["blurred"]


def test_ties_follow_the_rule_pair_by_pair_where_no_group_chains():
    rng = np.random.default_rng(3)
    depths = np.repeat(rng.permutation(200).astype(np.float64) * 0.5, 3) + rng.uniform(0, 0.1, 600)
    tied = _inputs.tied_depths(depths, 0.1, 600)
    close = np.abs(depths[:, None] - depths[None, :]) <= 0.1
    same = tied[:, None] == tied[None, :]
    assert np.array_equal(close, same)
    # Order between groups is kept; NaN and infinity stay as they are.
    order = np.sign(depths[:, None] - depths[None, :])
    assert np.array_equal(np.sign(tied[:, None] - tied[None, :])[~close], order[~close])
    kept = _inputs.tied_depths(np.array([np.nan, np.inf, 1.0, 1.05]), 0.1, 4)
    assert np.isnan(kept[0]) and kept[1] == np.inf and kept[3] == 1.0


def test_depths_that_chain_wider_than_the_tolerance_are_reported_at_the_caller(nodes):
    with pytest.warns(_inputs.DepthTieWarning, match=r"chains \d+ depths from .* into one group") as caught:
        lt.DD3(N, *PARAMS, nodes["xyz"], np.arange(N) * 0.4, 2, 1, 2, depth_tolerance=0.5)
    assert caught[0].filename == __file__
    # Chained into one group, every pair has equal depths: the fit says which combinations that leaves.
    with (
        pytest.warns(UserWarning, match="not determined apart: every pair has equal depths"),
        pytest.warns(_inputs.DepthTieWarning) as caught,
    ):
        fit.dd3(
            lt.DD3(N, *PARAMS, nodes["xyz"], nodes["exact"], 2, 1, 2),
            nodes["xyz"],
            np.arange(N) * 0.4,
            depth_tolerance=0.5,
        )
    assert caught[0].filename == __file__
    for bad in (-1.0, np.nan, np.inf):
        with pytest.raises(ValueError, match="depth_tolerance must be a finite number of at least 0"):
            lt.DD3(N, *PARAMS, nodes["xyz"], nodes["exact"], 2, 1, 2, depth_tolerance=bad)


def test_the_fit_its_check_and_its_controls_count_ties_as_the_sampler_does(nodes):
    graph = lt.DD3(N, *PARAMS, nodes["xyz"], nodes["blurred"], 4, 5, 6, depth_tolerance=1e-6)
    tolerant = fit.dd3(graph, nodes["xyz"], nodes["blurred"], depth_tolerance=1e-6)
    exact = fit.dd3(graph, nodes["xyz"], nodes["exact"])
    assert np.array_equal(tolerant.estimate, exact.estimate)
    assert [row["observed"] for row in tolerant.check().rows] == [row["observed"] for row in exact.check().rows]
    assert tolerant.options == {"depth_tolerance": 1e-6} and "depth_tolerance 1e-06" in str(tolerant)
    assert tolerant.to_json()["params"]["depth_tolerance"] == 1e-6
    result = controls(tolerant, graph, 3, seed1=4, statistics="edges")
    drawn = result.draw(1)
    again = lt.DD3(
        N, *tolerant.params, nodes["xyz"], nodes["blurred"], result.shares, *result.seeds[1], depth_tolerance=1e-6
    )
    assert np.array_equal(drawn.col, again.col) and result.values["edges"][1] == len(again)


def test_ties_the_data_do_not_have_show_as_warnings_beside_the_aic():
    """Left and right homologs share a depth exactly; the graph was not drawn with them equal."""
    rng = np.random.default_rng(9)
    half = N // 2
    left = rng.uniform(0, 100, (half, 3))
    xyz = np.vstack([left, left * [-1, 1, 1] + [200, 0, 0]])
    depth = xyz[:, 1].copy()
    broken = depth + np.concatenate([np.zeros(half), np.full(half, 1e-9)])
    graph = lt.DD3(N, 0.5, 0.01, 0.5, 0.01, xyz, broken, 4, 1, 2)
    with pytest.warns(UserWarning, match="equal depth"):
        tied = fit.dd3(graph, xyz, depth, label="depth = y")
    apart = fit.dd3(graph, xyz, broken, label="ties broken")
    table = str(fit.compare(tied, apart))
    line = next(line for line in table.splitlines() if "depth = y" in line)
    assert "equal depth" in line and "totals" in line
    assert "none" in next(line for line in table.splitlines() if "ties broken" in line)


@pytest.mark.cli
def test_the_command_line_records_the_tolerance_and_samples_with_it(nodes, tmp_path, capsys):
    from cli_support import run

    from linkgen_tools import demo

    population = {"xyz": nodes["xyz"], "depths": nodes["blurred"], "mtypes": np.zeros(N, np.uint8)}
    demo.write_nodes(tmp_path / "nodes.csv", population)
    graph = lt.DD3(N, *PARAMS, nodes["xyz"], nodes["blurred"], 4, 5, 6, depth_tolerance=1e-6)
    lgio.write_edges(tmp_path / "g.npz", graph.row, graph.col, {"n": N})
    argv = [
        "fit",
        "DD3",
        "--edges",
        tmp_path / "g.npz",
        "--nodes",
        tmp_path / "nodes.csv",
        "--out",
        tmp_path / "f.json",
    ]
    status, _, err = run([*argv, "--depth-tolerance", 1e-6], capsys)
    assert status == 0, err
    assert json.loads((tmp_path / "f.json").read_text())["params"]["depth_tolerance"] == 1e-6
    status, _, err = run(
        [
            "sample",
            "DD3",
            "--nodes",
            tmp_path / "nodes.csv",
            "--params",
            tmp_path / "f.json",
            "--shares",
            4,
            "--seed1",
            5,
            "--seed2",
            6,
            "--out",
            tmp_path / "again.npz",
        ],
        capsys,
    )
    assert status == 0, err
    row, col, info = lgio.read_edges(tmp_path / "again.npz")
    fitted = json.loads((tmp_path / "f.json").read_text())["params"]
    expected = lt.DD3(
        N,
        fitted["a1"],
        fitted["b1"],
        fitted["a2"],
        fitted["b2"],
        nodes["xyz"],
        nodes["blurred"],
        4,
        5,
        6,
        depth_tolerance=1e-6,
    )
    assert np.array_equal(col, expected.col) and info["params"]["depth_tolerance"] == 1e-6
    status, _, err = run(
        ["fit", "DD2", "--edges", tmp_path / "g.npz", "--nodes", tmp_path / "nodes.csv", "--depth-tolerance", 1e-6],
        capsys,
    )
    assert status == 2 and "--depth-tolerance is for DD3, not DD2" in err
