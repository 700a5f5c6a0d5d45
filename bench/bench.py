"""Benchmark linkgen against what a user would otherwise pick, one table per model.

Every figure comes from one run of this script on one machine. Each
(setting, tool) pair runs in a fresh subprocess, which builds the same node
population from fixed seeds, times several calls until the result is a Python
edge list and reports its median and its peak resident memory: VmHWM, reset
once the inputs are built, so it covers the timed calls.
The C++ rows come from the kernel_bench program (the pair scan alone, no
Python), passed in with --kernel-bench.

Environment:
  BENCH_QUICK=1         small sizes and single runs: a smoke run of a minute or two
  BENCH_SIZES=a,b,...   node counts (default 2000,10000,30000; quick 500,1000)
  BENCH_MODELS=ER,...   only these models
  BENCH_TOOLS=numpy,... only these peers (linkgen is always run)
  BENCH_THREADS=k       the "all cores" thread count (default: the CPUs this process may use)
"""

import argparse
import json
import math
import os
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

SEED1, SEED2 = 20261220, 7
POPULATION_SEED = 12345
BOX = 1000.0
TYPE_SHARES = [0.35, 0.25, 0.20, 0.12, 0.08]
A, B = 0.3, 0.005

# Type-pair tables for five types; the row type picks the line.
SBM_DENSE = [
    [0.30, 0.20, 0.10, 0.35, 0.15],
    [0.25, 0.40, 0.15, 0.10, 0.20],
    [0.10, 0.15, 0.50, 0.20, 0.30],
    [0.35, 0.10, 0.20, 0.30, 0.25],
    [0.15, 0.20, 0.30, 0.25, 0.40],
]
SBM_SPARSE = [[q / 25.0 for q in line] for line in SBM_DENSE]
DD3_PARAMS = (0.3, 0.005, 0.15, 0.004)  # a1, b1 (row shallower), a2, b2 (row deeper)
DEPTH_LAYER = 10.0
PRE_TABLE = [(0.30, 0.005), (0.20, 0.004), (0.40, 0.006), (0.25, 0.005), (0.35, 0.0045)]
BLOCK_TABLE = [
    [(0.30, 0.005), (0.20, 0.004), (0.10, 0.003), (0.25, 0.006), (0.15, 0.004)],
    [(0.20, 0.004), (0.40, 0.006), (0.15, 0.005), (0.10, 0.003), (0.30, 0.007)],
    [(0.10, 0.003), (0.15, 0.005), (0.50, 0.008), (0.20, 0.004), (0.30, 0.006)],
    [(0.35, 0.006), (0.10, 0.003), (0.20, 0.004), (0.30, 0.005), (0.25, 0.005)],
    [(0.15, 0.004), (0.20, 0.005), (0.30, 0.006), (0.25, 0.005), (0.40, 0.007)],
]

# Settings per model: (label, the parameters that are not node arrays, by
# name). Every linkgen, linkgen_tools and kernel_bench call is made from
# these and the model's row in linkgen_tools.catalog.REGISTRY; the node
# arrays come from the population. A model of the registry without settings
# here runs at its example setting (example_setting).
SETTINGS = {
    "ER": [("p=0.001", {"p": 0.001}), ("p=0.01", {"p": 0.01}), ("p=0.3", {"p": 0.3})],
    "SBM": [("sparse", {"pathways": SBM_SPARSE}), ("dense", {"pathways": SBM_DENSE})],
    "DD2": [("a=0.3 b=0.005", {"a": A, "b": B})],
    "DD3": [("a1,b1=0.3,0.005 a2,b2=0.15,0.004", dict(zip(("a1", "b1", "a2", "b2"), DD3_PARAMS)))],
    "DD2_block_pre": [("5-type table", {"pathways": PRE_TABLE})],
    "DD2_block": [("5x5 table", {"pathways": BLOCK_TABLE})],
}

CROSSOVER_P = [0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3]

# Limits beyond which a tool is not run (its reason goes into the table).
ARRAY_EDGE_LIMIT = 3e8  # two uint32 arrays of 2.4 GB
LIST_EDGE_LIMIT = 6e7  # Python lists/tuples of more edges need several GB per tool
NX_EDGE_LIMIT = 1.2e7  # a networkx DiGraph costs roughly 150 bytes per edge
NX_PAIR_LOOP_MAX_N = 10_000  # gnp_random_graph: one Python iteration per pair
SOFT_RGG_MAX_N = 2_000  # soft_random_geometric_graph: a set of all n(n-1)/2 candidate pairs


# ---------------------------------------------------------------- population


