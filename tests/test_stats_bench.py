"""The statistics benchmark runs end to end on tiny sizes and checks every peer's census (nothing is
timed here)."""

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
