"""The command line against careless use and bad files: nothing a user owns is lost,
nothing is read wrong in silence, and every refusal is one line with exit status 2."""

import os
import signal
import stat
import subprocess
import sys
import time

import pytest

import linkgen_tools
from cli_support import run

pytestmark = pytest.mark.cli
pytest.importorskip("pyarrow")
N = 120
ARGS_ER = (50, 0.1)


def one_line_refusal(status, err, *words):
    assert status == 2 and len(err.strip().splitlines()) == 1, err
    for word in words:
        assert word in err, err


@pytest.mark.parametrize("output", ["g.npz", "g.csv", "g"])
def test_a_file_that_appears_at_the_output_during_a_run_is_kept(tmp_path, capsys, monkeypatch, output):
    out = tmp_path / output
    sampler = linkgen_tools.ER

    def sampler_racing_another_program(*args, share_range=None, **keywords):
        if share_range != (0, 0) and not os.path.lexists(out):
            out.write_text("another program's output\n")
        return sampler(*args, share_range=share_range, **keywords)

    monkeypatch.setattr(linkgen_tools, "ER", sampler_racing_another_program)
    status, _, err = run(
        ["sample", "ER", "--n", N, "--param", "p=0.1", "--shares", 2, "--seed1", 1, "--seed2", 2, "--out", out], capsys
    )
    one_line_refusal(status, err, str(out), "not replacing it")
    assert out.read_text() == "another program's output\n"
    assert [p.name for p in tmp_path.iterdir()] == [output]


@pytest.fixture(scope="module")
def many_nodes(tmp_path_factory):
    """A node file large enough that a DD2 run on one thread takes many seconds."""
    from linkgen_tools import demo

    path = tmp_path_factory.mktemp("nodes") / "nodes.csv"
    demo.write_nodes(path, demo.population(100_000))
    return path


def start_long_run(nodes, out):
    """A `linkgen sample` process, returned once its staging folder is there."""
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "linkgen_tools.cli",
            "sample",
            "DD2",
            "--nodes",
            str(nodes),
            "--param",
            "a=0.001",
            "--param",
            "b=0.01",
            "--shares",
            "64",
            "--workers",
            "1",
            "--seed1",
            "1",
            "--seed2",
            "2",
            "--out",
            str(out),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    while not temporaries(out) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert process.poll() is None and temporaries(out), process.communicate()
    return process


def temporaries(out):
    return sorted(p.name for p in out.parent.iterdir() if p.name.startswith(f".{out.name}."))


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_run_stopped_by_a_signal_removes_its_temporary_folder(tmp_path, many_nodes, signum):
    process = start_long_run(many_nodes, tmp_path / "g")
    process.send_signal(signum)
    _, err = process.communicate(timeout=60)
    assert process.returncode == 128 + signum and err.strip() == f"linkgen: stopped by {signum.name}", err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("then", ["linkgen clean", "the next run"])
def test_what_a_killed_run_left_is_removed_once_its_process_is_gone(tmp_path, capsys, many_nodes, then):
    out = tmp_path / "g"
    process = start_long_run(many_nodes, out)
    left = temporaries(out)
    # Its process still runs: kept.
    status, printed, _ = run(["clean", out], capsys)
    assert status == 0 and "kept" in printed and temporaries(out) == left
    process.kill()
    process.communicate(timeout=60)
    assert temporaries(out) == left
    if then == "linkgen clean":
        status, printed, err = run(["clean", out], capsys)
        assert status == 0 and f"removed {tmp_path / left[0]}" in printed, err
        assert list(tmp_path.iterdir()) == []
    else:
        status, _, err = run(["sample", "ER", "--n", 50, "--param", "p=0.1", "--shares", 2, "--out", out], capsys)
        assert status == 0, err
        assert [p.name for p in tmp_path.iterdir()] == ["g"]


def test_clean_keeps_files_that_are_not_a_runs_own(tmp_path, capsys, many_nodes):
    out = tmp_path / "g"
    process = start_long_run(many_nodes, out)
    process.kill()
    process.communicate(timeout=60)
    (staging,) = temporaries(out)
    (tmp_path / staging / "notes.txt").write_text("mine")
    status, printed, _ = run(["clean", out], capsys)
    assert status == 0 and "kept" in printed
    assert [p.name for p in (tmp_path / staging).iterdir()] == ["notes.txt"]