def population(n):
    """Positions uniform in the box, five types at random, depths in 10-unit layers."""
    import numpy as np

    rng = np.random.default_rng(POPULATION_SEED)
    xyz = rng.uniform(0.0, BOX, size=(n, 3))
    types = rng.choice(len(TYPE_SHARES), size=n, p=TYPE_SHARES).astype(np.uint8)
    depths = np.floor(xyz[:, 2] / DEPTH_LAYER) * DEPTH_LAYER
    return xyz, types, depths


def node_arrays(xyz, types, depths):
    """The population's node arrays by the name the samplers give them."""
    return {"xyz": xyz, "mtypes": types, "depths": depths}


def sampler_values(model, setting, nodes):
    """The sampler's arguments after n, in its order: node arrays from `nodes`, the rest from `setting`."""
    from linkgen_tools import catalog

    return [nodes[name] if kind.is_node_array else setting[name] for name, kind in catalog.REGISTRY[model].parameters]


def registry_models():
    from linkgen_tools import catalog

    return list(catalog.MODELS)


def example_setting(model):
    """The registry's example numbers of the model, and tables of one entry throughout, by kind."""
    from linkgen_tools import catalog

    entry = {catalog.PROBABILITY: 0.02, catalog.AMPLITUDE: A, catalog.DECAY_RATE: B}
    setting = {}
    for name, kind in catalog.REGISTRY[model].parameters:
        if kind.is_table:
            cell = [entry[k] for k in kind.entry_kinds]
            rows = [cell[0] if len(cell) == 1 else cell] * len(TYPE_SHARES)
            setting[name] = [rows] * len(TYPE_SHARES) if kind.by_type_pair else rows
        elif not kind.is_node_array:
            setting[name] = catalog.REGISTRY[model].example.get(name, entry[kind])
    return setting


def settings_of(model):
    return SETTINGS.get(model) or [("example", example_setting(model))]


def block_sizes(types):
    import numpy as np

    return np.bincount(types, minlength=len(TYPE_SHARES)).tolist()


# ---------------------------------------------------------------- numpy peer


