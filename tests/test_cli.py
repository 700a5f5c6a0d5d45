"""The linkgen command line end to end: files in, edges out, equal to the in-process graphs."""

import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import catalog, demo, shards
from linkgen_tools import io as lgio
from cli_support import run
from model_cases import cli_options, example_parameters

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]

pytest.importorskip("pyarrow")
SEEDS = ("--seed1", "11", "--seed2", "23")
N = 240


def expected(model, population, shares, params):
    args = catalog.sampler_arguments(model, N, params, population)
    return getattr(linkgen_tools, model)(*args, shares, 11, 23)


def leftovers(folder):
    return sorted(p.name for p in Path(folder).rglob("*") if ".partial" in p.name or p.name.endswith(".old"))


TABLES = {
    "SBM": np.linspace(0.01, 0.2, 64).reshape(8, 8),
    "DD2_block_pre": np.column_stack((np.linspace(0.1, 0.5, 8), np.linspace(0.002, 0.01, 8))),
    "DD2_block": np.stack((np.linspace(0.1, 0.5, 64).reshape(8, 8), np.full((8, 8), 0.006)), axis=-1),
}
SCALARS = {"DD2": {"a": 0.3, "b": 0.008}, "DD3": {"a1": 0.3, "b1": 0.007, "a2": 0.2, "b2": 0.01}}


def model_options(model, folder):
    """The CLI options and the params dict of one call of `model` over the population's types."""
    params = example_parameters(model, demo.TYPE_COUNT)
    return cli_options(params, folder), params


@pytest.mark.parametrize("model", catalog.MODELS)
@pytest.mark.parametrize("output", ["graph", "graph.npz", "graph.csv"])
def test_sample_writes_the_in_process_graph(work, population, capsys, model, output):
    options, params = model_options(model, work)
    status, out, err = run(
        [
            "sample",
            model,
            "--nodes",
            work / "nodes.csv",
            *options,
            "--shares",
            7,
            *SEEDS,
            "--parts",
            3,
            "--out",
            work / output,
        ],
        capsys,
    )
    assert status == 0, err
    row, col, info = lgio.read_edges(work / output)
    want = expected(model, population, 7, params)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    last = out.strip().splitlines()[-1]
    assert f"{len(want):,} edges" in last and "seeds 11 23" in last and "density" in last
    if output != "graph.csv":
        assert (info["model"], info["n"], info["shares"], info["seed1"], info["seed2"]) == (model, N, 7, 11, 23)
    assert leftovers(work) == []


def test_parquet_dataset_parts_are_share_runs_in_file_order(work, population, capsys):
    status, _, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            "--param",
            "a=0.3",
            "--param",
            "b=0.008",
            "--shares",
            12,
            *SEEDS,
            "--parts",
            5,
            "--out",
            work / "g",
        ],
        capsys,
    )
    assert status == 0, err
    document = shards.open_dataset(work / "g")
    names = [part["name"] for part in document["files"]]
    assert names == sorted(names) == sorted(p.name for p in (work / "g").glob("*.parquet"))
    assert [part["shares"] for part in document["files"]] == [[0, 2], [2, 4], [4, 7], [7, 9], [9, 12]]
    # Any Parquet reader sees the edges in share order, metadata file skipped.
    import pyarrow.parquet as pq

    table = pq.read_table(work / "g")
    want = expected("DD2", population, 12, SCALARS["DD2"])
    np.testing.assert_array_equal(table.column("row").to_numpy(), want.row)
    assert document["edges"] == len(want) == sum(part["edges"] for part in document["files"])
    assert set(document["versions"]) >= {"python", "linkgen", "numpy", "pyarrow"}
    assert document["inputs"]["xyz"]["shape"] == [N, 3]


