"""The study workflow from the shell: `linkgen controls` and `linkgen sample --count`."""

import json
import warnings

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import evidence
from linkgen_tools import io as lgio
from linkgen_tools.seeding import derive_seeds
from cli_support import run

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]

N = 600
DD2 = ["--param", "a=0.4", "--param", "b=0.01"]


@pytest.fixture
def fitted(work, capsys):
    """A measured DD2 graph on the population and the params file of its fit."""
    status, _, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            *DD2,
            "--shares",
            2,
            "--seed1",
            3,
            "--seed2",
            4,
            "--out",
            work / "measured.npz",
        ],
        capsys,
    )
    assert status == 0, err
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, _, err = run(
            ["fit", "DD2", "--edges", work / "measured.npz", "--nodes", work / "nodes.csv", "--out", work / "dd2.json"],
            capsys,
        )
    assert status == 0, err
    return work


def controls_argv(work, *extra):
    return [
        "controls",
        "--params",
        work / "dd2.json",
        "--nodes",
        work / "nodes.csv",
        "--edges",
        work / "measured.npz",
        "--count",
        6,
        "--seed1",
        11,
        "--shares",
        4,
        *extra,
    ]


def test_controls_writes_the_table_and_seeds_that_redraw_each_control(fitted, population, capsys):
    status, out, err = run(controls_argv(fitted, "--out", fitted / "controls.json"), capsys)
    assert status == 0, err
    assert "6 controls of DD2" in out and "triad_census.300" in out and "KS p" in out
    document = json.loads((fitted / "controls.json").read_text())
    assert document["seeds"] == [list(derive_seeds(11, 0, "controls", "DD2", k)) for k in range(6)]
    assert (document["seed1"], document["seed2"], document["seed_path"], document["shares"]) == (
        11,
        0,
        ["controls", "DD2"],
        4,
    )
    rows = {row["statistic"]: row for row in document["statistics"]}
    assert set(rows["edges"]) == {*evidence.DISTRIBUTION_COLUMNS, "kind"}
    ks = rows["out_degree.ks_distance"]
    assert ks["kind"] == "distribution" and 0 <= ks["ks_p"] <= 1
    measured_row, _, _ = lgio.read_edges(fitted / "measured.npz")
    assert rows["edges"]["measured"] == len(measured_row)
    # The mean of the controls' edge counts is that of the graphs their seeds give.
    params = document["params"]
    redrawn = [
        len(linkgen_tools.DD2(N, params["a"], params["b"], population["xyz"], 4, *seeds)) for seeds in document["seeds"]
    ]
    assert rows["edges"]["mean"] == pytest.approx(np.mean(redrawn), rel=1e-12)


def test_controls_draws_the_plot(fitted, capsys):
    pytest.importorskip("matplotlib")
    status, _, err = run(controls_argv(fitted, "--plot", fitted / "controls.png", "--distance-unit", "µm"), capsys)
    assert status == 0, err
    assert (fitted / "controls.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda w: ["--out", w / "dd2.json", "--force"], "is the --params input"),
        (lambda w: ["--out", w / "taken.json"], "exists already"),
        (lambda w: ["--out", w / "controls.txt"], "write a .json, .csv, .md, .tex file"),
        (lambda w: ["--out", w / "a.md", "--out", w / "a.md"], "is given twice"),
        (lambda w: ["--alpha", 1.5], "--alpha must lie between 0 and 1"),
        (lambda w: ["--plot", w / "controls.jpg"], "write a .png file"),
        (lambda w: ["--count", 0], "--count must be at least 1"),
        (lambda w: ["--seed1", -1], "--seed1 must be between 0 and 2^64-2"),
    ],
)
def test_bad_controls_input_is_one_line_and_exit_2(change, message, fitted, capsys):
    (fitted / "taken.json").write_text("{}")
    status, _, err = run(controls_argv(fitted, *change(fitted)), capsys)
    assert status == 2 and message in err and len(err.strip().splitlines()) == 1
    assert (fitted / "taken.json").read_text() == "{}"


def test_controls_refuses_nodes_other_than_those_fitted_on(fitted, population, capsys):
    from linkgen_tools import demo

    demo.write_nodes(fitted / "moved.csv", dict(population, xyz=population["xyz"] + 1.0))
    argv = controls_argv(fitted)
    argv[argv.index(fitted / "nodes.csv")] = fitted / "moved.csv"
    status, _, err = run(argv, capsys)
    assert status == 2 and "not the node table" in err