def _block_rows(n):
    return max(1, (1 << 22) // max(n, 1))


def _numpy_scan(n, probability_block):
    """Row blocks of uniform draws against a probability block, as a user would write it."""
    import numpy as np

    rng = np.random.default_rng(SEED1)
    rows, cols = [], []
    step = _block_rows(n)
    for start in range(0, n, step):
        stop = min(n, start + step)
        draws = rng.random((stop - start, n), dtype=np.float32)
        mask = draws < probability_block(start, stop)
        local = np.arange(stop - start)
        mask[local, local + start] = False
        r, c = np.nonzero(mask)
        rows.append(r + start)
        cols.append(c)
    row = np.concatenate(rows) if rows else np.empty(0, dtype=np.int64)
    col = np.concatenate(cols) if cols else np.empty(0, dtype=np.int64)
    return {"row": row.tolist(), "col": col.tolist()}


def _distances(xyz, start, stop):
    import numpy as np

    block = xyz[start:stop]
    squares = None
    for axis in range(3):
        diff = block[:, axis, None] - xyz[None, :, axis]
        diff *= diff
        squares = diff if squares is None else squares + diff
    return np.sqrt(squares, out=squares)


def numpy_call(model, setting, n, xyz, types, depths):
    import numpy as np

    if model == "ER":
        p = setting["p"]
        return lambda: _numpy_scan(n, lambda s, e: p)
    if model == "SBM":
        table = np.asarray(setting["pathways"])
        return lambda: _numpy_scan(n, lambda s, e: table[types[s:e, None], types[None, :]])
    if model == "DD2":
        a, b = setting["a"], setting["b"]
        return lambda: _numpy_scan(n, lambda s, e: a * np.exp(-b * _distances(xyz, s, e)))
    if model == "DD3":
        a1, b1, a2, b2 = (setting[name] for name in ("a1", "b1", "a2", "b2"))

        def dd3_block(s, e):
            delta = depths[s:e, None] - depths[None, :]
            below, above = delta < 0, delta > 0
            amp = np.where(below, a1, np.where(above, a2, 0.5 * a1 * a2))
            rate = np.where(below, b1, np.where(above, b2, b1 + b2))
            return amp * np.exp(-rate * _distances(xyz, s, e))

        return lambda: _numpy_scan(n, dd3_block)
    if model == "DD2_block_pre":
        amp, rate = np.asarray(setting["pathways"]).T.copy()
        return lambda: _numpy_scan(
            n,
            lambda s, e: amp[types[s:e]][:, None] * np.exp(-rate[types[s:e]][:, None] * _distances(xyz, s, e)),
        )
    if model == "DD2_block":
        table = np.asarray(setting["pathways"])
        amp, rate = table[:, :, 0].copy(), table[:, :, 1].copy()

        def block_block(s, e):
            pair = (types[s:e, None], types[None, :])
            return amp[pair] * np.exp(-rate[pair] * _distances(xyz, s, e))

        return lambda: _numpy_scan(n, block_block)
    # Any other model: its law from the registry, pair by pair within each block of rows.
    from linkgen_tools import catalog

    law = catalog.REGISTRY[model].probability
    params = {name: np.asarray(value) for name, value in setting.items()}
    nodes = node_arrays(xyz, types, depths)

    def law_block(s, e):
        source, target = np.repeat(np.arange(s, e), n), np.tile(np.arange(n), e - s)
        return law(params, nodes, source, target).reshape(e - s, n)

    return lambda: _numpy_scan(n, law_block)


# ---------------------------------------------------------------- the tools


def linkgen_call(model, setting, n, threads, xyz, types, depths):
    """linkgen with the population as Python lists, as a user of the module passes it."""
    import linkgen

    nodes = {name: array.tolist() for name, array in node_arrays(xyz, types, depths).items()}
    sampler, values = getattr(linkgen, model), sampler_values(model, setting, nodes)
    return lambda: sampler(n, *values, threads, SEED1, SEED2)


def tools_call(model, setting, n, threads, xyz, types, depths, to_scipy):
    """linkgen_tools: the same graph as numpy arrays (optionally as a scipy array)."""
    import numpy as np
    import linkgen_tools

    kw = {"shares": threads, "seed1": SEED1, "seed2": SEED2, "workers": threads}
    tables = {name: np.asarray(value) if isinstance(value, list) else value for name, value in setting.items()}
    sampler = getattr(linkgen_tools, model)
    values = sampler_values(model, tables, node_arrays(xyz, types, depths))
    call = lambda: sampler(n, *values, **kw)
    if to_scipy:
        import scipy.sparse  # noqa: F401  (imported up front, as in a user's session)

        return lambda: call().to_scipy()
    return call


def igraph_call(model, setting, n, types):
    import igraph

    if model == "ER":
        return lambda: igraph.Graph.Erdos_Renyi(n=n, p=setting["p"], directed=True, loops=False).get_edgelist()
    sizes, table = block_sizes(types), setting["pathways"]
    if int(igraph.__version__.split(".")[0]) >= 1:  # the node count comes from the block sizes
        return lambda: igraph.Graph.SBM(table, sizes, directed=True).get_edgelist()
    return lambda: igraph.Graph.SBM(n, table, sizes, directed=True).get_edgelist()


def networkit_call(n, p):
    import networkit

    networkit.engineering.setSeed(SEED1, False)
    return lambda: list(networkit.generators.ErdosRenyiGenerator(n, p, directed=True).generate().iterEdges())


def networkx_call(tool, model, setting, n, xyz, types):
    import networkx

    if tool == "networkx fast_gnp":
        return lambda: list(networkx.fast_gnp_random_graph(n, setting["p"], seed=SEED1, directed=True).edges())
    if tool == "networkx gnp":
        return lambda: list(networkx.gnp_random_graph(n, setting["p"], seed=SEED1, directed=True).edges())
    if tool == "networkx sbm":
        sizes, table = block_sizes(types), setting["pathways"]
        return lambda: list(networkx.stochastic_block_model(sizes, table, seed=SEED1, directed=True).edges())
    if tool == "networkx soft_rgg":
        a, b = setting["a"], setting["b"]
        pos = {i: tuple(p) for i, p in enumerate(xyz.tolist())}
        radius = BOX * math.sqrt(3.0)  # the whole box: every pair is a candidate
        return lambda: list(
            networkx.soft_random_geometric_graph(
                n, radius, dim=3, pos=pos, p_dist=lambda d: a * math.exp(-b * d), seed=SEED1
            ).edges()
        )
    raise ValueError(tool)


def edge_count(result):
    if isinstance(result, dict):
        return len(result["row"])
    if hasattr(result, "nnz"):
        return int(result.nnz)
    return len(result)


# ---------------------------------------------------------------- worker


def current_rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss():
    """Lets VmHWM start again from the current RSS (Linux 4.0 and later)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass


def peak_rss():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def worker(job):
    """Runs one (setting, tool) in this process and prints the figures as JSON."""
    import gc

    model, n, tool, threads = job["model"], job["n"], job["tool"], job["threads"]
    setting = job["setting"]
    xyz, types, depths = population(n)
    if tool.startswith("linkgen_tools"):
        call = tools_call(model, setting, n, threads, xyz, types, depths, "to_scipy" in tool)
    elif tool.startswith("linkgen"):
        call = linkgen_call(model, setting, n, threads, xyz, types, depths)
    elif tool == "numpy":
        call = numpy_call(model, setting, n, xyz, types, depths)
    elif tool == "igraph":
        call = igraph_call(model, setting, n, types)
    elif tool == "networkit":
        call = networkit_call(n, setting["p"])
    elif tool.startswith("networkx"):
        call = networkx_call(tool, model, setting, n, xyz, types)
    else:
        raise ValueError(tool)

    gc.collect()
    reset_peak_rss()
    rss_before = current_rss()
    times, edges = [], 0
    started = time.perf_counter()
    while True:
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
        edges = edge_count(result)
        del result
        gc.collect()
        elapsed = time.perf_counter() - started
        runs = len(times)
        if runs >= job["max_runs"] or elapsed > job["budget"] and runs >= job["min_runs"]:
            break
        if elapsed > 2 * job["budget"]:
            break
    peak = peak_rss()
    print(json.dumps({"times": times, "edges": edges, "rss_before": rss_before, "peak": peak}))


# ---------------------------------------------------------------- driver


class Config:
    def __init__(self):
        quick = os.environ.get("BENCH_QUICK", "") not in ("", "0")
        self.quick = quick
        sizes = os.environ.get("BENCH_SIZES")
        self.sizes = [int(s) for s in sizes.split(",")] if sizes else ([500, 1000] if quick else [2000, 10000, 30000])
        models = os.environ.get("BENCH_MODELS")
        self.models = models.split(",") if models else registry_models()
        tools = os.environ.get("BENCH_TOOLS")
        self.tools = set(tools.split(",")) if tools else None
        self.threads = int(os.environ.get("BENCH_THREADS", len(os.sched_getaffinity(0))))
        self.min_runs, self.max_runs, self.budget = (1, 1, 0.0) if quick else (3, 5, 20.0)
        self.native_seconds, self.native_runs = (0.02, 1) if quick else (0.3, 3)
        self.crossover_n = 1000 if quick else 10000
        self.crossover_p = [0.001, 0.3] if quick else CROSSOVER_P

    def wants(self, tool):
        if tool.startswith("linkgen ") or self.tools is None:
            return True
        return any(tool == t or tool.startswith(t + " ") for t in self.tools)


def available(module):
    try:
        __import__(module)
        return True
    except Exception:
        return False


def peers_for(model, cfg):
    """The peer tools of a model, in table order."""
    tools = []
    if available("linkgen_tools"):
        tools += [f"linkgen_tools arrays t={cfg.threads}", f"linkgen_tools to_scipy t={cfg.threads}"]
    tools.append("numpy")
    if model == "ER":
        tools += ["igraph", "networkit", "networkx fast_gnp", "networkx gnp"]
    elif model == "SBM":
        tools += ["igraph", "networkx sbm"]
    elif model == "DD2":
        tools += ["networkx soft_rgg"]
    return [t for t in tools if cfg.wants(t)]


def skip_reason(tool, model, n, edges):
    module = {"igraph": "igraph", "networkit": "networkit", "numpy": "numpy"}.get(tool.split()[0], tool.split()[0])
    if module in ("igraph", "networkit", "networkx", "numpy") and not available(module):
        return f"not installed ({module} could not be imported)"
    if tool.startswith("linkgen_tools arrays"):
        if edges <= ARRAY_EDGE_LIMIT:
            return None
        return f"skipped: {edges:.2g} edges, {edges * 8 / 2**30:.0f} GiB of arrays"
    if edges > LIST_EDGE_LIMIT:
        if tool.startswith("linkgen_tools"):
            return f"skipped: {edges:.2g} edges; a float64 CSR array and its COO source take > {edges * 24 / 2**30:.0f} GiB"
        return (
            f"skipped: {edges:.2g} edges; Python lists of them need more than "
            f"{edges * 16 / 2**30:.0f} GiB of pointers alone"
        )
    if tool.startswith("networkx"):
        if edges > NX_EDGE_LIMIT:
            return f"skipped: a networkx DiGraph of {edges:.2g} edges needs ~{edges * 150 / 2**30:.0f} GiB"
        if tool == "networkx gnp" and n > NX_PAIR_LOOP_MAX_N:
            return f"skipped: one Python iteration per pair, {n * (n - 1):.1e} pairs take minutes"
        if tool == "networkx soft_rgg" and n > SOFT_RGG_MAX_N:
            return (
                f"skipped: the candidate set of {n * (n - 1) // 2:.1e} pairs "
                f"needs ~{n * (n - 1) / 2 * 200 / 2**30:.0f} GiB"
            )
    return None


def run_job(job):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)]
    try:
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    except subprocess.TimeoutExpired:
        return {"error": "timed out after 900 s"}
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [f"exit code {done.returncode}"])[-1]
        return {"error": last[:160]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def job_for(cfg, model, setting, n, tool, threads):
    return {
        "model": model,
        "setting": setting,
        "n": n,
        "tool": tool,
        "threads": threads,
        "min_runs": cfg.min_runs,
        "max_runs": cfg.max_runs,
        "budget": cfg.budget,
    }


def write_workload(path, model, setting, n):
    """kernel_bench's input: the model's name, n, T, then each parameter's values under its name."""
    import numpy as np
    from linkgen_tools import catalog

    values = sampler_values(model, setting, node_arrays(*population(n)))
    sections = [("n", [n]), ("types", [len(TYPE_SHARES)])]
    sections += [
        (name, np.ravel(value).tolist()) for (name, _), value in zip(catalog.REGISTRY[model].parameters, values)
    ]
    with open(path, "w") as out:
        out.write(f"model {model}\n")
        for name, values in sections:
            out.write(f"{name} {len(values)}\n")
            out.write(" ".join(repr(float(v)) for v in values))
            out.write("\n")


def run_native(cfg, kernel_bench, model, setting, n, threads=None, seconds=None):
    if not kernel_bench:
        return {"error": "kernel_bench not built"}
    threads = threads or cfg.threads
    seconds = seconds or cfg.native_seconds
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "workload.txt")
        write_workload(path, model, setting, n)
        cmd = [kernel_bench, path, str(threads), str(seconds), str(cfg.native_runs)]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    if done.returncode == 1:
        return dict(json.loads(done.stdout), error="fast kernel and plain loop disagree")
    if done.returncode != 0:
        return {"error": done.stderr.strip()[:160]}
    return json.loads(done.stdout)


