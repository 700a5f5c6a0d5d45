"""Node tables with an id column, and edge files that name nodes by id, through fit, controls, report and sample."""

import json
import warnings

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import io as lgio
from cli_support import run

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]

N = 500
A, B = 0.4, 0.0125


@pytest.fixture(scope="module")
def graph():
    """Positions and a DD2 graph on them, in the nodes' own order."""
    xyz = np.random.default_rng(3).uniform(0, 500, (N, 3))
    edges = linkgen_tools.DD2(N, A, B, xyz, 4, 1, 2)
    return xyz, edges.row.astype(np.int64), edges.col.astype(np.int64)


def write_nodes(path, xyz, order, ids, id_name="id", types=None):
    """A node table with the rows in `order`, each with its id (and type name)."""
    header = f"{id_name},x,y,z" + (",type" if types is not None else "")
    lines = [header]
    for node in order:
        line = f"{ids[node]}," + ",".join(repr(float(v)) for v in xyz[node])
        lines.append(line + (f",{types[node]}" if types is not None else ""))
    path.write_text("\n".join(lines) + "\n")


def write_edges(path, row, col, names=("row", "col")):
    path.write_text(f"{names[0]},{names[1]}\n" + "".join(f"{r},{c}\n" for r, c in zip(row, col)))


