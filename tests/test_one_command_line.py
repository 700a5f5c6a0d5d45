"""The commands agree: on self-loops and repeated edges, on 1-based edge files, on type names,
on the distance unit, on progress bars and on what they print."""

import json
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import demo
from cli_support import run

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]

N = 400
SEEDS = ["--seed1", 3, "--seed2", 4]


@pytest.fixture
def measured(work, population, capsys):
    """A DD2 graph on the population as a CSV file, and the params file of its fit."""
    graph = linkgen_tools.DD2(N, 0.4, 0.01, population["xyz"], 2, 3, 4)
    (work / "measured.csv").write_text("row,col\n" + "".join(f"{r},{c}\n" for r, c in zip(graph.row, graph.col)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status, _, err = run(
            ["fit", "DD2", "--edges", work / "measured.csv", "--nodes", work / "nodes.csv", "--out", work / "dd2.json"],
            capsys,
        )
    assert status == 0, err
    return graph


def command(name, work, edges):
    nodes = work / "nodes.csv"
    return {
        "fit": ["fit", "DD2", "--edges", edges, "--nodes", nodes],
        "controls": ["controls", "--params", work / "dd2.json", "--nodes", nodes, "--edges", edges, "--count", 2]
        + ["--seed1", 5],
        "report": ["report", edges, "--nodes", nodes, "--out", work / "report.png", "--force"],
    }[name]


COMMANDS = ["fit", "controls", "report"]


@pytest.mark.parametrize("name", COMMANDS)
def test_every_command_drops_self_loops_and_repeated_edges_with_one_warning(name, work, measured, capsys):
    pytest.importorskip("matplotlib")
    text = (work / "measured.csv").read_text()
    first = text.splitlines()[1]
    (work / "untidy.csv").write_text(text + f"{first}\n7,7\n")
    status, untidy, err = run(command(name, work, work / "untidy.csv"), capsys)
    assert status == 0, err
    assert err.count("dropped 1 self-loops and 1 repeated edges") == 1, err
    status, tidy, _ = run(command(name, work, work / "measured.csv"), capsys)
    assert status == 0
    assert untidy == tidy


@pytest.mark.parametrize("name", COMMANDS)
def test_every_command_says_when_an_edge_file_counts_nodes_from_1(name, work, measured, capsys):
    pytest.importorskip("matplotlib")
    (work / "one-based.csv").write_text(
        "row,col\n" + "".join(f"{r + 1},{c + 1}\n" for r, c in zip(measured.row, measured.col))
    )
    status, _, err = run(command(name, work, work / "one-based.csv"), capsys)
    assert status == 2 and err.count("\n") == 1
    assert f"names node {N}" in err and "as if counted from 1" in err and "subtract 1" in err


@pytest.mark.parametrize(
    "row, col, hint, node",
    [
        ([1, 2, 5], [2, 5, 3], True, 5),  # 1 .. n: counted from 1
        ([0, 2, 5], [2, 5, 3], False, 5),  # 0 .. n: one index too many
        ([1, 2, 9], [2, 3, 1], False, 9),  # beyond n + 1
        ([1, -1, 2], [2, 3, 1], False, -1),
    ],
    ids=["one-based", "zero-to-n", "far", "negative"],
)
def test_an_index_outside_the_nodes_is_named_with_the_edge_that_holds_it(row, col, hint, node):
    from linkgen_tools import fit

    xyz = np.random.default_rng(1).uniform(0, 10, (5, 3))
    with pytest.raises(ValueError) as error:
        fit.dd2((np.array(row), np.array(col)), xyz, n=5)
    message = str(error.value)
    assert f"names node {node}" in message and "edge indices must lie in 0 .. 4" in message
    assert ("as if counted from 1" in message) == hint


def test_report_and_sample_take_type_names(work, population, capsys):
    """Types by name, as fit and controls take them: sample maps them in sorted order, as the fits
    do, and the report labels its table with them and draws the model's curve of a graph sampled
    from a fit on named types."""
    pytest.importorskip("matplotlib")
    names = np.asarray(demo.type_names())[population["mtypes"]]
    lines = ["x,y,z,type"] + [
        ",".join(repr(float(v)) for v in xyz) + f",{name}" for xyz, name in zip(population["xyz"], names)
    ]
    (work / "named.csv").write_text("\n".join(lines) + "\n")
    (work / "p.json").write_text(json.dumps(np.full((8, 8), 0.02).tolist()))
    sbm = ["sample", "SBM", "--pathways", work / "p.json", "--shares", 2, *SEEDS]
    status, _, err = run(
        [*sbm, "--nodes", work / "named.csv", "--columns", "mtype=type", "--out", work / "s.npz"], capsys
    )
    assert status == 0, err
    status, _, err = run([*sbm, "--nodes", work / "nodes.csv", "--out", work / "codes.npz"], capsys)
    assert status == 0, err
    with np.load(work / "s.npz") as named, np.load(work / "codes.npz") as coded:
        # The demo's names sort as its codes do.
        assert np.array_equal(named["row"], coded["row"]) and np.array_equal(named["col"], coded["col"])
        assert json.loads(str(named["metadata"]))["types"] == sorted(set(names))

    table = [[[0.3, 0.01] for _ in range(8)] for _ in range(8)]
    params = {"model": "DD2_block", "params": {"pathways": table}, "types": demo.type_names()}
    (work / "block.json").write_text(json.dumps(params))
    status, _, err = run(
        [
            "sample",
            "DD2_block",
            "--nodes",
            work / "named.csv",
            "--columns",
            "mtype=type",
            "--params",
            work / "block.json",
        ]
        + ["--shares", 2, *SEEDS, "--out", work / "b.npz"],
        capsys,
    )
    assert status == 0, err
    from linkgen_tools import report

    drawn = {}
    original = report.draw

    def keep(tally, out, title=None, type_names=None, distance_unit=None):
        drawn.update(tally=tally, names=type_names)
        return original(tally, out, title, type_names=type_names, distance_unit=distance_unit)

    report.draw = keep
    try:
        status, _, err = run(
            [
                "report",
                work / "b.npz",
                "--nodes",
                work / "named.csv",
                "--columns",
                "mtype=type",
                "--out",
                work / "r.png",
            ],
            capsys,
        )
    finally:
        report.draw = original
    assert status == 0, err
    assert drawn["tally"].curve_model == "DD2_block" and list(drawn["names"]) == demo.type_names()


def test_report_names_the_distance_unit_and_the_graph_and_why_a_curve_is_missing(work, measured, capsys):
    pytest.importorskip("matplotlib")
    from linkgen_tools import report

    axes = {}
    original = report._draw_distance

    def keep(ax, tally, unit=None):
        original(ax, tally, unit)
        axes["distance"] = ax

    report._draw_distance = keep
    try:
        status, _, err = run(
            ["report", work / "measured.csv", "--nodes", work / "nodes.csv", "--distance-unit", "µm"]
            + ["--out", work / "r.png"],
            capsys,
        )
    finally:
        report._draw_distance = original
    assert status == 0, err
    ax = axes["distance"]
    assert "µm" in ax.get_xlabel()
    labels = ax.get_legend_handles_labels()[1]
    assert "graph" in labels and "sampled" not in labels


def test_fit_prints_each_warning_once_and_its_bins_in_the_distance_unit(tmp_path, capsys):
    # The demo's graph, which distance alone does not describe.
    from linkgen_tools import io as lgio

    n = 4000
    nodes = demo.population(n)
    graph = linkgen_tools.DD2_block(*demo.model_calls(n, nodes)["DD2_block"], demo.SHARES, demo.SEED1, demo.SEED2)
    lgio.write_edges(tmp_path / "g.npz", graph.row, graph.col, {"n": n})
    demo.write_nodes(tmp_path / "nodes.csv", nodes)
    work = tmp_path
    status, out, err = run(
        ["fit", "DD2", "--edges", work / "g.npz", "--nodes", work / "nodes.csv", "--distance-unit", "µm"], capsys
    )
    assert status == 0, err
    warning = "the model does not describe these pairs"
    assert (out + err).count(warning) == 1 and warning in err
    assert "distance bins of width" in out and "µm;" in out


def test_controls_print_counts_as_whole_numbers_and_distances_in_their_unit(work, measured, capsys):
    status, out, err = run([*command("controls", work, work / "measured.csv"), "--distance-unit", "µm"], capsys)
    assert status == 0, err
    rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()[2:]}
    assert rows["edges"][0] == str(len(measured.row))
    # Ten million empty triads, written out.
    empty = linkgen_tools.stats.triad_census((measured.row, measured.col), N)["003"]
    assert rows["triad_census.003"][0] == str(empty) and empty > 10**6
    assert "distance_profile bins in µm" in out


def test_help_lists_the_commands_in_the_order_of_the_work():
    done = subprocess.run([sys.executable, "-m", "linkgen_tools.cli", "--help"], capture_output=True, text=True)
    listed = re.findall(r"^    (\w+)  ", done.stdout, re.MULTILINE)
    assert listed == ["demo", "report", "fit", "compare", "controls", "sample", "clean"]


@pytest.mark.parametrize("name", [*COMMANDS, "sample"])
def test_every_long_command_draws_a_progress_bar_when_asked(name, work, measured, capsys):
    pytest.importorskip("matplotlib")
    argv = (
        ["sample", "DD2", "--nodes", work / "nodes.csv", "--params", work / "dd2.json", "--shares", 2]
        + ["--out", work / "s.npz"]
        if name == "sample"
        else command(name, work, work / "measured.csv")
    )
    status, _, err = run([*argv, "--progress"], capsys)
    assert status == 0, err
    assert "\r" in err or "it/s" in err or "%|" in err, err
    status, _, err = run([*argv, "--no-progress", "--force"] if name == "sample" else argv, capsys)
    assert status == 0 and "%|" not in err


# The command line's stack, each left out in turn; every command that needs it says in one line what to install.
@pytest.mark.parametrize(
    "missing, argv",
    [
        ("scipy", ["fit", "DD2", "--edges", "{work}/measured.csv", "--nodes", "{work}/nodes.csv"]),
        ("scipy", ["controls", "--params", "{work}/dd2.json", "--nodes", "{work}/nodes.csv"]
         + ["--edges", "{work}/measured.csv", "--count", "2"]),
        ("matplotlib", ["report", "{work}/measured.csv", "--nodes", "{work}/nodes.csv", "--out", "{work}/r.png"]),
        ("matplotlib", ["demo", "--n", "50", "--out", "{work}/demo"]),
        ("matplotlib", ["fit", "DD2", "--edges", "{work}/measured.csv", "--nodes", "{work}/nodes.csv"]
         + ["--plot", "{work}/f.png"]),
        ("tqdm", ["sample", "DD2", "--nodes", "{work}/nodes.csv", "--params", "{work}/dd2.json", "--shares", "2"]
         + ["--out", "{work}/s.npz", "--progress"]),
        ("tqdm", ["controls", "--params", "{work}/dd2.json", "--nodes", "{work}/nodes.csv"]
         + ["--edges", "{work}/measured.csv", "--count", "2", "--progress"]),
    ],
    ids=["fit-scipy", "controls-scipy", "report-matplotlib", "demo-matplotlib", "fit-plot", "sample-tqdm", "controls-tqdm"],
)  # fmt: skip
def test_a_missing_dependency_is_one_line_naming_the_command_lines_extra(missing, argv, work, measured):
    code = (
        f"import sys; sys.modules[{missing!r}] = None; "
        "from linkgen_tools._console import main; sys.exit(main(sys.argv[1:]))"
    )
    argv = [part.format(work=work) for part in argv]
    done = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    assert missing in done.stderr and 'pip install "linkgen[cli]"' in done.stderr