# ---------------------------------------------------------------- tables


def fmt_time(seconds):
    if seconds >= 100:
        return f"{seconds:.0f}"
    if seconds >= 1:
        return f"{seconds:.2f}"
    if seconds >= 0.01:
        return f"{seconds:.3f}"
    return f"{seconds:.2g}"


def fmt_rate(rate):
    return f"{rate:.2e}"


def fmt_ratio(x):
    if x >= 100:
        return f"{x:.0f}×"
    if x >= 10:
        return f"{x:.1f}×"
    return f"{x:.2f}×"


def fmt_mb(b):
    return f"{b / 2**20:.0f}"


HEADER = (
    "| n | setting | edges | tool | runs | median [s] | pairs/s/thread "
    "| time ÷ linkgen t=1 | time ÷ linkgen t={T} | peak RSS [MiB] | Δ RSS [MiB] | notes |"
)


def model_table(cfg, model, rows):
    lines = [f"### {model}", "", HEADER.format(T=cfg.threads), "|" + "---|" * 12]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def bench_model(cfg, model, kernel_bench, results, log):
    table_rows = []
    for label, setting in settings_of(model):
        for n in cfg.sizes:
            pairs = n * (n - 1)
            key = f"{model}|{label}|{n}"
            native = run_native(cfg, kernel_bench, model, setting, n)
            log(f"{key}: native {native.get('error', 'ok')}")
            runs = {}
            for tool, threads in (("linkgen t=1", 1), (f"linkgen t={cfg.threads}", cfg.threads)):
                edges = native.get("edges", 0)
                reason = None if edges <= LIST_EDGE_LIMIT else skip_reason(tool, model, n, edges)
                runs[tool] = {"skipped": reason} if reason else run_job(job_for(cfg, model, setting, n, tool, threads))
                log(f"{key}: {tool} {summary(runs[tool])}")
            edges = next((r["edges"] for r in runs.values() if "edges" in r), native.get("edges", 0))
            for tool in peers_for(model, cfg):
                reason = skip_reason(tool, model, n, edges)
                threads = cfg.threads if tool.startswith("linkgen_tools") else 1
                runs[tool] = {"skipped": reason} if reason else run_job(job_for(cfg, model, setting, n, tool, threads))
                log(f"{key}: {tool} {summary(runs[tool])}")
            results[key] = {"native": native, "runs": runs, "edges": edges, "pairs": pairs}
            table_rows += rows_for(cfg, label, n, edges, pairs, native, runs)
    return model_table(cfg, model, table_rows)