@pytest.mark.parametrize("node_format", ["parquet", "json-records", "json-columns"])
def test_nodes_from_parquet_and_json_with_renamed_columns(work, population, capsys, node_format):
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = {
        "px": population["xyz"][:, 0],
        "py": population["xyz"][:, 1],
        "pz": population["xyz"][:, 2],
        "cell": population["mtypes"].astype(np.int64),
    }
    if node_format == "parquet":
        path = work / "nodes.parquet"
        pq.write_table(pa.table(columns), path)
    else:
        path = work / "nodes.json"
        if node_format == "json-columns":
            path.write_text(json.dumps({k: v.tolist() for k, v in columns.items()}))
        else:
            path.write_text(json.dumps([{k: v[i].item() for k, v in columns.items()} for i in range(N)]))
    options, params = model_options("DD2_block", work)
    status, _, err = run(
        [
            "sample",
            "DD2_block",
            "--nodes",
            path,
            "--columns",
            "px,py,pz,,cell",
            *options,
            "--shares",
            4,
            *SEEDS,
            "--out",
            work / "g.npz",
        ],
        capsys,
    )
    assert status == 0, err
    row, col, _ = lgio.read_edges(work / "g.npz")
    want = expected("DD2_block", population, 4, params)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)


def test_table_forms_read_the_same(tmp_path):
    pre = TABLES["DD2_block_pre"].tolist()
    block = TABLES["DD2_block"].tolist()
    sbm = TABLES["SBM"].tolist()
    forms = {
        ("SBM", "wide.csv"): "\n".join(",".join(repr(v) for v in r) for r in sbm),
        ("SBM", "long.csv"): "source,target,p\n"
        + "\n".join(f"{t},{s},{sbm[t][s]!r}" for t in range(8) for s in range(8)),
        ("DD2_block_pre", "wide.csv"): "a,b\n" + "\n".join(f"{a!r},{b!r}" for a, b in pre),
        ("DD2_block_pre", "long.csv"): "b,a,source\n"
        + "\n".join(f"{pre[t][1]!r},{pre[t][0]!r},{t}" for t in reversed(range(8))),
        ("DD2_block", "wide.csv"): "\n".join(
            ",".join(repr(v) for v in r) for r in TABLES["DD2_block"].reshape(8, 16).tolist()
        ),
        ("DD2_block", "long.csv"): "source,target,a,b\n"
        + "\n".join(f"{t},{s},{block[t][s][0]!r},{block[t][s][1]!r}" for t in range(8) for s in range(8)),
        ("DD2_block", "params.json"): json.dumps({"model": "DD2_block", "params": {"pathways": block}}),
    }
    for (model, name), text in forms.items():
        path = tmp_path / f"{model}-{name}"
        path.write_text(text)
        np.testing.assert_array_equal(lgio.read_table(path, model), TABLES[model], err_msg=name)


def test_params_file_round_trip_feeds_sample(work, population, capsys):
    lgio.write_params(work / "params.json", "DD3", SCALARS["DD3"], loglikelihood=-12.5)
    assert json.loads((work / "params.json").read_text())["params"] == SCALARS["DD3"]
    status, _, err = run(
        [
            "sample",
            "DD3",
            "--nodes",
            work / "nodes.csv",
            "--params",
            work / "params.json",
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "g.npz",
        ],
        capsys,
    )
    assert status == 0, err
    row, _, _ = lgio.read_edges(work / "g.npz")
    np.testing.assert_array_equal(row, expected("DD3", population, 3, SCALARS["DD3"]).row)
    # --param overrides an entry of the file.
    status, _, err = run(
        [
            "sample",
            "DD3",
            "--nodes",
            work / "nodes.csv",
            "--params",
            work / "params.json",
            "--param",
            "a1=0.9",
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "h.npz",
        ],
        capsys,
    )
    assert status == 0, err
    row, _, _ = lgio.read_edges(work / "h.npz")
    np.testing.assert_array_equal(row, expected("DD3", population, 3, dict(SCALARS["DD3"], a1=0.9)).row)


def test_seeds_left_out_are_drawn_printed_and_recorded(work, population, capsys):
    status, out, err = run(
        ["sample", "ER", "--n", N, "--param", "p=0.1", "--shares", 2, "--out", work / "g.npz"], capsys
    )
    assert status == 0, err
    seed1, seed2 = (int(s) for s in out.split("seeds ")[1].split()[:2])
    row, col, info = lgio.read_edges(work / "g.npz")
    assert (info["seed1"], info["seed2"]) == (seed1, seed2)
    np.testing.assert_array_equal(col, linkgen_tools.ER(N, 0.1, 2, seed1, seed2).col)


