"""Every output of the command line is put in place as a dataset is: nothing that appears at
the output while a command runs is replaced, --force removes only what the output's own
record lists, and two runs to one output end with one complete result and one clear error."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import linkgen_tools
from cli_support import run
from linkgen_tools.io import leftovers

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]
pytest.importorskip("pyarrow")
pytest.importorskip("matplotlib")
N = 80
DD2 = ["--param", "a=0.5", "--param", "b=0.01"]


@pytest.fixture
def graph(work, capsys):
    """nodes.csv, a graph g.npz on it and the params file dd2.json of its fit."""
    argv = ["sample", "DD2", "--nodes", work / "nodes.csv", *DD2, "--shares", 2, "--seed1", 1, "--seed2", 2]
    assert run([*argv, "--out", work / "g.npz"], capsys)[0] == 0
    status, _, err = run(
        ["fit", "DD2", "--edges", work / "g.npz", "--nodes", work / "nodes.csv", "--out", work / "dd2.json"], capsys
    )
    assert status == 0, err
    return work


def sample_argv(work, out, *extra):
    return ["sample", "DD2", "--nodes", work / "nodes.csv", *DD2, "--shares", 2, "--seed1", 3, "--out", out, *extra]


# (name of the output, argv for it, the function the command calls after it has taken its outputs)
COMMANDS = {
    "sample --count": (
        "many",
        lambda w, out: sample_argv(w, out, "--count", 3),
        ("linkgen_tools", "DD2"),
    ),
    "sample --count .parquet": (
        "many.parquet",
        lambda w, out: sample_argv(w, out, "--count", 2),
        ("linkgen_tools", "DD2"),
    ),
    "sample dataset": ("d", lambda w, out: sample_argv(w, out), ("linkgen_tools", "DD2")),
    "fit --out": (
        "f.json",
        lambda w, out: ["fit", "DD2", "--edges", w / "g.npz", "--nodes", w / "nodes.csv", "--out", out],
        ("linkgen_tools.cli.fit", "read_edges"),
    ),
    "fit --plot": (
        "f.png",
        lambda w, out: ["fit", "DD2", "--edges", w / "g.npz", "--nodes", w / "nodes.csv", "--plot", out],
        ("linkgen_tools.cli.fit", "read_edges"),
    ),
    "controls --out": (
        "c.json",
        lambda w, out: [
            "controls",
            "--params",
            w / "dd2.json",
            "--nodes",
            w / "nodes.csv",
            "--edges",
            w / "g.npz",
            "--count",
            2,
            "--out",
            out,
        ],
        ("linkgen_tools.cli.controls", "read_edges"),
    ),
    "controls --plot": (
        "c.png",
        lambda w, out: [
            "controls",
            "--params",
            w / "dd2.json",
            "--nodes",
            w / "nodes.csv",
            "--edges",
            w / "g.npz",
            "--count",
            2,
            "--plot",
            out,
        ],
        ("linkgen_tools.cli.controls", "read_edges"),
    ),
    "report --out": (
        "r.png",
        lambda w, out: ["report", w / "g.npz", "--nodes", w / "nodes.csv", "--out", out],
        ("linkgen_tools.cli.report", "read_columns"),
    ),
}


def during_the_run(monkeypatch, where, action):
    """Run `action` once, the first time the command calls the function at `where`."""
    module, name = where
    target = sys.modules[module] if module in sys.modules else __import__(module, fromlist=[name])
    original = getattr(target, name)
    done = []

    def hooked(*args, **keywords):
        if not done:
            done.append(True)
            action()
        return original(*args, **keywords)

    monkeypatch.setattr(target, name, hooked)


def one_line_refusal(status, err, *words):
    assert status == 2 and len(err.strip().splitlines()) == 1, err
    for word in words:
        assert word in err, err


def beside(path):
    return sorted(p.name for p in path.parent.iterdir() if p.name.startswith(f".{path.name}."))


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("squatter", ["file", "folder"])
def test_what_appears_at_the_output_while_a_command_runs_is_kept(graph, capsys, monkeypatch, command, squatter):
    name, argv, where = COMMANDS[command]
    out = graph / name

    def appear():
        if squatter == "file":
            out.write_text("thesis\n")
        else:
            out.mkdir()
            (out / "thesis.txt").write_text("thesis\n")

    during_the_run(monkeypatch, where, appear)
    status, _, err = run(argv(graph, out), capsys)
    one_line_refusal(status, err, str(out), "not replacing it")
    assert (out.read_text() if squatter == "file" else sorted(os.listdir(out))) == (
        "thesis\n" if squatter == "file" else ["thesis.txt"]
    )
    assert beside(out) == []


@pytest.mark.parametrize("command", COMMANDS)
def test_two_runs_to_one_output_end_with_one_complete_result_and_one_clear_error(graph, capsys, monkeypatch, command):
    name, argv, where = COMMANDS[command]
    out = graph / name
    finished = []

    def another_run_to_the_same_output():
        finished.append(run(argv(graph, out), capsys))

    during_the_run(monkeypatch, where, another_run_to_the_same_output)
    status, _, err = run(argv(graph, out), capsys)
    assert finished[0][0] == 0, finished[0][2]
    one_line_refusal(status, err, str(out), "not replacing it")
    monkeypatch.undo()
    # What is there is the other run's whole output.
    if command.startswith("sample --count"):
        listing = json.loads((out / "graphs.json").read_text())
        assert sorted(os.listdir(out)) == sorted(["graphs.json", *(g["file"] for g in listing["graphs"])])
    elif command == "sample dataset":
        assert linkgen_tools.shards.open_dataset(out, full=True)["edges"] >= 0
    else:
        assert out.stat().st_size > 0
    assert beside(out) == []


@pytest.mark.parametrize("command", ["sample --count", "sample --count .parquet", "sample dataset"])
@pytest.mark.parametrize("extra", ["a file", "a folder", "a file in a graph's dataset"])
def test_force_refuses_a_folder_that_holds_what_its_record_does_not_list(graph, capsys, command, extra):
    name, argv, _ = COMMANDS[command]
    out = graph / name
    assert run(argv(graph, out), capsys)[0] == 0
    if extra == "a file in a graph's dataset":
        if command != "sample --count .parquet":
            pytest.skip("only a folder of datasets holds datasets")
        place = out / "graph-00001"
    else:
        place = out
    if extra == "a folder":
        (place / "figures").mkdir()
        (place / "figures" / "a.png").write_text("mine")
    else:
        (place / "thesis.txt").write_text("mine")
    before = sorted(str(p.relative_to(out)) for p in out.rglob("*"))
    status, _, err = run([*argv(graph, out), "--force"], capsys)
    one_line_refusal(status, err, str(out), "not replacing it")
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*")) == before


def test_force_refuses_a_folder_that_merely_holds_a_file_named_graphs_json(graph, capsys):
    name, argv, _ = COMMANDS["sample --count"]
    out = graph / name
    out.mkdir()
    (out / "graphs.json").write_text('{"my": "list"}\n')
    (out / "thesis.txt").write_text("mine")
    (out / "chapter").mkdir()
    status, _, err = run([*argv(graph, out), "--force"], capsys)
    one_line_refusal(status, err, str(out), "not a folder of graphs")
    assert sorted(os.listdir(out)) == ["chapter", "graphs.json", "thesis.txt"]


@pytest.mark.parametrize("command", ["sample --count", "sample --count .parquet"])
def test_force_replaces_a_folder_of_graphs_it_wrote(graph, capsys, command):
    name, argv, _ = COMMANDS[command]
    out = graph / name
    assert run(argv(graph, out), capsys)[0] == 0
    status, _, err = run([*argv(graph, out)[:-2], "--count", 1, "--force"], capsys)
    assert status == 0, err
    assert json.loads((out / "graphs.json").read_text())["count"] == 1
    assert len(os.listdir(out)) == 2 and beside(out) == []


def test_a_killed_count_run_leaves_a_staging_folder_that_clean_and_the_next_run_recognise(graph, capsys):
    out = graph / "many"
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "linkgen_tools.cli",
            "sample",
            "ER",
            "--n",
            "3000",
            "--param",
            "p=0.01",
            "--shares",
            "4",
            "--workers",
            "1",
            "--count",
            "100000",
            "--out",
            str(out),
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    deadline = time.monotonic() + 60
    while not beside(out) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    # Let it write a few graphs into its staging folder.
    time.sleep(0.3)
    process.send_signal(signal.SIGKILL)
    process.communicate(timeout=60)
    (staging,) = beside(out)
    assert leftovers.owner(graph / staging) == (process.pid, leftovers.owner(graph / staging)[1])
    assert os.listdir(graph / staging)
    status, printed, err = run(["clean", out], capsys)
    assert status == 0 and f"removed {graph / staging}" in printed, err
    assert beside(out) == [] and not out.exists()
