"""The include check of `make lint`: it passes on src/ and fails on each kind of include that breaks the layers."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check-includes.py"

# A small tree whose includes all run the allowed way.
CLEAN = {
    "engine/seeds.hpp": "#include <cstdint>\n",
    "engine/share_task.hpp": '#include "engine/seeds.hpp"\n',
    "scan/fast_scan.hpp": '#include "engine/share_task.hpp"\n',
    "skip/skip_walk.hpp": '#include "engine/share_task.hpp"\n',
    "stats/graph_stats.cpp": '#include "engine/seeds.hpp"\n',
    "fit/pair_histogram.cpp": '#include "fit/pair_histogram.hpp"\n',
    "fit/pair_histogram.hpp": "",
    "models/er.cpp": '#include "scan/fast_scan.hpp"\n#include "skip/skip_walk.hpp"\n',
    "bindings/common/interpreter_exit.hpp": "#include <Python.h>\n",
    "bindings/tools/tools_module.cpp": (
        "#include <pybind11/pybind11.h>\n"
        '#include "bindings/common/interpreter_exit.hpp"\n'
        '#include "models/er.cpp"\n'
        '#include "stats/graph_stats.cpp"\n'
    ),
}


def run_check(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True, timeout=60)


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_the_sources_keep_their_layers():
    outcome = run_check(ROOT / "src")
    assert outcome.returncode == 0, outcome.stdout


def test_a_tree_of_allowed_includes_passes(tmp_path):
    write_tree(tmp_path, CLEAN)
    outcome = run_check(tmp_path)
    assert (outcome.returncode, outcome.stdout) == (0, "")


@pytest.mark.parametrize(
    ("name", "line", "complaint"),
    [
        ("engine/share_task.hpp", '#include "models/catalog.hpp"', 'engine/ includes "models/catalog.hpp"'),
        ("scan/fast_scan.hpp", '#include "skip/skip_walk.hpp"', 'scan/ includes "skip/skip_walk.hpp"'),
        ("skip/skip_walk.hpp", '#include "scan/pair_scan.hpp"', 'skip/ includes "scan/pair_scan.hpp"'),
        ("models/er.cpp", '#include "bindings/linkgen/result_dict.hpp"', 'models/ includes "bindings/'),
        ("models/er.cpp", '#include "stats/graph_stats.hpp"', 'models/ includes "stats/graph_stats.hpp"'),
        ("stats/graph_stats.cpp", '#include "scan/fast_scan.hpp"', 'stats/ includes "scan/fast_scan.hpp"'),
        ("fit/pair_histogram.cpp", '#include "models/er.hpp"', 'fit/ includes "models/er.hpp"'),
        ("scan/fast_scan.hpp", "#  include <pybind11/numpy.h>", "scan/ includes <pybind11/numpy.h>"),
        ("engine/seeds.hpp", "#include <Python.h>", "engine/ includes <Python.h>"),
        (
            "bindings/tools/tools_module.cpp",
            '#include "bindings/linkgen/result_dict.hpp"',
            'bindings/tools/ includes "bindings/linkgen/result_dict.hpp", another module\'s',
        ),
        ("models/er.cpp", '#include "er.hpp"', '"er.hpp" names no folder'),
        ("extra/helpers.hpp", "#include <vector>", "src/extra is in no layer"),
    ],
)
def test_a_planted_include_against_the_layers_fails(tmp_path, name, line, complaint):
    files = dict(CLEAN)
    files[name] = files.get(name, "") + "\n" + line + "\n"
    write_tree(tmp_path, files)
    outcome = run_check(tmp_path)
    assert outcome.returncode == 1
    [report] = outcome.stdout.splitlines()
    assert complaint in report
    expected_line = 1 if "no layer" in complaint else files[name].splitlines().index(line) + 1
    assert report.startswith(f"{(tmp_path / name).as_posix()}:{expected_line}: ")