def summary(run):
    if "skipped" in run:
        return run["skipped"]
    if "error" in run:
        return "error: " + run["error"]
    return f"{statistics.median(run['times']):.3f} s, {run['edges']} edges"


def tool_threads(cfg, tool):
    if tool.startswith("linkgen"):
        return int(tool.rsplit("=", 1)[1]) if "t=" in tool else cfg.threads
    return 1


def rows_for(cfg, label, n, edges, pairs, native, runs):
    rows = []
    t1 = runs.get("linkgen t=1", {})
    tall = runs.get(f"linkgen t={cfg.threads}", {})
    t1_med = statistics.median(t1["times"]) if "times" in t1 else None
    tall_med = statistics.median(tall["times"]) if "times" in tall else None

    def ratio(seconds, base):
        return fmt_ratio(seconds / base) if base else "–"

    head = [f"{n:,}", label, f"{edges:,}"]
    if "error" in native:
        rows.append(head + ["C++ scan", "–", "–", "–", "–", "–", "–", "–", native["error"]])
    else:
        plain_rate = native["plain_pairs_per_s"]
        fast_rate = native["kernel_pairs_per_s"]
        for tool, rate, note in (
            (
                "C++ scan: plain loop, 1 thread",
                plain_rate,
                f"{native['timed_rows']} rows timed; time = full scan at this rate",
            ),
            (
                f"C++ scan: shipped kernel ({native.get('simd_path', '?')}), 1 thread",
                fast_rate,
                f"**{fast_rate / plain_rate:.1f}× the plain loop**; "
                + "".join(
                    f"{path} path {rate / plain_rate:.1f}×; "
                    for path, rate in native.get("path_pairs_per_s", {}).items()
                    if path != native.get("simd_path")
                )
                + f"bit-identical: {native['identical']}",
            ),
        ):
            seconds = pairs / rate
            rows.append(
                head
                + [
                    tool,
                    str(native["runs"]),
                    "≈" + fmt_time(seconds),
                    fmt_rate(rate),
                    ratio(seconds, t1_med),
                    ratio(seconds, tall_med),
                    "–",
                    "–",
                    note,
                ]
            )
        threads = native["threads"]
        for tool, seconds, note in (
            (
                f"C++ scan: shipped kernel, {threads} threads",
                native["parallel_scan_seconds"],
                f"**parallel efficiency {100 * native['parallel_efficiency']:.0f}%** "
                f"(machine ceiling {100 * native['machine_ceiling']:.0f}%)",
            ),
            (
                f"C++ driver: {threads} shares, buffers merged",
                native["all_shares_seconds"],
                f"{100 * native['driver_efficiency']:.0f}% of {threads}× one share",
            ),
        ):
            rows.append(
                head
                + [
                    tool,
                    str(native["runs"]),
                    fmt_time(seconds),
                    fmt_rate(pairs / seconds / threads),
                    ratio(seconds, t1_med),
                    ratio(seconds, tall_med),
                    "–",
                    "–",
                    note,
                ]
            )
    for tool, run in runs.items():
        if "skipped" in run or "error" in run:
            rows.append(
                head + [tool, "–", "–", "–", "–", "–", "–", "–", run.get("skipped") or "error: " + run["error"]]
            )
            continue
        med = statistics.median(run["times"])
        threads = tool_threads(cfg, tool)
        note = ""
        if tool == "networkx soft_rgg":
            note = "undirected: one draw per unordered pair, n(n-1)/2 pairs"
        elif tool in ("igraph", "networkit", "networkx fast_gnp", "networkx sbm"):
            note = "skips pairs (geometric jumps): pairs/s is n(n-1)/time"
        elif tool.startswith("linkgen_tools arrays") and run["edges"] >= 1e6:
            grown = (run["peak"] - run["rss_before"]) / (8 * run["edges"])
            note = f"Δ RSS = {grown:.2f}× the final arrays"
        gap = abs(run["edges"] - edges)
        if gap > max(0.1 * edges, 6 * math.sqrt(edges)) and tool != "networkx soft_rgg":
            note += f" edge count differs: {run['edges']:,}"
        rows.append(
            head
            + [
                tool,
                str(len(run["times"])),
                fmt_time(med),
                fmt_rate(pairs / med / threads),
                ratio(med, t1_med),
                ratio(med, tall_med),
                fmt_mb(run["peak"]),
                fmt_mb(run["peak"] - run["rss_before"]),
                note,
            ]
        )
    return rows


