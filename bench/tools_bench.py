"""linkgen_tools beside linkgen on one dense graph: time to the result, peak
memory while sampling, and how soon Ctrl-C ends a long call.

Each measurement runs in a fresh subprocess, the rows taking turns. Peak memory is VmHWM, reset once
the inputs are built, less the resident memory at that point; it is compared
with the 8 bytes per edge of the two result arrays.

Environment:
  TOOLS_BENCH_N=k        node count (default 10000: 5e7 edges at p = 0.5)
  TOOLS_BENCH_P=p        edge probability of the ER call (default 0.5)
  TOOLS_BENCH_SHARES=k   shares, and linkgen's threads (default: the CPUs this process may use)
  TOOLS_BENCH_RUNS=k     timed runs per row; the median is shown (default 5)
"""

import json
import os
import select
import signal
import statistics
import subprocess
import sys
import time

N = int(os.environ.get("TOOLS_BENCH_N", "10000"))
P = float(os.environ.get("TOOLS_BENCH_P", "0.5"))
SHARES = int(os.environ.get("TOOLS_BENCH_SHARES", str(len(os.sched_getaffinity(0)))))
RUNS = int(os.environ.get("TOOLS_BENCH_RUNS", "5"))
SEEDS = (20261220, 7)

MEASURE = r"""
import json, os, sys, time
import numpy as np
import linkgen, linkgen_tools

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def peak():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

tool, n, p, shares, seeds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), (int(sys.argv[5]), int(sys.argv[6]))
calls = {
    "linkgen lists": lambda: linkgen.ER(n, p, shares, *seeds),
    "linkgen_tools arrays": lambda: linkgen_tools.ER(n, p, shares, *seeds, workers=shares),
    "linkgen_tools to_scipy": lambda: linkgen_tools.ER(n, p, shares, *seeds, workers=shares).to_scipy(),
}
linkgen_tools.ER(10, 0.5, 2, 1, 2)
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")
base = rss()
start = time.perf_counter()
result = calls[tool]()
seconds = time.perf_counter() - start
edges = len(result["row"]) if isinstance(result, dict) else getattr(result, "nnz", None) or len(result)
print(json.dumps({"seconds": seconds, "edges": edges, "peak": peak() - base}))
"""

INTERRUPT = r"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import linkgen_tools
n = 300_000
xyz = np.zeros((n, 3))
print("running", flush=True)
try:
    linkgen_tools.DD2(n, 1e-9, 0.1, xyz, int(sys.argv[1]), 1, 2)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def measure(tool):
    output = subprocess.run(
        [sys.executable, "-c", MEASURE, tool, str(N), str(P), str(SHARES), *map(str, SEEDS)],
        check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(output)


def interrupt_latency():
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT, str(SHARES)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answered, _, _ = select.select([child.stdout], [], [], 10)
        latency = time.monotonic() - sent
        answer = child.stdout.readline().strip() if answered else "no answer"
    finally:
        child.kill()
        child.wait()
    return latency if answer == "interrupted" else float("nan")


def main():
    print(f"ER n={N} p={P} shares={SHARES} (linkgen threads={SHARES}), median of {RUNS} runs\n")
    print(f"{'':24} {'seconds':>9} {'edges':>11} {'peak MB':>9} {'peak / 8 B per edge':>20}")
    tools = ("linkgen lists", "linkgen_tools arrays", "linkgen_tools to_scipy")
    # Interleaved, so that a change in the machine's load touches every row alike.
    all_runs = {tool: [] for tool in tools}
    for _ in range(RUNS):
        for tool in tools:
            all_runs[tool].append(measure(tool))
    rows = {}
    for tool in tools:
        runs = all_runs[tool]
        seconds = statistics.median(run["seconds"] for run in runs)
        peak = statistics.median(run["peak"] for run in runs)
        edges = runs[0]["edges"]
        rows[tool] = seconds
        print(f"{tool:24} {seconds:9.3f} {edges:11d} {peak / 1e6:9.0f} {peak / (8 * edges):20.2f}")
    print(f"\narrays vs lists: {rows['linkgen lists'] / rows['linkgen_tools arrays']:.1f}x faster")
    print(f"to_scipy vs lists: {rows['linkgen lists'] / rows['linkgen_tools to_scipy']:.1f}x faster")
    latencies = sorted(interrupt_latency() for _ in range(5))
    print(f"Ctrl-C to KeyboardInterrupt: median {statistics.median(latencies) * 1000:.0f} ms, "
          f"max {latencies[-1] * 1000:.0f} ms ({SHARES} workers)")


if __name__ == "__main__":
    main()
