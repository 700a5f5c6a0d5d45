"""The statistics benchmark runs end to end on tiny sizes and checks every peer's census, simplex
counts and kept degrees (nothing is timed here)."""

import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_stats_bench_runs_and_every_peer_agrees(tmp_path):
    out = tmp_path / "stats.json"
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "bench" / "stats_bench.py"),
            "--n",
            "2000",
            "--edges",
            "20000",
            "--rounds",
            "1",
            "--peer-n",
            "200",
            "--nx-n",
            "50",
            "100",
            "--simplex-n",
            "1500",
            "--simplex-edges",
            "30000",
            "--swaps-per-edge",
            "1",
            "--nx-swaps",
            "300",
            "--mixing-n",
            "500",
            "--mixing-seeds",
            "2",
            "--mixing-max",
            "1",
            "--plot",
            str(tmp_path / "mixing.png"),
            "--json",
            str(out),
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "DIFFERS" not in done.stdout
    figures = json.loads(out.read_text())
    assert figures["edges"] > 15000 and figures["ours_all_cores"] > 0
    for peer in ("peer", "networkx_small"):
        if peer in figures:
            rows = figures[peer] if isinstance(figures[peer], list) else [figures[peer]]
            assert all(row["census"] == "equal" for row in rows)
    simplices = figures["simplices"]
    assert simplices["counts"][:2] == [1500, simplices["edges"]]
    assert simplices.get("pyflagsercount_counts", "equal") == "equal"
    assert all(row["degrees_kept"] == "yes" and row["accepted"] > 0 for row in figures["rewiring"])
    assert set(figures["mixing"]["keeps"]) == {"None", "distance", "types", "reciprocity"}
    assert (tmp_path / "mixing.png").stat().st_size > 0