def test_demo_keeps_a_node_file_of_ones_own_unless_forced(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    out = tmp_path / "demo"
    out.mkdir()
    (out / "nodes.csv").write_text("x,y,z\n1,2,3\n")
    status, _, err = run(["demo", "--n", 60, "--out", out], capsys)
    one_line_refusal(status, err, str(out / "nodes.csv"), "--force")
    assert [p.name for p in out.iterdir()] == ["nodes.csv"] and (out / "nodes.csv").read_text() == "x,y,z\n1,2,3\n"
    status, _, err = run(["demo", "--n", 60, "--out", out, "--force"], capsys)
    assert status == 0, err
    assert (out / "nodes.csv").read_text().startswith("x,y,z,depth,mtype,type\n")
    # The demo's own node file, as it would write it again, needs no --force.
    status, _, err = run(["demo", "--n", 60, "--out", out], capsys)
    assert status == 0, err
    status, _, err = run(["demo", "--n", 70, "--out", out], capsys)
    one_line_refusal(status, err, str(out / "nodes.csv"), "--force")


CHILD_WHOSE_OLD_DATASET_CANNOT_BE_REMOVED = """
import pathlib, sys
from linkgen_tools import catalog, shards

original = pathlib.Path.unlink
def unlink(self, *args, **keywords):
    if self.parent.name.endswith(".old"):
        raise PermissionError(13, "Permission denied", str(self))
    return original(self, *args, **keywords)
pathlib.Path.unlink = unlink
shards.write_dataset(sys.argv[1], "ER", catalog.sampler_arguments("ER", 50, {"p": 0.1}, {}), 2, 3, 4,
                     runs=2, overwrite=True)
"""


def test_a_replaced_dataset_that_could_not_be_removed_is_removed_later(tmp_path, capsys):
    from linkgen_tools import shards

    out = tmp_path / "g"
    shards.write_dataset(out, "ER", ARGS_ER, 2, 1, 2, runs=2)
    child = subprocess.run(
        [sys.executable, "-c", CHILD_WHOSE_OLD_DATASET_CANNOT_BE_REMOVED, str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0 and "kept" in child.stderr, child.stderr
    assert shards.open_dataset(out)["seed1"] == 3
    (old,) = [p for p in tmp_path.iterdir() if p.name.endswith(".old")]
    status, printed, err = run(["clean", out], capsys)
    assert status == 0 and f"removed {old}" in printed, err
    assert [p.name for p in tmp_path.iterdir()] == ["g"]


@pytest.mark.parametrize("output", ["g.npz", "g"])
def test_force_never_replaces_what_is_not_a_file_or_a_folder(tmp_path, capsys, output):
    out = tmp_path / output
    os.mkfifo(out)
    status, _, err = run(
        ["sample", "ER", "--n", 50, "--param", "p=0.1", "--shares", 2, "--out", out, "--force"], capsys
    )
    one_line_refusal(status, err, str(out), "not a regular file or folder")
    assert stat.S_ISFIFO(os.lstat(out).st_mode) and [p.name for p in tmp_path.iterdir()] == [output]


@pytest.mark.parametrize("command", ["fit-out", "fit-plot", "report"])
def test_fit_and_report_keep_an_existing_output_unless_forced(tmp_path, capsys, command):
    pytest.importorskip("matplotlib")
    from linkgen_tools import demo

    demo.write_nodes(tmp_path / "nodes.csv", demo.population(80))
    assert (
        run(
            [
                "sample",
                "DD2",
                "--nodes",
                tmp_path / "nodes.csv",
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
        )[0]
        == 0
    )
    target = tmp_path / ("fit.json" if command == "fit-out" else "picture.png")
    target.write_text("keep me")
    option = "--plot" if command == "fit-plot" else "--out"
    if command == "report":
        argv = ["report", tmp_path / "g.npz", "--nodes", tmp_path / "nodes.csv", "--out", target]
    else:
        argv = ["fit", "DD2", "--edges", tmp_path / "g.npz", "--nodes", tmp_path / "nodes.csv", option, target]
    status, _, err = run(argv, capsys)
    one_line_refusal(status, err, str(target), "--force")
    assert target.read_text() == "keep me"
    status, _, err = run([*argv, "--force"], capsys)
    assert status == 0, err
    assert target.read_bytes() != b"keep me"
