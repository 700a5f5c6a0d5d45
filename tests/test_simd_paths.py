"""The exactness and differential tests once per SIMD path this CPU runs, and LINKGEN_SIMD_PATH.

The path is chosen once per process, so each path's run is a child pytest
process with LINKGEN_SIMD_PATH set.
"""

import functools
import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).parent
PATHS = ["portable", "avx2", "avx512"]
# Every call of these against the oracle, or of linkgen_tools against linkgen.
EXACTNESS_TESTS = [
    "test_differential.py",
    "test_models.py",
    "test_tools.py::test_random_calls_give_linkgen_graph_for_every_worker_count_and_share_range",
    "test_scan_shortcuts.py::test_rows_that_connect_nothing_keep_the_graph_edge_for_edge",
]
PROBE = """
import linkgen, linkgen_tools
linkgen.DD2(3, 0.5, 0.1, [(0, 0, 0), (1, 0, 0), (2, 0, 0)], 1, 1, 2)
linkgen_tools.ER(3, 0.5, 1, 1, 2)
"""


def run_python(path, *arguments, timeout=600):
    environment = dict(os.environ, LINKGEN_SIMD_PATH=path)
    return subprocess.run(
        [sys.executable, *arguments], env=environment, capture_output=True, text=True, timeout=timeout, cwd=TESTS.parent
    )


@functools.cache
def refusal(path):
    """The error a call gives with LINKGEN_SIMD_PATH=path, or "" when it runs."""
    probe = run_python(path, "-c", PROBE, timeout=120)
    return "" if probe.returncode == 0 else probe.stderr.strip().splitlines()[-1]


@pytest.mark.slow
@pytest.mark.parametrize("path", PATHS)
def test_exactness_tests_pass_on_every_path(path):
    if refusal(path):
        pytest.skip(f"this CPU cannot run the {path} path")
    tests = [str(TESTS / test) for test in EXACTNESS_TESTS]
    run = run_python(path, "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]


def test_portable_path_runs_everywhere():
    assert refusal("portable") == ""


@pytest.mark.parametrize("module", ["linkgen", "linkgen_tools"])
@pytest.mark.parametrize("value", ["sse9", "AVX2", "avx2 "])
def test_unknown_path_names_are_refused_at_the_first_call(module, value):
    call = {"linkgen": "linkgen.ER(10, 0.5, 2, 1, 2)", "linkgen_tools": "linkgen_tools.ER(10, 0.5, 2, 1, 2)"}[module]
    script = f"""
import {module}
for attempt in range(2):
    try:
        {call}
    except RuntimeError as error:
        print(error)
"""
    run = run_python(value, "-c", script, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines == [f"LINKGEN_SIMD_PATH={value} names no SIMD path; use portable, avx2 or avx512"] * 2


@pytest.mark.parametrize("path", ["avx2", "avx512"])
def test_a_path_this_cpu_lacks_is_refused_with_a_runtime_error(path):
    if not refusal(path):
        pytest.skip(f"this CPU runs the {path} path")
    assert refusal(path).startswith(
        f"RuntimeError: LINKGEN_SIMD_PATH={path}: this CPU cannot run the {path} path (it can run: portable"
    )


def test_an_empty_value_chooses_the_path_by_the_cpu():
    assert refusal("") == ""


# The sums of one pass of the p1 likelihood, at random propensities,
# reciprocities and directions, with three types.
P1_SUMS = """
import hashlib, numpy as np, linkgen_tools as lt
from linkgen_tools import _native
rng = np.random.default_rng(11)
n, k = 3000, 3
xyz = rng.uniform(0, 200, (n, 3))
graph = lt.DD2(n, 0.4, 0.02, xyz, shares=4, seed1=5, seed2=6)
pairs = _native.DD2_p1_likelihood(n, (0.4, 0.02, xyz), graph.row, graph.col, [], 2, 1 << 28)
types = rng.integers(0, k, n).astype(np.uint8)
alpha, beta = rng.normal(0, 1, n), rng.normal(0, 1, n)
table = rng.normal(0, 1, (k, k))
table = (table + table.T).reshape(-1)
directions = rng.normal(0, 1, 3 * (2 * n + k * k))
found = pairs.sums(alpha, beta, table, types, k, directions, 3, True, True)
loglik = pairs.loglik(alpha, beta, table, types, k)
values = [np.asarray(found[key], float).ravel() for key in sorted(found)] + [np.array([loglik])]
print(sorted(found), hashlib.sha256(np.concatenate(values).tobytes()).hexdigest())
"""


def test_the_p1_likelihood_sums_the_same_to_the_bit_on_every_path():
    # Each of the fit's passes sums over all pairs with the row kernel of the
    # process's path; equal sums on every path give the same fit.
    runs = {}
    for path in PATHS:
        if refusal(path):
            continue
        run = run_python(path, "-c", P1_SUMS)
        assert run.returncode == 0, run.stderr[-2000:]
        runs[path] = run.stdout
    assert len(set(runs.values())) == 1, runs
