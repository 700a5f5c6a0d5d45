"""Edge files of every format are checked alike, fits of different graphs are not compared,
and a dataset is read only as what its metadata says it is."""

import json

import numpy as np
import pytest

import linkgen_tools
from cli_support import run
from linkgen_tools import fit, shards
from linkgen_tools import io as lgio

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]
pa = pytest.importorskip("pyarrow")
parquet = pytest.importorskip("pyarrow.parquet")
N = 60
DD2 = ["--param", "a=0.5", "--param", "b=0.01"]


def write_edge_file(path, row, col):
    """An edge file as another program writes one, in the format of the path's suffix."""
    if path.suffix == ".csv":
        path.write_text("row,col\n" + "".join(f"{r},{c}\n" for r, c in zip(row, col)))
    elif path.suffix == ".parquet":
        parquet.write_table(pa.table({"row": row, "col": col}), path)
    else:
        np.savez(path, row=row, col=col)


BAD_INDICES = {
    "2^32": np.array([0, 2**32]),
    "2^40": np.array([0, 2**40]),
    "-1": np.array([0, -1]),
    "0.9": np.array([0.0, 0.9]),
    "-0.5": np.array([0.0, -0.5]),
    "NaN": np.array([0.0, np.nan]),
    "inf": np.array([0.0, np.inf]),
}


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".npz"])
@pytest.mark.parametrize("value", BAD_INDICES)
def test_every_format_refuses_what_is_no_node_index(tmp_path, capsys, suffix, value):
    path = tmp_path / f"edges{suffix}"
    write_edge_file(path, np.array([1, 2]), BAD_INDICES[value])
    with pytest.raises(lgio.InputError, match="node indices"):
        lgio.read_edges(path)
    status, _, err = run(["fit", "ER", "--edges", path, "--n", 10], capsys)
    assert status == 2 and str(path) in err and len(err.strip().splitlines()) == 1, err


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".npz"])
def test_every_format_refuses_an_index_beyond_the_nodes(tmp_path, capsys, work, suffix):
    path = tmp_path / f"edges{suffix}"
    write_edge_file(path, np.array([1, 2]), np.array([3, N]))
    for argv in (
        ["fit", "DD2", "--edges", path, "--nodes", work / "nodes.csv"],
        ["report", path, "--nodes", work / "nodes.csv", "--out", tmp_path / "r.png"],
    ):
        status, _, err = run(argv, capsys)
        assert status == 2 and len(err.strip().splitlines()) == 1 and "0 .. 59" in err, err


@pytest.fixture
def sampled(work, capsys):
    """An ER graph without edges as linkgen sample writes it (a header only), its fit, and the nodes."""
    argv = ["sample", "ER", "--n", N, "--param", "p=0", "--shares", 2, "--seed1", 1, "--seed2", 2]
    assert run([*argv, "--out", work / "none.csv"], capsys)[0] == 0
    assert (work / "none.csv").read_text() == "row,col\n"
    return work


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".npz"])
def test_an_edge_file_with_no_edges_is_read_by_fit_report_and_controls(sampled, capsys, suffix):
    pytest.importorskip("matplotlib")
    path = sampled / f"empty{suffix}"
    if suffix == ".csv":
        path = sampled / "none.csv"
    else:
        write_edge_file(path, np.array([], np.uint32), np.array([], np.uint32))
    status, out, err = run(["fit", "ER", "--edges", path, "--n", N, "--out", sampled / "er.json"], capsys)
    assert status == 0 and "0 edges" in out, err
    status, _, err = run(["report", path, "--nodes", sampled / "nodes.csv", "--out", sampled / "r.png"], capsys)
    assert status == 0, err
    argv = ["controls", "--params", sampled / "er.json", "--edges", path, "--count", 3, "--seed1", 1]
    status, out, err = run(argv, capsys)
    assert status == 0 and "3 controls of ER" in out, err


@pytest.fixture
def two_graphs(work, capsys):
    """A DD2 graph, the same graph with its node labels permuted, and a fit of each (params files)."""
    argv = ["sample", "DD2", "--nodes", work / "nodes.csv", *DD2, "--shares", 2, "--seed1", 1, "--seed2", 2]
    assert run([*argv, "--out", work / "g.npz"], capsys)[0] == 0
    row, col, _ = lgio.read_edges(work / "g.npz")
    relabel = np.random.default_rng(3).permutation(N).astype(np.uint32)
    lgio.write_edges(work / "permuted.npz", relabel[row], relabel[col], {"n": N})
    for name in ("g", "permuted"):
        status, _, err = run(
            [
                "fit",
                "DD2",
                "--edges",
                work / f"{name}.npz",
                "--nodes",
                work / "nodes.csv",
                "--out",
                work / f"{name}.json",
            ],
            capsys,
        )
        assert status == 0, err
    return work