def crossover(cfg, results, log):
    """ER at one n over a range of p: where do pair-skipping generators overtake the scan?"""
    n = cfg.crossover_n
    tools = ["linkgen t=1", f"linkgen t={cfg.threads}"]
    tools += [t for t in ("igraph", "networkit", "networkx fast_gnp") if cfg.wants(t) and available(t.split()[0])]
    times = {t: [] for t in tools}
    for p in cfg.crossover_p:
        edges = n * (n - 1) * p
        for tool in tools:
            reason = skip_reason(tool, "ER", n, edges)
            job = job_for(cfg, "ER", {"p": p}, n, tool, tool_threads(cfg, tool))
            run = {"skipped": reason} if reason else run_job(job)
            times[tool].append(statistics.median(run["times"]) if "times" in run else None)
            log(f"crossover p={p}: {tool} {summary(run)}")
    results["crossover"] = {"n": n, "p": cfg.crossover_p, "times": times}
    lines = [f"### ER crossover at n = {n:,}: median seconds until a Python edge list", ""]
    lines.append("| p | " + " | ".join(tools) + " |")
    lines.append("|---|" + "---|" * len(tools))
    for i, p in enumerate(cfg.crossover_p):
        cells = [fmt_time(times[t][i]) if times[t][i] else "–" for t in tools]
        lines.append(f"| {p:g} | " + " | ".join(cells) + " |")
    lines.append("")
    for base in tools[:2]:
        for peer in tools[2:]:
            lines.append(f"- {crossing_text(cfg.crossover_p, times[base], times[peer], base, peer)}")
    return "\n".join(lines)


