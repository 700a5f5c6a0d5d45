"""The fit benchmark's p1 table runs end to end on a tiny graph, and its peer columns count right
(nothing is timed here)."""

import os
import pathlib
import runpy
import subprocess
import sys
import types

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench" / "fit_bench.py"


@pytest.fixture
def fit_bench(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH.parent))
    return types.SimpleNamespace(**runpy.run_path(str(BENCH), run_name="fit_bench"))


@pytest.mark.cli
@pytest.mark.no_leak_check
@pytest.mark.not_sanitized
def test_p1_table_without_the_peer_says_so(tmp_path):
    env = dict(os.environ, NEMTROPY_PYTHON=str(tmp_path / "missing" / "python"))
    done = subprocess.run(
        [sys.executable, str(BENCH), "--p1-only", "--p1-n", "200", "--repeats", "1"],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "CPU: " in done.stdout
    assert "NEMtropy: no NEMtropy environment at" in done.stdout
    row = next(line for line in done.stdout.splitlines() if line.startswith("linkgen fit.dd2(degrees, reciprocity)"))
    assert "passes" in row and "(1×)" in row


def test_dbcm_expectations_and_reciprocal_pairs_match_dense_sums(fit_bench):
    rng = np.random.default_rng(3)
    n = 37
    x, y = rng.uniform(0.01, 2.0, (2, n))
    p = np.outer(x, y) / (1.0 + np.outer(x, y))
    np.fill_diagonal(p, 0.0)
    # Blocks of 5 rows leave a short last block.
    out, into, reciprocal = fit_bench.dbcm_expectations(x, y, block=5)
    np.testing.assert_allclose(out, p.sum(axis=1), rtol=1e-12)
    np.testing.assert_allclose(into, p.sum(axis=0), rtol=1e-12)
    assert reciprocal == pytest.approx(np.sum(np.triu(p * p.T, 1)), rel=1e-12)

    adjacency = rng.random((n, n)) < 0.3
    np.fill_diagonal(adjacency, False)
    rows, cols = np.nonzero(adjacency)
    edges = type("Edges", (), {"row": rows.astype(np.uint32), "col": cols.astype(np.uint32)})
    assert fit_bench.reciprocal_pairs(edges, n) == int(np.sum(np.triu(adjacency & adjacency.T, 1)))


@pytest.mark.cli
@pytest.mark.no_leak_check
@pytest.mark.not_sanitized
def test_a_peer_that_dies_mid_solve_leaves_linkgen_s_row(tmp_path):
    # NEMtropy's Newton solve holds a dense Hessian of (2n)^2 numbers: at n = 10^5 its worker dies,
    # and the fit timed before it must still be printed.
    peer = tmp_path / "python"
    peer.write_text("#!/bin/sh\necho ready\nread method\nexit 3\n")
    peer.chmod(0o755)
    done = subprocess.run(
        [sys.executable, str(BENCH), "--p1-only", "--p1-n", "200", "--repeats", "1"],
        capture_output=True,
        text=True,
        env=dict(os.environ, NEMTROPY_PYTHON=str(peer)),
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "NEMtropy: its worker stopped during quasinewton (exit code 3)" in done.stdout
    assert any(line.startswith("linkgen fit.dd2(degrees, reciprocity)") for line in done.stdout.splitlines())
