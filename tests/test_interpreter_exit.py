"""The interpreter ends cleanly while native calls run on other threads.

At exit, Python ends a daemon thread that asks for the interpreter lock back
by unwinding its stack. Every native entry that releases the lock must let
that unwinding pass (and stop its own workers on the way), or the process
aborts instead of exiting.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

# Under UndefinedBehaviorSanitizer, pybind11's own handler that passes a
# forced unwind on is reported as binding a null reference, and the
# sanitized build stops at the first report.
pytestmark = pytest.mark.skipif(
    os.environ.get("LINKGEN_SANITIZED") == "1", reason="the sanitizer reports pybind11's rethrow of a forced unwind"
)

SETUP = """
import threading, time
import numpy as np
import linkgen_tools as lt
from linkgen_tools.fit import histograms
n = 200_000
xyz = np.zeros((n, 3))
depths = np.zeros(n)
types = np.zeros(n, dtype=np.uint8)
"""

# Calls that run for seconds with the lock released, one per native entry.
LONG_CALLS = {
    "ER": "lt.ER(n, 0.0005, 64, 1, 2)",
    "ER with callback": "lt.ER(n, 0.0005, 64, 1, 2, callback=lambda done, total: None)",
    "SBM": "lt.SBM(n, [[0.0005]], types, 8, 1, 2)",
    "DD2": "lt.DD2(n, 1e-9, 0.1, xyz, 8, 1, 2)",
    "DD3": "lt.DD3(n, 1e-9, 0.1, 1e-9, 0.1, xyz, depths, 8, 1, 2)",
    "DD2_block_pre": "lt.DD2_block_pre(n, [[1e-9, 0.1]], types, xyz, 8, 1, 2)",
    "DD2_block": "lt.DD2_block(n, [[[1e-9, 0.1]]], types, xyz, 8, 1, 2)",
    "fit histogram": "histograms.unordered_pair_counts(xyz[:60_000] + np.arange(60_000)[:, None], 1.0, 64, workers=2)",
}


def run(script, timeout=60):
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_exit_while_a_daemon_thread_is_inside_a_native_call(call):
    script = (
        SETUP
        + f"""
started = threading.Event()
def target():
    started.set()
    {call}
for _ in range(2):
    threading.Thread(target=target, daemon=True).start()
started.wait()
time.sleep(0.5)
print("exiting", flush=True)
"""
    )
    done = run(script)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "exiting"
    assert "FATAL" not in done.stderr and "terminate" not in done.stderr, done.stderr[-2000:]


def test_exit_after_ctrl_c_while_other_threads_sample():
    script = (
        "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
        + SETUP
        + """
for _ in range(3):
    threading.Thread(target=lambda: lt.ER(n, 0.0005, 64, 1, 2), daemon=True).start()
print("running", flush=True)
lt.DD2(n, 1e-9, 0.1, xyz, 8, 1, 2)
"""
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.5)
        os.kill(child.pid, signal.SIGINT)
        _, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT, not by abort.
    assert child.returncode == -signal.SIGINT, stderr[-2000:]
    assert "KeyboardInterrupt" in stderr
    assert "FATAL" not in stderr and "terminate" not in stderr, stderr[-2000:]