def test_compare_refuses_fits_of_different_graphs(two_graphs, capsys):
    first, second = (json.loads((two_graphs / f"{name}.json").read_text()) for name in ("g", "permuted"))
    assert first["graph"]["edges"] == second["graph"]["edges"] and first["graph"]["n"] == N
    assert first["graph"]["sha256"] != second["graph"]["sha256"]
    status, _, err = run(["compare", two_graphs / "g.json", two_graphs / "permuted.json"], capsys)
    assert status == 2 and "not of the same graph" in err and len(err.strip().splitlines()) == 1, err
    # Fits of one graph are compared, also when one of them needs no node data.
    status, _, err = run(["fit", "ER", "--edges", two_graphs / "g.npz", "--out", two_graphs / "er.json"], capsys)
    assert status == 0, err
    status, out, err = run(["compare", two_graphs / "g.json", two_graphs / "er.json"], capsys)
    assert status == 0 and "ΔAIC" in out, err


def test_the_graph_fingerprint_is_of_the_edges_and_the_node_count_only():
    from linkgen_tools.io.provenance import graph_fingerprint

    row, col = np.array([3, 0, 1, 0]), np.array([1, 2, 0, 2])
    once = graph_fingerprint(row, col, 5)
    # Order and repeats do not matter; the node count and every edge do.
    assert graph_fingerprint(row[::-1], col[::-1], 5) == once and once["edges"] == 3
    assert graph_fingerprint(row, col, 6) != once and graph_fingerprint(row[:1], col[:1], 5) != once
    with pytest.warns(UserWarning, match="1 repeated edges"):
        fitted = fit.er((row, col), n=5)
    assert fitted.graph == once and fitted.to_json()["graph"] == once
    relabelled = fit.er((col[:3], row[:3]), n=5)
    with pytest.raises(ValueError, match="not of the same graph"):
        fit.compare(fitted, relabelled)


def flip_a_data_byte(file):
    """Flip a bit in the first column chunk, which the footer's checksum does not cover."""
    data = bytearray(file.read_bytes())
    data[16] ^= 0x01
    file.write_bytes(bytes(data))


@pytest.fixture
def dataset(work, capsys):
    """A DD2 dataset of three parts on nodes.csv, and the params file of its fit."""
    argv = ["sample", "DD2", "--nodes", work / "nodes.csv", *DD2, "--shares", 3, "--seed1", 1, "--seed2", 2]
    assert run([*argv, "--parts", 3, "--out", work / "d"], capsys)[0] == 0
    status, _, err = run(
        ["fit", "DD2", "--edges", work / "d", "--nodes", work / "nodes.csv", "--out", work / "dd2.json"], capsys
    )
    assert status == 0, err
    return work


def readers(work):
    return {
        "fit": ["fit", "DD2", "--edges", work / "d", "--nodes", work / "nodes.csv"],
        "controls": [
            "controls",
            "--params",
            work / "dd2.json",
            "--nodes",
            work / "nodes.csv",
            "--edges",
            work / "d",
            "--count",
            2,
        ],
        "report": ["report", work / "d", "--nodes", work / "nodes.csv", "--out", work / "r.png"],
    }


@pytest.mark.parametrize("command", ["fit", "controls", "report"])
def test_a_flipped_bit_in_a_part_is_found_by_every_command_that_reads_it(dataset, capsys, command):
    pytest.importorskip("matplotlib")
    flip_a_data_byte(dataset / "d" / "part-00001.parquet")
    status, _, err = run(readers(dataset)[command], capsys)
    assert status == 2 and "part-00001.parquet" in err and "checksum" in err, err
    assert len(err.strip().splitlines()) == 1


def edit(key, value):
    def change(document):
        document[key] = value(document[key]) if callable(value) else value

    return change


METADATA_EDITS = {
    "params": edit("params", lambda params: dict(params, a=0.9)),
    "seed1": edit("seed1", lambda seed: seed + 1),
    "seed2": edit("seed2", 7),
    "shares": edit("shares", 4),
    "model": edit("model", "Bogus"),
    "another model": edit("model", "ER"),
    "column types": edit("columns", {"row": "int64", "col": "int64"}),
    "n": edit("n", N + 1),
}


@pytest.mark.parametrize("change", METADATA_EDITS)
@pytest.mark.parametrize("command", ["fit", "controls", "report", "read_dataset"])
def test_metadata_that_does_not_match_the_parts_is_refused(dataset, capsys, change, command):
    pytest.importorskip("matplotlib")
    metadata = dataset / "d" / shards.METADATA_NAME
    document = json.loads(metadata.read_text())
    METADATA_EDITS[change](document)
    metadata.write_text(json.dumps(document))
    if command == "read_dataset":
        with pytest.raises(lgio.InputError, match=str(metadata)):
            shards.read_dataset(dataset / "d")
        return
    status, _, err = run(readers(dataset)[command], capsys)
    assert status == 2 and len(err.strip().splitlines()) == 1 and "_linkgen.json" in err, err


def test_a_dataset_as_written_is_read_by_every_command(dataset, capsys):
    pytest.importorskip("matplotlib")
    for argv in readers(dataset).values():
        status, _, err = run(argv, capsys)
        assert status == 0, err
    row, col, _ = shards.read_dataset(dataset / "d")
    assert len(row) == len(linkgen_tools.DD2(N, 0.5, 0.01, linkgen_tools.demo.population(N)["xyz"], 3, 1, 2))
