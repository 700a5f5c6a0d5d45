"""`linkgen fit` then `linkgen sample --params`: from files to fitted controls."""

import json
import warnings

import numpy as np
import pytest

from linkgen_tools import catalog, files, fit
from model_cases import MODELS
from cli_support import run

pytestmark = pytest.mark.no_leak_check

N = 1200
SEEDS = ("--seed1", "5", "--seed2", "6")
TYPES = 8
SETTINGS = {
    "ER": ["--param", "p=0.02"],
    "DD2": ["--param", "a=0.4", "--param", "b=0.01"],
    "DD3": ["--param", "a1=0.4", "--param", "b1=0.01", "--param", "a2=0.2", "--param", "b2=0.005"],
}
TABLES = {
    "SBM": [[0.01 + 0.002 * (t + s) for s in range(TYPES)] for t in range(TYPES)],
    "DD2_block_pre": [[0.3, 0.01] for _ in range(TYPES)],
    "DD2_block": [[[0.3, 0.01] for _ in range(TYPES)] for _ in range(TYPES)],
}


def options(model, folder):
    if model in SETTINGS:
        return SETTINGS[model]
    path = folder / "table.json"
    path.write_text(json.dumps(TABLES[model]))
    return ["--pathways", path]


@pytest.mark.parametrize("model", MODELS)
def test_fit_writes_the_params_that_sample_reads(model, work, population, capsys):
    nodes = work / "nodes.csv"
    status, _, err = run(["sample", model, "--nodes", nodes, *options(model, work), "--shares", 3,
                          *SEEDS, "--out", work / "observed.npz"], capsys)
    assert status == 0, err
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, out, err = run(["fit", model, "--edges", work / "observed.npz", "--nodes", nodes,
                                "--out", work / "params.json"], capsys)
    assert status == 0, err
    assert f"{model} fit:" in out and "params.json" in out

    document = json.loads((work / "params.json").read_text())
    row, col, _ = files.read_edges(work / "observed.npz")
    node_data = [population[name] for name in catalog.node_arrays(model)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        direct = getattr(fit, model.lower())((row, col), *node_data, n=N)
    assert document["model"] == model
    assert document["params"] == json.loads(json.dumps(direct.to_json()["params"]))
    assert document["fit"]["n_edges"] == len(row) and document["fit"]["loglik"] == direct.loglik

    status, _, err = run(["sample", model, "--nodes", nodes, "--params", work / "params.json",
                          "--shares", 3, *SEEDS, "--out", work / "control.npz"], capsys)
    assert status == 0, err
    control, _, _ = files.read_edges(work / "control.npz")
    assert abs(len(control) - len(row)) < 6 * np.sqrt(len(row)) + 10


def test_fit_draws_the_plot(work, capsys):
    pytest.importorskip("matplotlib")
    nodes = work / "nodes.csv"
    run(["sample", "DD2", "--nodes", nodes, *SETTINGS["DD2"], "--shares", 2, *SEEDS,
         "--out", work / "observed.csv"], capsys)
    status, out, err = run(["fit", "DD2", "--edges", work / "observed.csv", "--nodes", nodes,
                            "--plot", work / "fit.png"], capsys)
    assert status == 0, err
    assert (work / "fit.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv, message", [
    (["fit", "DD2", "--edges", "{work}/none.npz", "--nodes", "{work}/nodes.csv"], "no such file"),
    (["fit", "DD2", "--edges", "{work}/g.csv"], "DD2 needs --nodes"),
    (["fit", "DD9", "--edges", "{work}/g.csv", "--nodes", "{work}/nodes.csv"], "unknown model"),
    (["fit", "ER", "--edges", "{work}/g.csv"], "number of nodes"),
    (["fit", "DD2", "--edges", "{work}/g.csv", "--nodes", "{work}/nodes.csv", "--out", "{work}/no/p.json"],
     "no such folder"),
    (["fit", "DD2", "--edges", "{work}/g.csv", "--nodes", "{work}/nodes.csv", "--n", N + 1],
     f"has {N} nodes"),
])
def test_bad_fit_input_is_one_line_and_exit_2(argv, message, work, capsys):
    (work / "g.csv").write_text("row,col\n0,1\n1,2\n")
    status, _, err = run([str(a).format(work=work) for a in argv], capsys)
    assert status == 2
    assert message in err and len(err.strip().splitlines()) == 1


def test_fit_help_lists_its_options():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-m", "linkgen_tools.cli", "fit", "--help"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "usage: linkgen fit" in done.stdout
    for option in ("--edges", "--nodes", "--columns", "--out", "--plot", "--bins", "--workers", "--n"):
        assert option in done.stdout
