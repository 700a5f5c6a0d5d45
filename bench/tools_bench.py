"""linkgen_tools beside linkgen on one dense graph: time to the result, peak
memory while sampling (for several share counts), how soon Ctrl-C ends a long
call, and the parallel efficiency of linkgen_tools calls beside the machine's
own ceiling.

Each measurement runs in a fresh subprocess, the rows taking turns. Peak memory is VmHWM, reset once
the inputs are built, less the resident memory at that point; it is compared
with the 8 bytes per edge of the two result arrays.

Environment:
  TOOLS_BENCH_N=k        node count (default 10000: 5e7 edges at p = 0.5)
  TOOLS_BENCH_P=p        edge probability of the ER call (default 0.5)
  TOOLS_BENCH_SHARES=k   shares, and linkgen's threads (default: the CPUs this process may use)
  TOOLS_BENCH_RUNS=k     timed runs per row; the median is shown (default 5)
  TOOLS_BENCH_MEMORY_SHARES=k,k,..  share counts of the peak-memory table (default 1,15,64,500)
  TOOLS_BENCH_CHAIN=path  kernel_bench, whose --chain mode times the machine's ceiling
                          (default build/python/kernel_bench; the efficiency table is
                          left out when it is missing)
  TOOLS_BENCH_EFFICIENCY=0  leaves the efficiency table out
  TOOLS_BENCH_VERSUS=0    leaves out the table of threads against processes
  TOOLS_BENCH_ONLY=versus  prints that table alone (=small: the small calls' table alone)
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
MEMORY_SHARES = [int(k) for k in os.environ.get("TOOLS_BENCH_MEMORY_SHARES", "1,15,64,500").split(",")]
CPUS = len(os.sched_getaffinity(0))
CHAIN = os.environ.get(
    "TOOLS_BENCH_CHAIN", os.path.join(os.path.dirname(__file__), "..", "build", "python", "kernel_bench")
)
EFFICIENCY = os.environ.get("TOOLS_BENCH_EFFICIENCY", "1") != "0"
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
workers = int(sys.argv[7])
calls = {
    "linkgen lists": lambda: linkgen.ER(n, p, shares, *seeds),
    "linkgen_tools arrays": lambda: linkgen_tools.ER(n, p, shares, *seeds, workers=workers),
    "linkgen_tools to_scipy": lambda: linkgen_tools.ER(n, p, shares, *seeds, workers=workers).to_scipy(),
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


def measure(tool, shares=SHARES, workers=SHARES):
    output = subprocess.run(
        [sys.executable, "-c", MEASURE, tool, str(N), str(P), str(shares), *map(str, SEEDS), str(workers)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(output)


# One timed call in a fresh process: seconds and pairs. The inputs are built,
# and the threads' first call made, before the clock starts.
CALL = r"""
import json, sys, time
import numpy as np
import linkgen_tools
model, n, shares, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
xyz = np.random.default_rng(5).random((n, 3)) * 1000.0
calls = {
    "ER": lambda: linkgen_tools.ER(n, 0.001, shares, 1, 2, workers=workers),
    "DD2": lambda: linkgen_tools.DD2(n, 0.3, 0.02, xyz, shares, 1, 2, workers=workers),
}
linkgen_tools.ER(100, 0.5, 2, 1, 2, workers=2)
start = time.perf_counter()
edges = len(calls[model]())
print(json.dumps({"seconds": time.perf_counter() - start, "pairs": n * (n - 1), "edges": edges}))
"""


def timed_call(model, n, shares, workers):
    output = subprocess.run(
        [sys.executable, "-c", CALL, model, str(n), str(shares), str(workers)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(output)


def chain_ceiling(workers, seconds):
    output = subprocess.run(
        [CHAIN, "--chain", str(workers), str(seconds)], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(output)["machine_ceiling"]


def node_count_for(model, workers, seconds):
    """The node count whose call on `workers` workers takes about `seconds`."""
    n = 4000
    while True:
        run = timed_call(model, n, workers * 8, 1)
        if run["seconds"] > 0.2:
            break
        n *= 2
    rate = run["pairs"] / run["seconds"]
    return int((rate * seconds * workers) ** 0.5), rate


def efficiency_table():
    """Pairs per second per worker against one worker, beside the register chain
    on as many threads. Each call lasts about a second whatever the worker count
    (n grows with it); the rows take turns and the medians are shown."""
    worker_counts = [w for w in (1, 2, 4, 8, 15) if w <= CPUS] + ([CPUS] if CPUS not in (1, 2, 4, 8, 15) else [])
    print(
        f"\nParallel efficiency of linkgen_tools calls of about 1 s, beside the register chain "
        f"(median of {RUNS}, interleaved)"
    )
    print(f"{'model':6} {'shares':>6} " + " ".join(f"{w:>5}w (chain)" for w in worker_counts))
    for model in ("ER", "DD2"):
        sizes = {w: node_count_for(model, w, 1.0)[0] for w in worker_counts}
        for shares in (15, 120, 1000):
            rates = {w: [] for w in worker_counts}
            ceilings = {w: [] for w in worker_counts}
            for _ in range(RUNS):
                for w in worker_counts:
                    run = timed_call(model, sizes[w], max(shares, w), w)
                    rates[w].append(run["pairs"] / run["seconds"] / w)
                    ceilings[w].append(chain_ceiling(w, 0.5))
            base = statistics.median(rates[1]) if 1 in rates else None
            cells = []
            for w in worker_counts:
                efficiency = statistics.median(rates[w]) / base if base else float("nan")
                cells.append(f"{efficiency:6.2f} ({statistics.median(ceilings[w]):.2f})")
            print(f"{model:6} {shares:6d} " + " ".join(cells), flush=True)


# One call of a share range in a process that waits for a line on stdin
# before it starts, so that several processes can be started at once: the
# start and end times (CLOCK_MONOTONIC, one clock for every process) and
# what the process spent meanwhile.
RANGE_CALL = r"""
import json, os, resource, sys, time
import numpy as np
import linkgen_tools
model, n, shares, first, last, workers = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:7])
xyz = np.random.default_rng(5).random((n, 3)) * 1000.0
calls = {
    "ER": lambda: linkgen_tools.ER(n, 0.001, shares, 1, 2, workers=workers, share_range=(first, last)),
    "DD2": lambda: linkgen_tools.DD2(n, 0.3, 0.02, xyz, shares, 1, 2, workers=workers, share_range=(first, last)),
}
linkgen_tools.ER(100, 0.5, 2, 1, 2, workers=2)
print("ready", flush=True)
sys.stdin.readline()
before = resource.getrusage(resource.RUSAGE_SELF)
start = time.monotonic()
edges = len(calls[model]())
end = time.monotonic()
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({
    "start": start, "end": end, "edges": edges,
    "faults": after.ru_minflt - before.ru_minflt,
    "user": after.ru_utime - before.ru_utime, "system": after.ru_stime - before.ru_stime,
    "switches": after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw,
}), flush=True)
"""

# The children's BLAS threads would spin beside the workers; none of this uses them.
CHILD_ENVIRONMENT = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}


def range_calls(model, n, shares, ranges, workers):
    """Share ranges of one graph, one process each, started together: the wall
    time from the first start to the last end, and the processes' totals."""
    children = [
        subprocess.Popen(
            [sys.executable, "-c", RANGE_CALL, model, str(n), str(shares), str(first), str(last), str(workers)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=CHILD_ENVIRONMENT,
        )
        for first, last in ranges
    ]
    try:
        for child in children:
            if child.stdout.readline().strip() != "ready":
                raise RuntimeError("a child process did not start")
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        runs = [json.loads(child.stdout.readline()) for child in children]
    finally:
        for child in children:
            child.kill()
            child.wait()
    totals = {key: sum(run[key] for run in runs) for key in ("edges", "faults", "user", "system", "switches")}
    return max(run["end"] for run in runs) - min(run["start"] for run in runs), totals


VERSUS_CASES = (("ER", 60_000, 15), ("ER", 60_000, 120), ("DD2", 20_000, 15), ("DD2", 20_000, 120))


def threads_against_processes():
    """One graph three ways, interleaved: all its shares on one worker, on
    `workers` threads of one process, and split over `workers` processes of
    one worker each (share_range), started together. Efficiency is the one
    worker's time over `workers` times the wall time; the last column is the
    threads' efficiency over the processes'."""
    workers = min(15, CPUS)
    load = os.getloadavg()[0]
    print(
        f"\nThreads against processes: {workers} workers as threads of one call, or as {workers} processes "
        f"each sampling its share_range; median of {RUNS}, interleaved, load average {load:.1f} at the start"
    )
    print(
        f"{'model':5} {'n':>7} {'shares':>6} {'1 worker s':>10} {'threads s':>9} {'processes s':>11} "
        f"{'threads eff':>11} {'processes eff':>13} {'ratio':>6}   faults, switches, system s (threads / processes)"
    )
    for model, n, shares in VERSUS_CASES:
        ranges = [(shares * k // workers, shares * (k + 1) // workers) for k in range(workers)]
        runs = {"one": [], "threads": [], "processes": []}
        for _ in range(RUNS):
            runs["one"].append(range_calls(model, n, shares, [(0, shares)], 1))
            runs["threads"].append(range_calls(model, n, shares, [(0, shares)], workers))
            runs["processes"].append(range_calls(model, n, shares, ranges, 1))
        seconds = {way: statistics.median(wall for wall, _ in done) for way, done in runs.items()}
        counts = {
            way: {key: statistics.median(totals[key] for _, totals in done) for key in ("faults", "switches", "system")}
            for way, done in runs.items()
        }
        threads = seconds["one"] / (workers * seconds["threads"])
        processes = seconds["one"] / (workers * seconds["processes"])
        print(
            f"{model:5} {n:7d} {shares:6d} {seconds['one']:10.3f} {seconds['threads']:9.3f} "
            f"{seconds['processes']:11.3f} {threads:11.2f} {processes:13.2f} {threads / processes:6.2f}   "
            f"{counts['threads']['faults']:.0f} / {counts['processes']['faults']:.0f}, "
            f"{counts['threads']['switches']:.0f} / {counts['processes']['switches']:.0f}, "
            f"{counts['threads']['system']:.2f} / {counts['processes']['system']:.2f}",
            flush=True,
        )
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


# Small calls in one process, each timed many times, all taking turns: a
# graph of 279 nodes (C. elegans' size) by share count, against its call on
# one share (linkgen: threads=1; linkgen_tools: one share, one worker).
SMALL_CALLS = r"""
import json, statistics, sys, time
import numpy as np
import linkgen, linkgen_tools
n, runs = 279, int(sys.argv[1])
xyz = np.random.default_rng(5).random((n, 3)) * 100.0
calls = {
    ("linkgen.ER", 1): lambda: linkgen.ER(n, 0.0385, 1, 1, 2),
    ("linkgen.ER", 15): lambda: linkgen.ER(n, 0.0385, 15, 1, 2),
    ("linkgen.ER", 64): lambda: linkgen.ER(n, 0.0385, 64, 1, 2),
    ("linkgen_tools.ER", 1): lambda: linkgen_tools.ER(n, 0.0385, 1, 1, 2, workers=1),
    ("linkgen_tools.ER", 15): lambda: linkgen_tools.ER(n, 0.0385, 15, 1, 2),
    ("linkgen_tools.ER", 64): lambda: linkgen_tools.ER(n, 0.0385, 64, 1, 2),
    ("linkgen_tools.DD2", 1): lambda: linkgen_tools.DD2(n, 0.3, 0.02, xyz, 1, 1, 2, workers=1),
    ("linkgen_tools.DD2", 64): lambda: linkgen_tools.DD2(n, 0.3, 0.02, xyz, 64, 1, 2),
}
times = {key: [] for key in calls}
for _ in range(runs):
    for key, call in calls.items():
        start = time.perf_counter()
        call()
        times[key].append(time.perf_counter() - start)
print(json.dumps([[name, shares, statistics.median(t)] for (name, shares), t in times.items()]))
"""


def small_calls():
    runs = 200
    load = os.getloadavg()[0]
    output = subprocess.run(
        [sys.executable, "-c", SMALL_CALLS, str(runs)],
        check=True,
        capture_output=True,
        text=True,
        env=CHILD_ENVIRONMENT,
    ).stdout
    rows = json.loads(output)
    one = {name: seconds for name, shares, seconds in rows if shares == 1}
    print(
        f"\nSmall calls: n = 279 (77,562 pairs), median of {runs} calls each, all taking turns in one process, "
        f"{CPUS} CPUs, load average {load:.1f}; the default workers (the CPUs) for linkgen_tools"
    )
    print(f"{'call':18} {'shares':>6} {'microseconds':>12} {'over one share':>14}")
    for name, shares, seconds in rows:
        print(f"{name:18} {shares:6d} {seconds * 1e6:12.0f} {seconds / one[name]:14.2f}")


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
    if os.environ.get("TOOLS_BENCH_ONLY") == "versus":
        threads_against_processes()
        return
    if os.environ.get("TOOLS_BENCH_ONLY") == "small":
        small_calls()
        return
    print(f"ER n={N} p={P} shares={SHARES} (linkgen threads={SHARES}), median of {RUNS} runs, {CPUS} CPUs\n")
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

    print(
        f"\nlinkgen_tools.ER arrays, peak over the result (8 B per edge) by share count, "
        f"workers = min(shares, {CPUS}), median of {RUNS}"
    )
    print(f"{'shares':>8} {'seconds':>9} {'peak MB':>9} {'peak / result':>14}")
    memory_runs = {shares: [] for shares in MEMORY_SHARES}
    for _ in range(RUNS):
        for shares in MEMORY_SHARES:
            memory_runs[shares].append(measure("linkgen_tools arrays", shares, min(shares, CPUS)))
    for shares in MEMORY_SHARES:
        runs = memory_runs[shares]
        peak = statistics.median(run["peak"] for run in runs)
        seconds = statistics.median(run["seconds"] for run in runs)
        print(f"{shares:8d} {seconds:9.3f} {peak / 1e6:9.0f} {peak / (8 * runs[0]['edges']):14.2f}", flush=True)

    latencies = sorted(interrupt_latency() for _ in range(5))
    print(
        f"\nCtrl-C to KeyboardInterrupt: median {statistics.median(latencies) * 1000:.0f} ms, "
        f"max {latencies[-1] * 1000:.0f} ms ({SHARES} workers)"
    )
    if EFFICIENCY and os.path.exists(CHAIN):
        efficiency_table()
    elif EFFICIENCY:
        print(f"\n(no {CHAIN}: `make install` builds the ceiling's chain)")
    if os.environ.get("TOOLS_BENCH_VERSUS", "1") != "0":
        threads_against_processes()
    small_calls()


if __name__ == "__main__":
    main()