def rewire_argv(work, *extra):
    return [
        "controls",
        "--rewire",
        "--nodes",
        work / "nodes.csv",
        "--edges",
        work / "measured.npz",
        "--count",
        6,
        "--seed1",
        11,
        *extra,
    ]


def test_rewired_controls_from_the_shell_record_their_null_and_join_the_models_table(fitted, population, capsys):
    argv = rewire_argv(fitted, "--keep", "types", "distance", "--swaps", 20_000, "--simplex-dim", 3)
    status, out, err = run([*argv, "--out", fitted / "rewired.json"], capsys)
    assert status == 0, err
    assert out.startswith("6 controls of the measured graph rewired, keeping degrees, distance bins and type pairs")
    document = json.loads((fitted / "rewired.json").read_text())
    assert document["null"]["kind"] == "rewire" and document["null"]["keep"] == ["distance", "types"]
    assert document["null"]["swaps"] == 20_000 and document["model"] is None and document["inputs"]["params"] is None
    assert document["seeds"] == [
        list(derive_seeds(11, 0, "controls", "rewire", "distance", "types", k)) for k in range(6)
    ]
    rows = {row["statistic"]: row for row in document["statistics"]}
    assert rows["block_density[0 -> 1]"]["sd"] == 0 and "simplex_counts.3" in rows
    # Each control is the measured graph rewired from its recorded seeds.
    measured = lgio.read_edges(fitted / "measured.npz")
    kept = {"keep": ("distance", "types"), "xyz": population["xyz"], "mtypes": population["mtypes"], "n": N}
    redrawn = [linkgen_tools.rewire(measured[:2], 20_000, *seeds, **kept) for seeds in document["seeds"]]
    census = [linkgen_tools.stats.triad_census(graph)["300"] for graph in redrawn]
    assert rows["triad_census.300"]["mean"] == pytest.approx(np.mean(census), rel=1e-12)
    # Beside a model's controls, in one table.
    assert run(controls_argv(fitted, "--out", fitted / "dd2-controls.json"), capsys)[0] == 0
    status, out, err = run(["compare", "--controls", fitted / "dd2-controls.json", fitted / "rewired.json"], capsys)
    assert status == 0, err
    assert out.splitlines()[0].split() == ["statistic", "DD2", "rewired", "(distance,", "types)"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (
            lambda w: [*rewire_argv(w), "--params", w / "dd2.json"],
            "argument --params: not allowed with argument --rewire",
        ),
        (
            lambda w: [a for a in rewire_argv(w) if a != "--rewire"],
            "one of the arguments --params --rewire is required",
        ),
        (lambda w: rewire_argv(w, "--shares", 4), "--shares goes with --params; --rewire draws the controls by swaps"),
        (lambda w: rewire_argv(w, "--method", "skip"), "--method goes with --params"),
        (lambda w: rewire_argv(w, "--other-nodes"), "--other-nodes goes with --params"),
        (lambda w: controls_argv(w, "--keep", "distance"), "--keep goes with --rewire"),
        (lambda w: controls_argv(w, "--swaps", 10), "--swaps goes with --rewire"),
        (lambda w: rewire_argv(w, "--swaps", -1), "--swaps must be at least 0"),
        (lambda w: rewire_argv(w, "--keep", "lengths"), "argument --keep: invalid choice: 'lengths'"),
        (lambda w: rewire_argv(w, "--simplex-dim", 1), "--simplex-dim must be at least 2"),
        (lambda w: rewire_argv(w, "--keep", "types", "--columns", "mtype=kind"), "no column 'kind' (the mtype"),
        (
            lambda w: [a for a in rewire_argv(w, "--keep", "distance") if a not in ("--nodes", w / "nodes.csv")],
            "--keep distance needs a node table with x, y, z columns: --nodes FILE",
        ),
    ],
)
def test_bad_rewired_controls_input_is_one_line_and_exit_2(argv, message, fitted, capsys):
    status, _, err = run(argv(fitted), capsys)
    assert status == 2 and message in err and len(err.strip().splitlines()) == 1, err