def crossing_text(ps, base, peer, base_name, peer_name):
    """The density where the peer's time crosses linkgen's, interpolated on log scales."""
    pts = [(p, b, q) for p, b, q in zip(ps, base, peer) if b and q]
    if not pts:
        return f"{peer_name} vs {base_name}: no data"
    faster = [q < b for _, b, q in pts]
    if all(faster):
        return f"{peer_name} is faster than {base_name} at every p measured (up to {pts[-1][0]:g})"
    if not any(faster):
        return f"{base_name} is faster than {peer_name} at every p measured (from {pts[0][0]:g})"
    for (p0, b0, q0), (p1, b1, q1) in zip(pts, pts[1:]):
        if (q0 < b0) != (q1 < b1):
            r0, r1 = math.log(q0 / b0), math.log(q1 / b1)
            lp = math.log(p0) + (math.log(p1) - math.log(p0)) * r0 / (r0 - r1)
            side = "below" if q0 < b0 else "above"
            return f"{peer_name} vs {base_name}: crossover near p ≈ {math.exp(lp):.2g}; {peer_name} is faster {side} it"
    return f"{peer_name} vs {base_name}: mixed"


def scaling(cfg, kernel_bench, results, log):
    """The native scan at the largest n on 1, 2, 4, ... threads: how far it scales."""
    n = max(cfg.sizes)
    counts = sorted({t for t in (1, 2, 4, 8, cfg.threads) if t <= cfg.threads})
    lines = [f"### Scan scaling at n = {n:,} (C++, shipped kernel, median of {cfg.native_runs})", ""]
    lines.append(
        "| model | setting | threads | share 0 alone [s] | all shares [s] | parallel efficiency | machine ceiling | through the driver [s] | driver efficiency |"
    )
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for model, (label, setting) in (("ER", SETTINGS["ER"][1]), ("DD2", SETTINGS["DD2"][0])):
        for threads in counts:
            nat = run_native(cfg, kernel_bench, model, setting, n, threads, 0.02)
            results.setdefault("scaling", {})[f"{model}|{threads}"] = nat
            log(f"scaling {model} t={threads}: {nat.get('error', 'ok')}")
            if "error" in nat:
                lines.append(f"| {model} | {label} | {threads} | {nat['error']} | | | | | |")
                continue
            lines.append(
                f"| {model} | {label} | {threads} | {fmt_time(nat['share_alone_seconds'])} "
                f"| {fmt_time(nat['parallel_scan_seconds'])} | {100 * nat['parallel_efficiency']:.0f}% "
                f"| {100 * nat['machine_ceiling']:.0f}% "
                f"| {fmt_time(nat['all_shares_seconds'])} | {100 * nat['driver_efficiency']:.0f}% |"
            )
    return "\n".join(lines)


# ---------------------------------------------------------------- targets