BAD_INPUT = [
    (["sample", "DD2", "--nodes", "missing.csv", "--param", "a=1", "--param", "b=1"], "missing.csv: no such file"),
    (
        ["sample", "SBM", "--nodes", "nodes.csv", "--columns", "mtype=kind", "--pathways", "SBM.json"],
        "no column 'kind'",
    ),
    (["sample", "DD4", "--nodes", "nodes.csv"], "unknown model 'DD4'"),
    (["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=0.3", "--param", "b=fast"], "'fast' is not a number"),
    (["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=0.3", "--param", "c=1"], "DD2 has no parameter 'c'"),
    (["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=0.3"], "DD2 needs --param b=VALUE"),
    (
        ["sample", "SBM", "--nodes", "nodes.csv", "--pathways", "short.json"],
        "pathways has entries for 3 types, but type 7 occurs in mtypes",
    ),
    (["sample", "SBM", "--nodes", "nodes.csv", "--pathways", "bad.json"], "bad.json: not valid JSON"),
    (["sample", "DD2", "--nodes", "nodes.csv", "--params", "params.json"], "holds ER parameters, not DD2"),
    (
        [
            "sample",
            "DD2",
            "--nodes",
            "nodes.csv",
            "--columns",
            "x,y,z,depth,mtype,extra",
            "--param",
            "a=1",
            "--param",
            "b=1",
        ],
        "at most 5 columns",
    ),
    (
        ["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=0.3", "--param", "b=1", "--seed1", "-4"],
        "seed1 must be between 0",
    ),
    (["sample", "ER", "--n", "10", "--param", "p=0.1", "--shares", "0"], "--shares must be at least 1"),
    (["sample", "ER", "--param", "p=0.1"], "give --nodes FILE or --n N"),
    (
        ["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=0.3", "--param", "b=1", "--out", "exists.npz"],
        "exists already",
    ),
    (
        ["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=1", "--param", "b=1", "--out", "no/such/dir/g"],
        "no such folder",
    ),
    (["sample", "DD2"], "the following arguments are required"),
    (["report", "nowhere", "--nodes", "nodes.csv"], "nowhere: no such file or dataset"),
    (["report", "incomplete", "--nodes", "nodes.csv"], "not a complete linkgen dataset"),
    (
        ["sample", "ER", "--n", "10", "--param", "p=0.1", "--seed1", "-1"],
        "--seed1 must be between 0 and 2^64-2 (18446744073709551614), got -1",
    ),
    (["sample", "ER", "--n", "10", "--param", "p=0.1", "--seed2", str(2**64 - 1)], "leave --seed2 out"),
    (["sample", "ER", "--n", "10", "--param", "p=0.1", "--out", "bad.txt"], "not a .txt file"),
    (
        ["sample", "DD2", "--nodes", "nodes.csv", "--param", "a=1", "--param", "b=1", "--out", "nodes.csv", "--force"],
        "--out nodes.csv is the --nodes input",
    ),
    (
        ["sample", "DD2", "--nodes", "nodes.csv", "--params", "dd2.json", "--out", "dd2.json", "--force"],
        "--out dd2.json is the --params input",
    ),
]


@pytest.mark.parametrize("argv, message", BAD_INPUT, ids=[m for _, m in BAD_INPUT])
def test_bad_input_is_one_line_exit_2_and_no_output(work, capsys, argv, message):
    (work / "SBM.json").write_text(json.dumps(TABLES["SBM"].tolist()))
    (work / "short.json").write_text(json.dumps(TABLES["SBM"][:3, :3].tolist()))
    (work / "bad.json").write_text("[[0.1, 0.2],")
    (work / "exists.npz").write_text("keep me")
    (work / "incomplete").mkdir()
    (work / "incomplete" / "part-00000.parquet").write_text("")
    lgio.write_params(work / "params.json", "ER", {"p": 0.1})
    lgio.write_params(work / "dd2.json", "DD2", {"a": 0.1, "b": 0.01})
    before = {p.name: p.read_bytes() for p in work.rglob("*") if p.is_file()}
    argv = [*argv, "--shares", "2"] if argv[0] == "sample" and "--shares" not in argv and len(argv) > 2 else argv
    if argv[0] == "sample" and "--out" not in argv and len(argv) > 2:
        argv = [*argv, "--out", "g"]
    cwd = os.getcwd()
    os.chdir(work)
    try:
        status, out, err = run(argv, capsys)
    finally:
        os.chdir(cwd)
    assert status == 2
    assert len(err.strip().splitlines()) == 1, err
    assert message in err and "Traceback" not in err
    assert {p.name: p.read_bytes() for p in work.rglob("*") if p.is_file()} == before