def test_sample_count_writes_graphs_of_derived_seeds_into_one_folder(work, population, capsys):
    out = work / "controls"
    status, stdout, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            *DD2,
            "--shares",
            3,
            "--seed1",
            40,
            "--seed2",
            9,
            "--count",
            3,
            "--out",
            out,
        ],
        capsys,
    )
    assert status == 0, err
    assert sorted(p.name for p in out.iterdir()) == [
        "graph-00000.npz",
        "graph-00001.npz",
        "graph-00002.npz",
        "graphs.json",
    ]
    seeds = [derive_seeds(40, 9, "count", k) for k in range(3)]
    assert "seeds {} {}".format(*seeds[0]) in stdout and "seeds {} {}".format(*seeds[2]) in stdout
    listing = json.loads((out / "graphs.json").read_text())
    assert [(g["seed1"], g["seed2"]) for g in listing["graphs"]] == seeds
    assert (listing["seed1"], listing["seed2"], listing["seed_path"]) == (40, 9, ["count"])
    for k in range(3):
        row, col, info = lgio.read_edges(out / f"graph-{k:05d}.npz")
        direct = linkgen_tools.DD2(N, 0.4, 0.01, population["xyz"], 3, *seeds[k])
        assert np.array_equal(row, direct.row) and np.array_equal(col, direct.col)
        assert (info["seed1"], info["seed2"]) == seeds[k] and listing["graphs"][k]["edges"] == len(row)
        assert info["seed_origin"] == {"seed1": 40, "seed2": 9, "path": ["count", k]}
    # Nothing is left beside the folder.
    assert sorted(p.name for p in work.iterdir()) == ["controls", "nodes.csv"]


def test_sample_count_writes_parquet_datasets_by_the_folder_suffix(work, population, capsys):
    pytest.importorskip("pyarrow")
    out = work / "controls.parquet"
    status, _, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            *DD2,
            "--shares",
            3,
            "--seed1",
            1,
            "--seed2",
            2,
            "--count",
            2,
            "--out",
            out,
        ],
        capsys,
    )
    assert status == 0, err
    from linkgen_tools import shards

    for k in range(2):
        document = shards.open_dataset(out / f"graph-{k:05d}")
        direct = linkgen_tools.DD2(N, 0.4, 0.01, population["xyz"], 3, *derive_seeds(1, 2, "count", k))
        assert document["edges"] == len(direct)
        assert (document["seed1"], document["seed2"]) == derive_seeds(1, 2, "count", k)
        assert document["seed_origin"] == {"seed1": 1, "seed2": 2, "path": ["count", k]}


@pytest.mark.parametrize("folder", ["skipped", "skipped.parquet"])
def test_sample_count_draws_every_graph_with_the_method_asked_for(work, population, capsys, folder):
    if folder.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    from linkgen_tools import shards

    out = work / folder
    status, _, err = run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            *DD2,
            "--shares",
            3,
            "--seed1",
            5,
            "--seed2",
            6,
            "--count",
            2,
            "--method",
            "skip",
            "--out",
            out,
        ],
        capsys,
    )
    assert status == 0, err
    for k in range(2):
        seeds = derive_seeds(5, 6, "count", k)
        direct = linkgen_tools.DD2(N, 0.4, 0.01, population["xyz"], 3, *seeds, method="skip")
        scan = linkgen_tools.DD2(N, 0.4, 0.01, population["xyz"], 3, *seeds)
        assert not np.array_equal(direct.col, scan.col)
        if folder.endswith(".parquet"):
            row, col, info = shards.read_dataset(out / f"graph-{k:05d}")
        else:
            row, col, info = lgio.read_edges(out / f"graph-{k:05d}.npz")
        assert np.array_equal(row, direct.row) and np.array_equal(col, direct.col)
        assert info["method"] == "skip"
    assert json.loads((out / "graphs.json").read_text())["method"] == "skip"


def test_sample_count_records_the_seeds_it_draws(work, capsys):
    status, stdout, err = run(
        ["sample", "DD2", "--nodes", work / "nodes.csv", *DD2, "--shares", 2, "--count", 2, "--out", work / "drawn"],
        capsys,
    )
    assert status == 0, err
    listing = json.loads((work / "drawn" / "graphs.json").read_text())
    for k, graph in enumerate(listing["graphs"]):
        assert (graph["seed1"], graph["seed2"]) == derive_seeds(listing["seed1"], listing["seed2"], "count", k)


