"""Node values as files give them: what is not a number is refused with the column and
the node, NaN positions are taken by linkgen's rule but never in silence."""

import json
import warnings

import numpy as np
import pytest

import linkgen
import linkgen_tools
from linkgen_tools import catalog
from cli_support import run

pyarrow = pytest.importorskip("pyarrow")
N = 40


@pytest.fixture
def xyz():
    return np.random.default_rng(5).uniform(0, 100, (N, 3))


def sample_dd2(tmp_path, capsys, nodes):
    return run(
        [
            "sample",
            "DD2",
            "--nodes",
            nodes,
            "--param",
            "a=0.5",
            "--param",
            "b=0.01",
            "--shares",
            2,
            "--seed1",
            1,
            "--seed2",
            2,
            "--out",
            tmp_path / "g.npz",
        ],
        capsys,
    )


def write_csv(path, header, rows):
    path.write_text(",".join(header) + "\n" + "".join(",".join(map(str, row)) + "\n" for row in rows))
    return path


def write_json(path, data):
    path.write_text(data if isinstance(data, str) else json.dumps(data))
    return path


REFUSED = {
    "a csv column twice": lambda d, xyz: write_csv(
        d / "n.csv", ["x", "y", "z", "x"], np.column_stack((xyz, xyz[:, 0])).tolist()
    ),
    "a json key twice": lambda d, xyz: write_json(
        d / "n.json",
        "{"
        + ", ".join(f'"{name}": {json.dumps(values)}' for name, values in (*zip("xyz", xyz.T.tolist()), ("x", [0] * N)))
        + "}",
    ),
    "numbers as text in json": lambda d, xyz: write_json(
        d / "n.json", [{"x": str(x), "y": y, "z": z} for x, y, z in xyz.tolist()]
    ),
    "dates in csv": lambda d, xyz: write_csv(
        d / "n.csv", ["x", "y", "z"], [[f"2024-01-{i % 28 + 1:02d}", y, z] for i, (_, y, z) in enumerate(xyz.tolist())]
    ),
    "true and false in json": lambda d, xyz: write_json(
        d / "n.json", {"x": [bool(i % 2) for i in range(N)], "y": xyz[:, 1].tolist(), "z": xyz[:, 2].tolist()}
    ),
    "a word in a json column": lambda d, xyz: write_json(
        d / "n.json", {"x": ["far"] + xyz[1:, 0].tolist(), "y": xyz[:, 1].tolist(), "z": xyz[:, 2].tolist()}
    ),
}


@pytest.mark.parametrize("case", REFUSED)
def test_node_columns_that_are_not_numbers_are_refused_in_one_line(tmp_path, capsys, xyz, case):
    nodes = REFUSED[case](tmp_path, xyz)
    status, _, err = sample_dd2(tmp_path, capsys, nodes)
    assert status == 2 and len(err.strip().splitlines()) == 1 and "'x'" in err, err
    assert not (tmp_path / "g.npz").exists()


def with_one_value(xyz, column, value):
    """The rows of xyz as records, node 7's value in `column` replaced."""
    rows = []
    for i, point in enumerate(xyz.tolist()):
        row = dict(zip("xyz", point))
        if i == 7:
            row[column] = value
        rows.append(row)
    return rows


# (how node 7's value is written, the column it is in)
NAN_NODES = {
    "an empty csv cell": (
        lambda d, rows: write_csv(d / "n.csv", "xyz", [[r["x"], r["y"], r["z"]] for r in rows]),
        "x",
        "",
    ),
    "nan in csv": (lambda d, rows: write_csv(d / "n.csv", "xyz", [[r["x"], r["y"], r["z"]] for r in rows]), "y", "nan"),
    "a missing json field": (lambda d, rows: write_json(d / "n.json", rows), "z", "absent"),
    "json null": (lambda d, rows: write_json(d / "n.json", {k: [r[k] for r in rows] for k in "xyz"}), "y", None),
}


@pytest.mark.parametrize("case", NAN_NODES)
def test_a_nan_position_from_a_file_is_sampled_by_the_rule_with_a_warning(tmp_path, capsys, xyz, case):
    from linkgen_tools.io import edgefiles

    write, column, value = NAN_NODES[case]
    rows = with_one_value(xyz, column, value)
    if value == "absent":
        del rows[7][column]
    status, _, err = sample_dd2(tmp_path, capsys, write(tmp_path, rows))
    assert status == 0, err
    assert [line for line in err.splitlines() if "warning" in line] == [
        "linkgen: warning: xyz[7] holds NaN: that node never connects"
    ], err
    row, col, _ = edgefiles.read_edges(tmp_path / "g.npz")
    with_nan = xyz.copy()
    with_nan[7, "xyz".index(column)] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", linkgen_tools.NodeValueWarning)
        want = linkgen_tools.DD2(N, 0.5, 0.01, with_nan, 2, 1, 2)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert 7 not in row and 7 not in col and len(row) > 0


@pytest.mark.parametrize("model", ["DD2", "DD3", "DD2_block_pre", "DD2_block"])
def test_linkgen_tools_warns_of_nan_positions_naming_the_node(xyz, model):
    nodes = {"xyz": xyz.copy(), "depths": xyz[:, 2].copy(), "mtypes": np.zeros(N, dtype=np.uint8)}
    nodes["xyz"][[3, 9, 11], 1] = np.nan
    params = {
        "DD2": {"a": 0.5, "b": 0.01},
        "DD3": {"a1": 0.5, "b1": 0.01, "a2": 0.4, "b2": 0.02},
        "DD2_block_pre": {"pathways": [[0.5, 0.01]]},
        "DD2_block": {"pathways": [[[0.5, 0.01]]]},
    }[model]
    args = catalog.sampler_arguments(model, N, params, nodes)
    with pytest.warns(linkgen_tools.NodeValueWarning, match=r"xyz\[3\] holds NaN \(and 2 more nodes\)"):
        edges = getattr(linkgen_tools, model)(*args, 2, 1, 2)
    assert not {3, 9, 11} & (set(edges.row.tolist()) | set(edges.col.tolist()))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        getattr(linkgen, model)(*args, 2, 1, 2)  # linkgen keeps its rule, without a word


def test_nan_beyond_the_nodes_in_use_and_nan_depths(xyz):
    beyond = np.vstack((xyz, [[np.nan, 0, 0]]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        linkgen_tools.DD2(N, 0.5, 0.01, beyond, 2, 1, 2)
    depths = xyz[:, 2].copy()
    depths[4] = np.nan
    with pytest.warns(
        linkgen_tools.NodeValueWarning, match=r"depths\[4\] holds NaN: its pairs take the rule"
    ) as caught:
        linkgen_tools.DD3(N, 0.5, 0.01, 0.4, 0.02, xyz, depths, 2, 1, 2)
    assert caught[0].filename == __file__  # the caller's line, not linkgen_tools' own
