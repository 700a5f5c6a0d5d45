"""`linkgen fit` then `linkgen sample --params`: from files to fitted controls."""

import json
import warnings

import numpy as np
import pytest

from linkgen_tools import catalog, fit
from linkgen_tools import io as lgio
from model_cases import MODELS, cli_options, example_parameters
from cli_support import run

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]

N = 1200
SEEDS = ("--seed1", "5", "--seed2", "6")
TYPES = 8
SETTINGS = {"DD2": ["--param", "a=0.4", "--param", "b=0.01"]}
ROW_TYPE_TABLE = [[0.3, 0.01] for _ in range(TYPES)]


@pytest.mark.parametrize("model", MODELS)
def test_fit_writes_the_params_that_sample_reads(model, work, population, capsys):
    nodes = work / "nodes.csv"
    status, _, err = run(
        [
            "sample",
            model,
            "--nodes",
            nodes,
            *cli_options(example_parameters(model, TYPES), work),
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "observed.npz",
        ],
        capsys,
    )
    assert status == 0, err
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, out, err = run(
            ["fit", model, "--edges", work / "observed.npz", "--nodes", nodes, "--out", work / "params.json"], capsys
        )
    assert status == 0, err
    assert f"{model} fit:" in out and "params.json" in out

    document = json.loads((work / "params.json").read_text())
    row, col, _ = lgio.read_edges(work / "observed.npz")
    node_data = [population[name] for name in catalog.node_arrays(model)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        direct = getattr(fit, model.lower())((row, col), *node_data, n=N)
    assert document["model"] == model
    assert document["params"] == json.loads(json.dumps(direct.to_json()["params"]))
    assert document["fit"]["n_edges"] == len(row) and document["fit"]["loglik"] == direct.loglik

    status, _, err = run(
        [
            "sample",
            model,
            "--nodes",
            nodes,
            "--params",
            work / "params.json",
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "control.npz",
        ],
        capsys,
    )
    assert status == 0, err
    control, _, _ = lgio.read_edges(work / "control.npz")
    assert abs(len(control) - len(row)) < 6 * np.sqrt(len(row)) + 10


def test_fit_draws_the_plot(work, capsys):
    pytest.importorskip("matplotlib")
    nodes = work / "nodes.csv"
    run(
        ["sample", "DD2", "--nodes", nodes, *SETTINGS["DD2"], "--shares", 2, *SEEDS, "--out", work / "observed.csv"],
        capsys,
    )
    status, out, err = run(
        ["fit", "DD2", "--edges", work / "observed.csv", "--nodes", nodes, "--plot", work / "fit.png"], capsys
    )
    assert status == 0, err
    assert (work / "fit.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["fit", "DD2", "--edges", "{work}/none.npz", "--nodes", "{work}/nodes.csv"], "no such file"),
        (["fit", "DD2", "--edges", "{work}/g.csv"], "DD2 needs --nodes"),
        (["fit", "DD9", "--edges", "{work}/g.csv", "--nodes", "{work}/nodes.csv"], "unknown model"),
        (["fit", "ER", "--edges", "{work}/g.csv"], "number of nodes"),
        (
            ["fit", "DD2", "--edges", "{work}/g.csv", "--nodes", "{work}/nodes.csv", "--out", "{work}/no/p.json"],
            "no such folder",
        ),
        (["fit", "DD2", "--edges", "{work}/g.csv", "--nodes", "{work}/nodes.csv", "--n", N + 1], f"has {N} nodes"),
    ],
)
def test_bad_fit_input_is_one_line_and_exit_2(argv, message, work, capsys):
    (work / "g.csv").write_text("row,col\n0,1\n1,2\n")
    status, _, err = run([str(a).format(work=work) for a in argv], capsys)
    assert status == 2
    assert message in err and len(err.strip().splitlines()) == 1


def test_fit_help_lists_its_options():
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-m", "linkgen_tools.cli", "fit", "--help"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0 and "usage: linkgen fit" in done.stdout
    for option in ("--edges", "--nodes", "--columns", "--out", "--plot", "--bins", "--workers", "--n"):
        assert option in done.stdout


def named_nodes(
    path, population, names=("L1 exc", "L1 inh", "L23 exc", "L23 inh", "L4 exc", "L4 inh", "L5 exc", "L5 inh")
):
    """The population as CSV with its types as names, in columns of other names."""
    xyz = population["xyz"]
    lines = ["px,py,pz,layer_depth,cell_class"]
    for (x, y, z), depth, mtype in zip(xyz.tolist(), population["depths"].tolist(), population["mtypes"].tolist()):
        lines.append(f"{x!r},{y!r},{z!r},{depth!r},{names[mtype]}")
    path.write_text("\n".join(lines) + "\n")
    return path


COLUMNS = ("--columns", "x=px,y=py,z=pz,depth=layer_depth,mtype=cell_class")