@pytest.mark.parametrize(
    "setup, extra, message",
    [
        (lambda w: (w / "taken").mkdir(), ["--out", "taken"], "exists already"),
        (lambda w: (w / "taken").mkdir(), ["--out", "taken", "--force"], "not a folder of graphs"),
        (lambda w: None, ["--out", "graphs.txt"], "with --count, --out is a folder"),
        (lambda w: None, ["--out", "g", "--seed1", 2**64 - 1], "is reserved for drawing a seed"),
        (lambda w: None, ["--out", "g", "--count", 0], "--count must be at least 1"),
    ],
)
def test_bad_sample_count_input_is_refused(setup, extra, message, work, capsys):
    setup(work)
    extra = [work / a if a in ("taken", "graphs.txt", "g") else a for a in extra]
    count = [] if "--count" in extra else ["--count", 3]
    status, _, err = run(["sample", "DD2", "--nodes", work / "nodes.csv", *DD2, "--shares", 2, *count, *extra], capsys)
    assert status == 2 and message in err and len(err.strip().splitlines()) == 1
    assert not (work / "g").exists()


def test_sample_count_force_replaces_a_folder_it_wrote(work, capsys):
    argv = [
        "sample",
        "DD2",
        "--nodes",
        work / "nodes.csv",
        *DD2,
        "--shares",
        2,
        "--seed1",
        5,
        "--seed2",
        6,
        "--out",
        work / "g",
    ]
    assert run(argv + ["--count", 3], capsys)[0] == 0
    status, _, err = run(argv + ["--count", 1, "--force"], capsys)
    assert status == 0, err
    assert sorted(p.name for p in (work / "g").iterdir()) == ["graph-00000.npz", "graphs.json"]
    assert sorted(p.name for p in work.iterdir()) == ["g", "nodes.csv"]


def test_demo_runs_the_workflow_on_its_measured_graph(tmp_path, capsys):
    pytest.importorskip("matplotlib")

    status, out, err = run(["demo", "--n", 400, "--count", 9, "--out", tmp_path / "demo"], capsys)
    assert status == 0, err
    assert "every model fitted to it" in out and "ΔAIC" in out and "warnings" in out
    assert "DD2 shape by distance: 1 of 1 entries miss (all pairs)" in out
    assert "9 controls of each fitted model" in out
    (fitted,) = (tmp_path / "demo").glob("fit-*.json")
    document = json.loads(fitted.read_text())
    assert document["types"][:2] == ["L1 exc", "L1 inh"] and document["nodes"]["columns"]["mtype"] == "type"
    assert (tmp_path / "demo" / fitted.with_suffix(".png").name).is_file()
    table = json.loads((tmp_path / "demo" / "controls.json").read_text())
    assert table["model"] == document["model"] and len(table["seeds"]) == 9
    assert (tmp_path / "demo" / "controls.png").is_file()
    # One record per model, and the table and figure across them.
    records = sorted(path.name for path in (tmp_path / "demo").glob("controls-*.json"))
    assert records == sorted(f"controls-{model}.json" for model in linkgen_tools.catalog.MODELS)
    assert (
        "| statistic | ER | SBM | DD2 | DD3 | DD2_block_pre | DD2_block |"
        in (tmp_path / "demo" / "models.md").read_text()
    )
    assert (tmp_path / "demo" / "models.png").is_file()
    # One run of compare makes the table and the figure across the six models from their records.
    argv = ["compare", "--controls", *sorted((tmp_path / "demo").glob("controls-*.json"))]
    status, out, err = run([*argv, "--out", tmp_path / "six.tex", "--plot", tmp_path / "six.png"], capsys)
    assert status == 0, err
    assert sorted(out.splitlines()[0].split()[1:]) == sorted(linkgen_tools.catalog.MODELS)
    assert (tmp_path / "six.tex").read_text().count(r"\begin{tabular}") == 1 and (tmp_path / "six.png").is_file()
    # The params file of the demo's fit feeds the command line on the demo's own nodes.
    status, _, err = run(
        [
            "controls",
            "--params",
            fitted,
            "--nodes",
            tmp_path / "demo" / "nodes.csv",
            "--edges",
            tmp_path / "demo" / "edges-DD2_block",
            "--count",
            3,
            "--seed1",
            1,
        ],
        capsys,
    )
    assert status == 0, err


