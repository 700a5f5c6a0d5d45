"""Calls and rows none of whose pairs can connect, and stopping inside long rows."""

import math
import os
import subprocess
import sys

import pytest

import linkgen
import linkgen_tools as lt
import oracle

NAN = math.nan
# Instrumented, each of the 2^27 types checked costs several times more.
SECONDS_FOR_NOTHING = 5.0 if os.environ.get("LINKGEN_SANITIZED") == "1" else 2.0


def run_child(script, timeout):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize(
    "call",
    [
        "linkgen.ER(2**31 - 1, 0.0, 4, 1, 2)",
        "linkgen.ER(2**31 - 1, -0.5, 1, 1, 2)",
        "linkgen.ER(2**31 - 1, float('nan'), 3, 1, 2)",
        "linkgen_tools.ER(2**31 - 1, 0.0, 64, 1, 2)",
        "linkgen_tools.SBM(2**27, [[0.0, -1.0], [float('nan'), 0.0]], numpy.zeros(2**27, numpy.uint8), 8, 1, 2)",
    ],
)
def test_a_call_no_pair_of_which_can_connect_returns_at_once(call):
    check_returns_at_once(call, timeout=60)


@pytest.mark.parametrize(
    "call",
    [
        "linkgen_tools.ER(2**31 - 1, 0.0, 1, 1, 2, workers=1, method='skip')",
        "linkgen_tools.ER(2**31 - 1, -0.5, 4, 1, 2, workers=1, method='skip')",
        "linkgen_tools.SBM(2**27, [[0.0, -1.0], [float('nan'), 0.0]], numpy.zeros(2**27, numpy.uint8), 1, 1, 2, "
        "workers=1, method='skip')",
    ],
)
def test_the_skip_sampler_with_nothing_to_draw_returns_at_once(call):
    # Walking the 2^31 - 1 rows one by one on one thread takes 5 s on the
    # fastest machine (counting each as done); there is nothing to walk. The
    # bound leaves room for a loaded machine: the 2^27 types alone take a
    # third of a second to check.
    script = f"""
import time, numpy, linkgen_tools
started = time.perf_counter()
result = {call}
print(len(result), time.perf_counter() - started)
"""
    run = run_child(script, timeout=120)
    assert run.returncode == 0, run.stderr
    edges, seconds = run.stdout.split()
    assert edges == "0" and float(seconds) < SECONDS_FOR_NOTHING


def check_returns_at_once(call, timeout):
    script = f"""
import numpy, linkgen, linkgen_tools
result = {call}
print(len(result["row"] if isinstance(result, dict) else result))
"""
    # Drawing the pairs would take years.
    run = run_child(script, timeout=timeout)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0"]


def sbm_case(table, n=300, seed=3):
    mtypes = [(node * 7 + seed) % len(table) for node in range(n)]
    return n, table, mtypes


@pytest.mark.parametrize(
    "table",
    [
        [[0.0, 0.0, 0.0], [0.2, 0.05, 0.5], [0.0, 0.0, 0.0]],
        [[NAN, -1.0], [0.3, 0.0]],
        [[0.1, 0.4], [0.0, -0.0]],
        [[0.0, 0.0], [0.0, 0.0]],
    ],
)
@pytest.mark.parametrize("threads", [1, 3, 7])
def test_rows_that_connect_nothing_keep_the_graph_edge_for_edge(table, threads):
    n, table, mtypes = sbm_case(table)
    expected = oracle.sample("SBM", n, table, mtypes, threads, 5, 6)
    assert linkgen.SBM(n, table, mtypes, threads, 5, 6) == expected
    edges = lt.SBM(n, table, mtypes, threads, 5, 6)
    assert edges.row.tolist() == expected["row"] and edges.col.tolist() == expected["col"]


def test_a_stop_is_seen_inside_a_row_of_billions_of_pairs():
    # Each of the two workers is inside a row of 2^31 - 2 pairs, which takes
    # over a second to draw, when the callback stops the call.
    script = """
import time, linkgen_tools as lt
class Stop(Exception):
    pass
stopped_at = []
def stop(done, total):
    stopped_at.append(time.monotonic())
    raise Stop
try:
    lt.ER(2**31 - 1, 1e-7, 2, 1, 2, workers=2, callback=stop)
except Stop:
    print(time.monotonic() - stopped_at[0])
"""
    run = run_child(script, timeout=120)
    assert run.returncode == 0, run.stderr
    assert float(run.stdout) < 0.7