def test_fit_on_named_types_prints_the_table_and_sample_reuses_columns_and_names(work, population, capsys):
    nodes = named_nodes(work / "named.csv", population)
    table = work / "table.json"
    table.write_text(json.dumps(ROW_TYPE_TABLE))
    status, _, err = run(
        [
            "sample",
            "DD2_block_pre",
            "--nodes",
            work / "nodes.csv",
            "--pathways",
            table,
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "observed.npz",
        ],
        capsys,
    )
    assert status == 0, err
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, out, err = run(
            [
                "fit",
                "DD2_block_pre",
                "--edges",
                work / "observed.npz",
                "--nodes",
                nodes,
                *COLUMNS,
                "--label",
                "per class",
                "--out",
                work / "params.json",
            ],
            capsys,
        )
    assert status == 0, err
    assert "source L23 inh" in out and "expected" in out and "95% interval" in out
    assert "table (" not in out and ".estimate" not in out
    document = json.loads((work / "params.json").read_text())
    assert document["types"][:2] == ["L1 exc", "L1 inh"] and document["label"] == "per class"
    assert document["nodes"]["columns"] == {"x": "px", "y": "py", "z": "pz", "mtype": "cell_class"}
    assert document["nodes"]["n"] == N
    lower, upper = np.array(document["fit"]["interval_95"]).transpose(2, 0, 1)
    estimate = np.array(document["fit"]["estimate"])
    assert np.all((lower <= estimate) & (estimate <= upper))

    # Sampling from the params file reads the same columns and maps the names
    # back to the codes: the same graph as the integer-coded nodes give.
    status, _, err = run(
        [
            "sample",
            "DD2_block_pre",
            "--nodes",
            nodes,
            "--params",
            work / "params.json",
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "named.npz",
        ],
        capsys,
    )
    assert status == 0, err
    import linkgen_tools as lt

    named_row, named_col, _ = lgio.read_edges(work / "named.npz")
    coded = lt.DD2_block_pre(N, document["params"]["pathways"], population["mtypes"], population["xyz"], 3, 5, 6)
    coded_row, coded_col = coded.row, coded.col
    # Integer types are not the names the parameters were fitted on.
    status, _, err = run(
        [
            "sample",
            "DD2_block_pre",
            "--nodes",
            work / "nodes.csv",
            "--params",
            work / "params.json",
            "--columns",
            "x,y,z,depth,mtype",
            "--other-nodes",
            "--shares",
            3,
            *SEEDS,
            "--out",
            work / "coded.npz",
        ],
        capsys,
    )
    assert status == 2 and "types are not those" in err
    assert np.array_equal(named_row, coded_row) and np.array_equal(named_col, coded_col)


def test_sample_refuses_nodes_other_than_those_fitted_on(work, population, capsys):
    nodes = work / "nodes.csv"
    run(
        ["sample", "DD2", "--nodes", nodes, *SETTINGS["DD2"], "--shares", 2, *SEEDS, "--out", work / "observed.npz"],
        capsys,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, _, err = run(
            ["fit", "DD2", "--edges", work / "observed.npz", "--nodes", nodes, "--out", work / "dd2.json"], capsys
        )
    assert status == 0, err
    moved = dict(population, xyz=population["xyz"] + 1.0)
    from linkgen_tools import demo

    demo.write_nodes(work / "moved.csv", moved)
    argv = [
        "sample",
        "DD2",
        "--nodes",
        work / "moved.csv",
        "--params",
        work / "dd2.json",
        "--shares",
        2,
        *SEEDS,
        "--out",
        work / "control.npz",
    ]
    status, _, err = run(argv, capsys)
    assert status == 2 and "not the node table" in err and "--other-nodes" in err
    assert len(err.strip().splitlines()) == 1
    status, _, err = run(argv + ["--other-nodes"], capsys)
    assert status == 0, err


@pytest.mark.parametrize("command", ["fit", "report"])
def test_edges_recorded_on_other_nodes_are_refused(command, work, population, capsys):
    if command == "report":
        pytest.importorskip("matplotlib")
    run(
        [
            "sample",
            "DD2",
            "--nodes",
            work / "nodes.csv",
            *SETTINGS["DD2"],
            "--shares",
            2,
            *SEEDS,
            "--out",
            work / "observed.npz",
        ],
        capsys,
    )
    from linkgen_tools import demo

    demo.write_nodes(work / "bigger.csv", demo.population(N + 300, seed=77))
    argv = (
        ["fit", "DD2", "--edges", work / "observed.npz", "--nodes", work / "bigger.csv"]
        if command == "fit"
        else ["report", work / "observed.npz", "--nodes", work / "bigger.csv", "--out", work / "r.png"]
    )
    status, _, err = run(argv, capsys)
    assert status == 2 and f"records n = {N} nodes" in err and f"{N + 300} rows" in err
    # The first rows of a table that begins with the sampled nodes are fine.
    demo.write_nodes(work / "longer.csv", {k: np.concatenate([v, v[:300]]) for k, v in population.items()})
    argv[argv.index(work / "bigger.csv")] = work / "longer.csv"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, _, err = run(argv, capsys)
    assert status == 0, err


def test_compare_prints_the_aic_table_of_params_files(work, capsys):
    nodes = work / "nodes.csv"
    run(
        ["sample", "DD2", "--nodes", nodes, *SETTINGS["DD2"], "--shares", 2, *SEEDS, "--out", work / "observed.npz"],
        capsys,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for model, label in (("ER", "constant"), ("DD2", "distance"), ("DD3", None)):
            extra = ["--label", label] if label else []
            status, _, err = run(
                [
                    "fit",
                    model,
                    "--edges",
                    work / "observed.npz",
                    "--nodes",
                    nodes,
                    "--out",
                    work / f"{model}.json",
                    *extra,
                ],
                capsys,
            )
            assert status == 0, err
    status, out, err = run(["compare", work / "ER.json", work / "DD2.json", work / "DD3.json"], capsys)
    assert status == 0, err
    lines = out.strip().splitlines()
    assert "AIC" in lines[0] and lines[1].split()[:2] == ["DD2", "distance"]
    assert any("DD3.json" in line for line in lines) and any("constant" in line for line in lines)
    (work / "other.json").write_text(json.dumps({"model": "DD2", "params": {"a": 1, "b": 2}}))
    status, _, err = run(["compare", work / "DD2.json", work / "other.json"], capsys)
    assert status == 2 and "no fit statistics" in err