def test_console_script_reports_errors_without_traceback(work):
    script = Path(sys.executable).parent / "linkgen"
    done = subprocess.run(
        [
            script,
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            "--columns",
            "x,y,height",
            "--param",
            "a=1",
            "--param",
            "b=1",
            "--shares",
            "2",
            "--out",
            work / "g",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 2
    assert done.stderr.strip().splitlines() == [done.stderr.strip()]
    assert "no column 'height'" in done.stderr
    assert not (work / "g").exists()


def test_help_texts_cover_every_command_and_option():
    for command in ([], ["sample"], ["demo"], ["report"]):
        done = subprocess.run(
            [sys.executable, "-m", "linkgen_tools.cli", *command, "--help"], capture_output=True, text=True, timeout=60
        )
        assert done.returncode == 0 and "usage: linkgen" in done.stdout
    sample_help = subprocess.run(
        [sys.executable, "-m", "linkgen_tools.cli", "sample", "--help"], capture_output=True, text=True, timeout=60
    ).stdout
    for option in (
        "--nodes",
        "--columns",
        "--param",
        "--pathways",
        "--params",
        "--shares",
        "--seed1",
        "--seed2",
        "--workers",
        "--scheduler",
        "--out",
        "DD2_block_pre",
    ):
        assert option in sample_help


def png_size(path):
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("edges", ["dataset", "npz", "csv"])
def test_report_is_a_png_of_the_expected_size(work, capsys, edges):
    pytest.importorskip("matplotlib")
    options, _ = model_options("DD2_block", work)
    out = {"dataset": "g", "npz": "g.npz", "csv": "g.csv"}[edges]
    status, _, err = run(
        ["sample", "DD2_block", "--nodes", work / "nodes.csv", *options, "--shares", 4, *SEEDS, "--out", work / out],
        capsys,
    )
    assert status == 0, err
    status, printed, err = run(["report", work / out, "--nodes", work / "nodes.csv", "--out", work / "r.png"], capsys)
    assert status == 0, err
    assert png_size(work / "r.png") == (1200, 900)
    assert "edges" in printed and err == ""
    assert leftovers(work) == []


def test_report_warns_when_the_nodes_are_not_those_sampled_on(work, population, capsys):
    pytest.importorskip("matplotlib")
    status, _, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            "--param",
            "a=0.3",
            "--param",
            "b=0.008",
            "--shares",
            2,
            *SEEDS,
            "--out",
            work / "g",
        ],
        capsys,
    )
    assert status == 0, err
    moved = dict(population, xyz=population["xyz"] + 1.0)
    demo.write_nodes(work / "moved.csv", moved)
    status, _, err = run(["report", work / "g", "--nodes", work / "moved.csv", "--out", work / "r.png"], capsys)
    assert status == 0
    assert "differs from the nodes the graph was sampled on" in err


def test_wilson_interval_brackets_the_share():
    from linkgen_tools.report import wilson_interval

    low, high = wilson_interval(np.array([0, 5, 50, 100]), np.array([100, 100, 100, 100]))
    assert low[0] == pytest.approx(0.0, abs=1e-12) and 0 < high[0] < 0.05
    assert low[1] < 0.05 < high[1] and low[2] < 0.5 < high[2] and high[3] == pytest.approx(1.0)
    # The textbook value for 5 of 100 at 95%: (0.0215, 0.1118).
    assert (low[1], high[1]) == pytest.approx((0.02154, 0.11175), abs=1e-4)