def targets(cfg, results):
    lines = ["### Targets", ""]
    big = max(cfg.sizes)
    mid = 10000 if 10000 in cfg.sizes else big
    for model in cfg.models:
        for label, _ in settings_of(model):
            entry = results.get(f"{model}|{label}|{big}")
            if not entry or "error" in entry["native"]:
                continue
            nat = entry["native"]
            gain = nat["kernel_pairs_per_s"] / nat["plain_pairs_per_s"]
            need = 4 if model in ("ER", "SBM") else 8
            lines.append(
                f"- {model} {label}, n={big:,}: kernel ({nat.get('simd_path', '?')}) "
                f"{gain:.1f}× the plain loop per thread "
                f"(target ≥ {need}×: {'met' if gain >= need else 'missed'}), "
                f"{nat['kernel_pairs_per_s']:.2e} pairs/s/thread; "
                f"parallel efficiency at {nat['threads']} threads "
                f"{100 * nat['parallel_efficiency']:.0f}% (target ≥ 85%: "
                f"{'met' if nat['parallel_efficiency'] >= 0.85 else 'missed'}; "
                f"machine ceiling {100 * nat['machine_ceiling']:.0f}%)"
            )
    lines.append("")
    for model in cfg.models:
        for label, _ in settings_of(model):
            entry = results.get(f"{model}|{label}|{mid}")
            if not entry:
                continue
            runs = entry["runs"]
            best = [runs.get(t, {}) for t in ("linkgen t=1", f"linkgen t={cfg.threads}")]
            best = [statistics.median(r["times"]) for r in best if "times" in r]
            if not best:
                continue
            fastest = min(best)
            parts = []
            for tool, run in runs.items():
                if tool.startswith("linkgen") or "times" not in run:
                    continue
                r = statistics.median(run["times"]) / fastest
                mark = ""
                if tool == "numpy":
                    mark = " (target ≥ 10×: " + ("met" if r >= 10 else "missed") + ")"
                elif r < 1:
                    mark = " (peer ahead)"
                parts.append(f"{tool} {fmt_ratio(r)}{mark}")
            lines.append(f"- {model} {label}, n={mid:,}, best linkgen vs: " + "; ".join(parts))
    return "\n".join(lines)


# ---------------------------------------------------------------- machine


def machine():
    info = {"cores": os.cpu_count(), "usable": len(os.sched_getaffinity(0))}
    try:
        lscpu = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in lscpu.splitlines():
            key, _, value = line.partition(":")
            if key.strip() in ("Model name", "L2 cache", "L3 cache", "Hypervisor vendor"):
                info[key.strip()] = value.strip()
    except OSError:
        pass
    flags = set()
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    simd = ["sse4_2", "avx", "avx2", "fma", "bmi2", "avx512f", "avx512dq", "avx512bw", "avx512vl"]
    info["simd"] = " ".join(f for f in simd if f in flags)
    info["no"] = " ".join(f for f in simd if f not in flags)
    versions = {"python": platform.python_version()}
    for module in ("numpy", "igraph", "networkit", "networkx", "scipy"):
        try:
            versions[module] = __import__(module).__version__
        except Exception:
            versions[module] = "not installed"
    info["versions"] = versions
    return info


def machine_text(info, cfg, load_start, load_end, seconds):
    v = " ".join(f"{k} {val}" for k, val in info["versions"].items())
    return "\n".join(
        [
            "### Machine",
            "",
            f"- CPU: {info.get('Model name', '?')}, {info['cores']} cores ({info['usable']} usable), "
            f"L2 {info.get('L2 cache', '?')}, L3 {info.get('L3 cache', '?')}, "
            f"hypervisor {info.get('Hypervisor vendor', 'none')}",
            f"- SIMD flags present: {info['simd']}; absent: {info['no'] or 'none'}",
            f"- Versions: {v}",
            f"- Load average (1 min) at start {load_start:.1f}, at end {load_end:.1f}; "
            f"the run took {seconds / 60:.1f} min; threads = all cores means {cfg.threads}",
        ]
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--kernel-bench", help="path of the kernel_bench program")
    parser.add_argument("--json", help="write all figures to this file")
    parser.add_argument("--report", help="write the markdown report to this file")
    parser.add_argument("--scaling-only", action="store_true", help="only the scan scaling table")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    cfg = Config()
    kernel_bench = args.kernel_bench if args.kernel_bench and os.path.exists(args.kernel_bench) else None
    started = time.perf_counter()
    load_start = os.getloadavg()[0]

    def log(message):
        print(f"[{time.perf_counter() - started:7.1f} s] {message}", file=sys.stderr, flush=True)

    results = {}
    sections = []
    if args.scaling_only:
        print(scaling(cfg, kernel_bench, results, log))
        return
    for model in cfg.models:
        table = bench_model(cfg, model, kernel_bench, results, log)
        print(table + "\n", flush=True)
        sections.append(table)
    if "ER" in cfg.models:
        text = crossover(cfg, results, log)
        print(text + "\n", flush=True)
        sections.append(text)
    if kernel_bench and {"ER", "DD2"} <= set(cfg.models):
        text = scaling(cfg, kernel_bench, results, log)
        print(text + "\n", flush=True)
        sections.append(text)
    text = targets(cfg, results)
    print(text + "\n")
    sections.append(text)
    info = machine()
    text = machine_text(info, cfg, load_start, os.getloadavg()[0], time.perf_counter() - started)
    print(text)
    sections.insert(0, text)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"machine": info, "results": results}, out, indent=1)
    if args.report:
        with open(args.report, "w") as out:
            out.write("\n\n".join(sections) + "\n")


if __name__ == "__main__":
    main()