def fitted_params(work, edges, nodes, capsys, *extra, name="fit.json"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, out, err = run(
            ["fit", "DD2", "--edges", edges, "--nodes", nodes, "--out", work / name, "--force", *extra], capsys
        )
    assert status == 0, err
    return json.loads((work / name).read_text()), out


def test_a_shuffled_node_table_with_an_id_column_gives_the_in_order_fit(graph, tmp_path, capsys):
    xyz, row, col = graph
    write_edges(tmp_path / "edges.csv", row, col)
    write_nodes(tmp_path / "in-order.csv", xyz, range(N), range(N))
    write_nodes(tmp_path / "shuffled.csv", xyz, np.random.default_rng(4).permutation(N), range(N))
    in_order, _ = fitted_params(tmp_path, tmp_path / "edges.csv", tmp_path / "in-order.csv", capsys)
    shuffled, out = fitted_params(tmp_path, tmp_path / "edges.csv", tmp_path / "shuffled.csv", capsys)
    assert "nodes named by their ids in the column 'id'" in out
    np.testing.assert_allclose(shuffled["fit"]["estimate"], in_order["fit"]["estimate"], rtol=1e-9)
    assert shuffled["params"]["b"] == pytest.approx(B, rel=0.05)
    # The record keeps the mapping: the id column and a fingerprint of the ids in the table's order.
    assert shuffled["nodes"]["columns"]["id"] == "id" and shuffled["nodes"]["ids"]["column"] == "id"
    assert shuffled["nodes"]["ids"]["sha256"] != in_order["nodes"]["ids"]["sha256"]


@pytest.mark.parametrize(
    "ids",
    [
        lambda rng: rng.choice(10**12, N, replace=False) + 720575940000000000,  # body ids beyond 2^32
        lambda rng: np.array([f"cell-{k:04d}" for k in rng.permutation(N)]),  # text
    ],
    ids=["body-ids", "text-ids"],
)
def test_edges_that_name_nodes_by_id_work_through_fit_controls_and_report(graph, tmp_path, capsys, ids):
    pytest.importorskip("matplotlib")
    xyz, row, col = graph
    rng = np.random.default_rng(7)
    names = ids(rng)
    types = np.where(np.arange(N) % 3 == 0, "inh", "exc")
    order = rng.permutation(N)
    write_nodes(tmp_path / "cells.csv", xyz, order, names, id_name="node_id", types=types)
    write_edges(tmp_path / "synapses.csv", names[row], names[col], names=("pre", "post"))
    columns = ["--edge-columns", "row=pre,col=post"]
    by_id, _ = fitted_params(tmp_path, tmp_path / "synapses.csv", tmp_path / "cells.csv", capsys, *columns)

    # The same graph by row indices on the table in the nodes' order fits the same.
    write_nodes(tmp_path / "plain.csv", xyz, range(N), range(N), id_name="label")
    write_edges(tmp_path / "plain-edges.csv", row, col)
    by_row, _ = fitted_params(tmp_path, tmp_path / "plain-edges.csv", tmp_path / "plain.csv", capsys, name="rows.json")
    np.testing.assert_allclose(by_id["fit"]["estimate"], by_row["fit"]["estimate"], rtol=1e-9)
    assert by_id["nodes"]["ids"]["column"] == "node_id"

    status, out, err = run(
        [
            "controls",
            "--params",
            tmp_path / "fit.json",
            "--nodes",
            tmp_path / "cells.csv",
            "--edges",
            tmp_path / "synapses.csv",
            *columns,
            "--count",
            3,
            "--seed1",
            1,
            "--out",
            tmp_path / "controls.json",
        ],
        capsys,
    )
    assert status == 0, err
    table = json.loads((tmp_path / "controls.json").read_text())
    measured = {entry["statistic"]: entry["measured"] for entry in table["statistics"]}
    assert measured["edges"] == len(row)
    assert measured["reciprocal_pairs"] == linkgen_tools.stats.reciprocal_pairs((row, col), N)
    assert table["ids"] == by_id["nodes"]["ids"]

    status, out, err = run(
        [
            "report",
            tmp_path / "synapses.csv",
            "--nodes",
            tmp_path / "cells.csv",
            "--columns",
            "mtype=type",
            *columns,
            "--out",
            tmp_path / "report.png",
        ],
        capsys,
    )
    assert status == 0, err
    assert f"{N:,} nodes, {len(row):,} edges" in out


def test_sample_keeps_the_mapping_in_what_it_writes(graph, tmp_path, capsys):
    """A graph sampled on a node table with ids reads back as the same graph whatever its format:
    the .npz file holds row indices with the ids beside them, the .csv file, which records nothing,
    names the nodes by id."""
    xyz, _, _ = graph
    rng = np.random.default_rng(8)
    ids = rng.choice(10**9, N, replace=False)
    write_nodes(tmp_path / "cells.csv", xyz, range(N), ids)
    common = ["sample", "DD2", "--nodes", tmp_path / "cells.csv", "--param", f"a={A}", "--param", f"b={B}"]
    seeds = ["--shares", 4, "--seed1", 1, "--seed2", 2]
    for name in ("g.npz", "g.csv"):
        status, _, err = run([*common, *seeds, "--out", tmp_path / name], capsys)
        assert status == 0, err
    row, col, info = lgio.read_edges(tmp_path / "g.npz")
    expected = linkgen_tools.DD2(N, A, B, xyz, 4, 1, 2)
    assert np.array_equal(row, expected.row) and np.array_equal(col, expected.col)
    assert info["ids"]["column"] == "id"
    with np.load(tmp_path / "g.npz") as data:
        assert np.array_equal(data["ids"], ids)
    lines = (tmp_path / "g.csv").read_text().splitlines()
    assert lines[1] == f"{ids[expected.row[0]]},{ids[expected.col[0]]}"
    # Read with the node table, both are the sampled graph.
    table = lgio.nodes.read_node_table(tmp_path / "cells.csv", "DD2")
    for name in ("g.npz", "g.csv"):
        row, col, _ = lgio.read_edges(tmp_path / name, ids=table.ids)
        assert np.array_equal(row, expected.row) and np.array_equal(col, expected.col), name


@pytest.mark.parametrize(
    "nodes, edges, extra, message",
    [
        ("id,x,y,z\n1,0,0,0\n2,1,0,0\n2,0,1,0\n", "row,col\n1,2\n", [], "id 2 of column 'id' is in rows 1 and 2"),
        ("id,x,y,z\n1,0,0,0\n,1,0,0\n3,0,1,0\n", "row,col\n1,3\n", [], "column 'id' has no value in row 1"),
        ("id,x,y,z\n1,0,0,0\n2,1,0,0\n3,0,1,0\n", "row,col\n1,2\n3,4\n", [], "names node 4 (edge 1), which is not"),
        ("id,node,x,y,z\n1,1,0,0,0\n2,2,1,0,0\n", "row,col\n1,2\n", [], "name it with --columns id=NAME"),
        ("key,x,y,z\n1,0,0,0\n2,1,0,0\n", "row,col\n1,2\n", ["--columns", "id=cell"], "has no column 'cell'"),
        ("x,y,z\n0,0,0\n1,0,0\n", "pre,post\n0,1\n", [], "its columns: pre, post; name others with --edge-columns"),
        ("x,y,z\n0,0,0\n1,0,0\n", "a,b\n0,1\n", ["--edge-columns", "row=pre"], "has the columns 'pre' and 'col'"),
    ],
    ids=["repeated-id", "missing-id", "unknown-id", "two-id-columns", "no-such-id-column", "pre-post", "half-named"],
)
def test_ids_and_edge_columns_that_cannot_be_used_are_one_line(tmp_path, capsys, nodes, edges, extra, message):
    (tmp_path / "nodes.csv").write_text(nodes)
    (tmp_path / "edges.csv").write_text(edges)
    argv = ["fit", "DD2", "--edges", tmp_path / "edges.csv", "--nodes", tmp_path / "nodes.csv", *extra]
    status, out, err = run(argv, capsys)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and message in err, err


def test_columns_id_empty_names_nodes_by_row_despite_an_id_column(graph, tmp_path, capsys):
    xyz, row, col = graph
    write_nodes(tmp_path / "nodes.csv", xyz, range(N), np.arange(N) + 1)
    write_edges(tmp_path / "edges.csv", row, col)
    # By id, node 0 is unknown (the ids count from 1); by row, the graph fits.
    status, _, err = run(["fit", "DD2", "--edges", tmp_path / "edges.csv", "--nodes", tmp_path / "nodes.csv"], capsys)
    assert status == 2 and "names node 0" in err
    document, out = fitted_params(tmp_path, tmp_path / "edges.csv", tmp_path / "nodes.csv", capsys, "--columns", "id=")
    assert "named by their ids" not in out and document["nodes"]["columns"]["id"] == ""
    assert document["params"]["b"] == pytest.approx(B, rel=0.05)


@pytest.mark.parametrize("name", ["fit", "report"])
def test_a_graph_sampled_on_ids_is_refused_with_the_same_ids_in_another_order(graph, tmp_path, capsys, name):
    pytest.importorskip("matplotlib")
    xyz, _, _ = graph
    write_nodes(tmp_path / "shuffled.csv", xyz, np.random.default_rng(4).permutation(N), range(N))
    write_nodes(tmp_path / "in-order.csv", xyz, range(N), range(N))
    status, _, err = run(
        ["sample", "DD2", "--nodes", tmp_path / "shuffled.csv", "--param", f"a={A}", "--param", f"b={B}"]
        + ["--shares", 4, "--out", tmp_path / "g"],
        capsys,
    )
    assert status == 0, err
    argv = {
        "fit": ["fit", "DD2", "--edges", tmp_path / "g", "--nodes"],
        "report": ["report", tmp_path / "g", "--out", tmp_path / "r.png", "--nodes"],
    }[name]
    status, _, err = run([*argv, tmp_path / "in-order.csv"], capsys)
    assert status == 2 and "its ids in another order" in err and err.count("\n") == 1
    status, _, err = run([*argv, tmp_path / "shuffled.csv"], capsys)
    assert status == 0, err