def test_demo_prints_a_summary_and_writes_reports_and_datasets(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    status, out, err = run(["demo", "--n", 300, "--out", tmp_path / "demo"], capsys)
    assert status == 0, err
    for model in catalog.MODELS:
        assert model in out
        assert png_size(tmp_path / "demo" / f"report-{model}.png") == (1200, 900)
    nodes = demo.population(300)
    row, col, _ = shards.read_dataset(tmp_path / "demo" / "edges-DD2_block")
    args = demo.model_calls(300, nodes)["DD2_block"]
    want = linkgen_tools.DD2_block(*args, demo.SHARES, demo.SEED1, demo.SEED2)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert demo.population(300)["xyz"].tobytes() == nodes["xyz"].tobytes()


@pytest.mark.parametrize("runs", [1, 3, 7])
def test_write_dataset_equals_in_process_for_any_number_of_parts(tmp_path, population, runs):
    args = catalog.sampler_arguments("DD2_block_pre", N, {"pathways": TABLES["DD2_block_pre"]}, population)
    document = shards.write_dataset(tmp_path / "g", "DD2_block_pre", args, 7, 5, 6, runs=runs)
    assert len(document["files"]) == runs
    row, col, _ = shards.read_dataset(tmp_path / "g")
    want = linkgen_tools.DD2_block_pre(*args, 7, 5, 6)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)


@pytest.mark.parametrize("damage", ["no metadata", "part missing", "part replaced", "part renamed"])
def test_a_damaged_dataset_is_refused(tmp_path, population, damage):
    args = catalog.sampler_arguments("ER", N, {"p": 0.2}, {})
    shards.write_dataset(tmp_path / "g", "ER", args, 4, 5, 6, runs=4)
    parts = sorted((tmp_path / "g").glob("part-*.parquet"))
    if damage == "no metadata":
        (tmp_path / "g" / shards.METADATA_NAME).unlink()
    elif damage == "part missing":
        parts[2].unlink()
    elif damage == "part replaced":
        shutil.copy(parts[0], parts[1])
    else:
        parts[3].rename(tmp_path / "g" / "part-00009.parquet")
    with pytest.raises(lgio.InputError):
        shards.read_dataset(tmp_path / "g")


def test_a_failing_run_leaves_no_dataset(tmp_path, population, monkeypatch):
    args = catalog.sampler_arguments("ER", N, {"p": 0.2}, {})
    calls = []

    def failing(*arguments, **keywords):
        calls.append(arguments)
        if len(calls) == 3:
            raise MemoryError("out of memory in the third run")
        return original(*arguments, **keywords)

    original = shards.sample_run
    monkeypatch.setattr(shards, "sample_run", failing)
    with pytest.raises(MemoryError):
        shards.write_dataset(tmp_path / "g", "ER", args, 6, 5, 6, runs=6)
    assert list(tmp_path.iterdir()) == []


def test_overwrite_replaces_a_dataset_only_when_the_new_one_is_complete(tmp_path, population, monkeypatch):
    args = catalog.sampler_arguments("ER", N, {"p": 0.2}, {})
    shards.write_dataset(tmp_path / "g", "ER", args, 4, 1, 2, runs=2)
    monkeypatch.setattr(shards, "sample_run", lambda *a, **k: (_ for _ in ()).throw(OSError("disk full")))
    with pytest.raises(OSError):
        shards.write_dataset(tmp_path / "g", "ER", args, 4, 3, 4, runs=2, overwrite=True)
    assert shards.open_dataset(tmp_path / "g")["seed1"] == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g"]


def test_report_tally_counts_match_direct_counts(population):
    from linkgen_tools.report import GraphTally

    args = catalog.sampler_arguments("DD2_block", N, {"pathways": TABLES["DD2_block"]}, population)
    graph = linkgen_tools.DD2_block(*args, 5, 1, 2)
    info = {"model": "DD2_block", "params": {"pathways": TABLES["DD2_block"]}}
    whole = GraphTally(N, population, info)
    whole.add(graph.row, graph.col)
    pieces = GraphTally(N, population, info)
    for start in range(0, len(graph), 1000):
        pieces.add(graph.row[start : start + 1000], graph.col[start : start + 1000])
    for tally in (whole, pieces):
        np.testing.assert_array_equal(tally.out_degree, np.bincount(graph.row, minlength=N))
        np.testing.assert_array_equal(tally.in_degree, np.bincount(graph.col, minlength=N))
        types = population["mtypes"]
        direct = np.zeros((8, 8), dtype=np.int64)
        np.add.at(direct, (types[graph.row], types[graph.col]), 1)
        np.testing.assert_array_equal(tally.type_edges, direct)
        # All nodes are in the distance sample at this size: every ordered pair and edge is binned.
        assert tally.pair_counts.sum() == N * (N - 1) and tally.edge_counts.sum() == len(graph)
    assert whole.type_pairs().sum() == N * (N - 1)
    # The model curve is the mean probability of the pairs in each bin, so its
    # pair-weighted sum is the expected edge count, close to the sampled one.
    expected_edges = whole.model_sums.sum()
    assert abs(expected_edges - len(graph)) < 5 * np.sqrt(expected_edges)