def test_controls_of_a_distance_fit_take_types_for_the_statistics_but_not_other_positions(population):
    from linkgen_tools import fit
    from linkgen_tools.controls import controls

    xyz, codes = population["xyz"], population["mtypes"]
    measured = linkgen_tools.DD2(N, 0.4, 0.01, xyz, 2, 3, 4)
    fitted = fit.dd2(measured, xyz)
    names = np.asarray([f"t{k}" for k in range(8)])[codes]
    result = controls(fitted, measured, 3, seed1=1, statistics=["block_density"], nodes={"mtypes": names})
    assert any(row["statistic"].startswith("block_density[t0 -> ") for row in result.table)
    with pytest.raises(ValueError, match="differs"):
        controls(fitted, measured, 3, seed1=1, nodes={"xyz": xyz + 1.0})


def test_controls_read_every_node_column_for_the_statistics_and_record_how(fitted, capsys):
    outputs = [fitted / f"table{suffix}" for suffix in (".json", ".md", ".csv", ".tex")]
    status, out, err = run(
        controls_argv(fitted, "--method", "skip", *[x for p in outputs for x in ("--out", p)]), capsys
    )
    assert status == 0, err
    assert "method skip" in out and all(path.is_file() for path in outputs)
    document = json.loads(outputs[0].read_text())
    assert document["method"] == "skip" and document["count"] == 6 and document["groups"][-1] == "block_density"
    # A DD2 fit does not read the types; the statistics do.
    assert any(row["statistic"] == "block_density[0 -> 1]" for row in document["statistics"])
    assert set(document["fingerprints"]["nodes"]) == {"xyz", "mtypes"}
    assert document["inputs"]["params"].endswith("dd2.json") and "versions" in document
    assert outputs[1].read_text().startswith("### statistics")
    status, _, err = run(controls_argv(fitted, "--columns", "mtype=kind"), capsys)
    assert status == 2 and "no column 'kind'" in err


def test_compare_sets_the_graph_against_every_models_controls(fitted, population, capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert (
            run(["fit", "ER", "--edges", fitted / "measured.npz", "--n", N, "--out", fitted / "er.json"], capsys)[0]
            == 0
        )
    records = []
    for params in ("dd2.json", "er.json"):
        argv = controls_argv(fitted, "--out", fitted / f"{params}-controls.json")
        argv[argv.index(fitted / "dd2.json")] = fitted / params
        assert run(argv, capsys)[0] == 0
        records.append(fitted / f"{params}-controls.json")
    status, out, err = run(["compare", fitted / "dd2.json", fitted / "er.json"], capsys)
    assert status == 0, err
    assert out.splitlines()[0].split()[-1] == "warnings" and "none" in out
    argv = ["compare", "--controls", *records, "--out", fitted / "models.md", "--plot", fitted / "models.png"]
    status, out, err = run(argv, capsys)
    assert status == 0, err
    assert out.splitlines()[0].split() == ["statistic", "DD2", "ER"]
    assert (fitted / "models.md").read_text().startswith("### measured graph against the controls")
    assert (fitted / "models.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # A record of another measured graph does not join the table.
    other = json.loads(records[1].read_text())
    other["fingerprints"]["edges"]["sha256"] = "0" * 64
    (fitted / "other.json").write_text(json.dumps(other))
    status, _, err = run(["compare", "--controls", records[0], fitted / "other.json"], capsys)
    assert status == 2 and "different measured graphs" in err and len(err.strip().splitlines()) == 1


def test_compare_graphs_from_the_shell(fitted, population, capsys):
    second = linkgen_tools.DD2(N, 0.4, 0.02, population["xyz"], 2, 8, 9)
    lgio.write_edges(fitted / "second.npz", second.row, second.col, {"n": N})
    argv = [
        "compare-graphs",
        fitted / "measured.npz",
        fitted / "second.npz",
        "--nodes",
        fitted / "nodes.csv",
        "--model",
        "DD2",
        "--count",
        19,
        "--seed1",
        2,
        "--out",
        fitted / "graphs.md",
    ]
    status, out, err = run(argv, capsys)
    assert status == 0, err
    assert "measured.npz and second.npz, side by side" in out and "DD2 fitted to second.npz" in out
    assert "second.npz against measured.npz" in out and (fitted / "graphs.md").is_file()
    status, _, err = run([*argv[:-2], "--labels", "same,same"], capsys)
    assert status == 2 and "two different names" in err
