"""The benchmark script runs end to end in quick mode on tiny sizes (nothing is timed here)."""

import json
import os
import pathlib
import runpy
import subprocess
import sys

import pytest
from model_cases import MODELS

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check, pytest.mark.not_sanitized]

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench" / "bench.py"
KERNEL_BENCH = ROOT / "build" / "python" / "kernel_bench"

pytest.importorskip("numpy")


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench") / "results.json"
    env = dict(os.environ, BENCH_QUICK="1", BENCH_SIZES="150", BENCH_TOOLS="numpy", BENCH_THREADS="3")
    cmd = [sys.executable, str(BENCH), "--json", str(out)]
    if KERNEL_BENCH.exists():
        cmd += ["--kernel-bench", str(KERNEL_BENCH)]
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout, json.loads(out.read_text())["results"]


def test_one_table_per_model_and_a_target_summary(quick_run):
    stdout, _ = quick_run
    for model in MODELS:
        assert f"\n### {model}\n" in "\n" + stdout
    assert "### Targets" in stdout
    assert "### Machine" in stdout


def bench_settings():
    """The benchmark's settings, (model, label) for every model, read from the script itself."""
    settings_of = runpy.run_path(str(BENCH), run_name="bench")["settings_of"]
    return [(model, label) for model in MODELS for label, _ in settings_of(model)]


def test_every_setting_has_linkgen_and_numpy_results(quick_run):
    _, results = quick_run
    settings = [key for key in results if key not in ("crossover", "scaling")]
    assert sorted(settings) == sorted(f"{model}|{label}|150" for model, label in bench_settings())
    for key in settings:
        runs = results[key]["runs"]
        for tool in ("linkgen t=1", "linkgen t=3", "numpy"):
            assert runs[tool]["edges"] > 0, (key, tool, runs[tool])
            assert runs[tool]["peak"] >= runs[tool]["rss_before"] > 0


@pytest.mark.skipif(not KERNEL_BENCH.exists(), reason="kernel_bench is built by make install")
def test_native_rows_agree_with_the_plain_loop(quick_run):
    _, results = quick_run
    for key, entry in results.items():
        if key in ("crossover", "scaling"):
            continue
        native = entry["native"]
        assert "error" not in native, (key, native)
        assert native["identical"] is True
        assert native["threads"] == 3
        # All shares through the driver find as many edges as linkgen with as many threads.
        assert native["edges"] == entry["runs"]["linkgen t=3"]["edges"], key
    assert len(results["scaling"]) == 2 * 3  # ER and DD2 on 1, 2 and 3 threads