def test_report_drops_the_model_curve_when_the_parameters_do_not_fit_the_nodes(population):
    from linkgen_tools.report import GraphTally

    tally = GraphTally(N, population, {"model": "SBM", "params": {"pathways": [[0.1, 0.2], [0.3]]}})
    assert tally.curve_model is None and tally.pair_counts.sum() == N * (N - 1)


def test_version_is_printed_on_stdout():
    done = subprocess.run(
        [sys.executable, "-m", "linkgen_tools.cli", "--version"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.startswith("linkgen ") and "python" in done.stdout


def test_console_script_without_its_extras_says_in_one_line_what_to_install():
    code = (
        "import sys; sys.modules['numpy'] = None; sys.modules['pyarrow'] = None; "
        "from linkgen_tools._console import main; sys.exit(main(['--help']))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.strip().splitlines() == [done.stderr.strip()]
    assert 'pip install "linkgen[cli]"' in done.stderr and "numpy" in done.stderr


def test_memory_exhausted_while_sampling_is_one_line_with_the_way_out(work, capsys, monkeypatch):
    def exhausted(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(linkgen_tools, "DD2", exhausted)
    status, _, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            "--param",
            "a=1",
            "--param",
            "b=1",
            "--shares",
            2,
            "--out",
            work / "g.npz",
        ],
        capsys,
    )
    assert status == 2 and len(err.strip().splitlines()) == 1
    assert "not enough memory" in err and "Parquet dataset folder" in err
    assert not (work / "g.npz").exists()


def test_output_files_get_the_permissions_the_umask_gives(work, population):
    code = f"""
import os, sys
os.umask(0o027)
from linkgen_tools import cli, demo
from linkgen_tools import io as lgio
folder = {str(work)!r}
for out in ("g.npz", "g.csv"):
    assert cli.main(["sample", "ER", "--n", "50", "--param", "p=0.1", "--shares", "2", "--out",
                     os.path.join(folder, out)]) == 0
lgio.write_params(os.path.join(folder, "p.json"), "ER", {{"p": 0.1}})
demo.write_nodes(os.path.join(folder, "n.csv"), demo.population(10))
assert cli.main(["sample", "ER", "--n", "10", "--param", "p=0.1", "--shares", "2", "--out",
                 os.path.join(folder, "small.npz")]) == 0
assert cli.main(["report", os.path.join(folder, "small.npz"), "--nodes", os.path.join(folder, "n.csv"),
                 "--out", os.path.join(folder, "r.png")]) == 0
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for name in ("g.npz", "g.csv", "p.json", "n.csv", "r.png"):
        assert (work / name).stat().st_mode & 0o777 == 0o640, name


def test_pandas_column_oriented_json_nodes_read_as_their_rows(work, population, capsys):
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(work / "nodes.csv")
    frame.to_json(work / "nodes.json")  # pandas' default: an object of columns keyed by row index
    graphs = []
    for nodes in ("nodes.csv", "nodes.json"):
        status, _, err = run(
            [
                "sample",
                "DD2",
                "--nodes",
                work / nodes,
                "--param",
                "a=0.3",
                "--param",
                "b=0.01",
                "--shares",
                3,
                *SEEDS,
                "--out",
                work / f"{nodes}.npz",
            ],
            capsys,
        )
        assert status == 0, err
        graphs.append(lgio.read_edges(work / f"{nodes}.npz")[:2])
    np.testing.assert_array_equal(graphs[0][0], graphs[1][0])
    np.testing.assert_array_equal(graphs[0][1], graphs[1][1])


def test_a_missing_node_type_names_the_node(work, capsys):
    pandas = pytest.importorskip("pandas")
    types = pandas.Series([0, 1, None, 1], dtype="Int64")
    with pytest.raises(TypeError, match="entry 2 is missing"):
        linkgen_tools.SBM(4, np.full((2, 2), 0.5), types, 2, 1, 2)
    pandas.DataFrame({"mtype": types}).to_parquet(work / "typed.parquet")
    (work / "p.json").write_text("[[0.5, 0.5], [0.5, 0.5]]")
    status, _, err = run(
        [
            "sample",
            "SBM",
            "--nodes",
            work / "typed.parquet",
            "--pathways",
            work / "p.json",
            "--shares",
            2,
            "--out",
            work / "g.npz",
        ],
        capsys,
    )
    assert status == 2 and "no value for node 2" in err


def test_report_reads_only_the_node_columns_it_draws(work, population, capsys):
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(work / "nodes.csv").drop(columns=["z"])
    frame.to_csv(work / "flat.csv", index=False)
    run(
        [
            "sample",
            "SBM",
            "--nodes",
            work / "nodes.csv",
            "--pathways",
            _table(work),
            "--shares",
            2,
            *SEEDS,
            "--out",
            work / "g.npz",
        ],
        capsys,
    )
    status, _, err = run(["report", work / "g.npz", "--nodes", work / "flat.csv", "--out", work / "r.png"], capsys)
    assert status == 0, err
    assert png_size(work / "r.png") == (1200, 900)


def _table(work):
    path = work / "SBM.json"
    path.write_text(json.dumps(TABLES["SBM"].tolist()))
    return path


@pytest.mark.parametrize("output", ["g.npz", "g"])
def test_sample_with_method_skip_writes_the_skip_graph_and_says_so(tmp_path, capsys, output):
    status, _, err = run(
        [
            "sample",
            "ER",
            "--n",
            200,
            "--param",
            "p=0.1",
            "--shares",
            3,
            *SEEDS,
            "--method",
            "skip",
            "--out",
            tmp_path / output,
        ],
        capsys,
    )
    assert status == 0, err
    row, col, info = lgio.read_edges(tmp_path / output)
    want = linkgen_tools.ER(200, 0.1, 3, 11, 23, method="skip")
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert info["method"] == "skip"


@pytest.mark.parametrize(
    ("recorded", "option", "drawn"),
    [
        (None, [], "scan"),
        ("skip", [], "skip"),
        ("skip", ["--method", "scan"], "scan"),
        ("scan", ["--method", "skip"], "skip"),
    ],
)
def test_sample_draws_with_the_params_files_method_unless_told_otherwise(tmp_path, capsys, recorded, option, drawn):
    extra = {} if recorded is None else {"method": recorded}
    lgio.write_params(tmp_path / "p.json", "ER", {"p": 0.1}, **extra)
    status, _, err = run(
        [
            "sample",
            "ER",
            "--n",
            200,
            "--params",
            tmp_path / "p.json",
            "--shares",
            3,
            *SEEDS,
            *option,
            "--out",
            tmp_path / "g.npz",
        ],
        capsys,
    )
    assert status == 0, err
    row, col, info = lgio.read_edges(tmp_path / "g.npz")
    want = linkgen_tools.ER(200, 0.1, 3, 11, 23, method=drawn)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert info.get("method", "scan") == drawn


def test_a_params_file_with_an_unknown_method_is_refused_in_one_line(tmp_path, capsys):
    lgio.write_params(tmp_path / "p.json", "ER", {"p": 0.1}, method="fast")
    status, _, err = run(
        ["sample", "ER", "--n", 20, "--params", tmp_path / "p.json", "--shares", 2, "--out", tmp_path / "g.npz"], capsys
    )
    assert status == 2 and len(err.strip().splitlines()) == 1
    assert '"method"' in err and "fast" in err
    assert not (tmp_path / "g.npz").exists()


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_an_output_that_is_not_a_regular_file_is_never_replaced(work, capsys, kind):
    target = work / "special.npz"
    if kind == "fifo":
        os.mkfifo(target)
    else:
        target.mkdir()
    status, _, err = run(
        ["sample", "ER", "--n", 20, "--param", "p=0.1", "--shares", 2, "--out", target, "--force"], capsys
    )
    assert status == 2 and "not a regular file" in err
    assert target.is_fifo() if kind == "fifo" else target.is_dir()
