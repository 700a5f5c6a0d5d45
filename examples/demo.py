"""Sample one graph per model on a built-in population of nodes and summarise it.

The population is generated deterministically here: nodes in a column of
cortex-like layers, each with a 3-D position, a depth and one of five types.
"""

import math
import os
import random
import time

import linkgen

N_NODES = 4000
THREADS = os.cpu_count() or 1
SEED1, SEED2 = 20261220, 7
TYPE_COUNT = 5


def make_population(n):
    rng = random.Random(12345)
    xyz, depths, mtypes = [], [], []
    for _ in range(n):
        depth = rng.uniform(0.0, 1000.0)
        xyz.append((rng.uniform(0.0, 300.0), rng.uniform(0.0, 300.0), depth))
        depths.append(depth)
        mtypes.append(min(TYPE_COUNT - 1, int(depth // 200.0)))
    return xyz, depths, mtypes


def main():
    xyz, depths, mtypes = make_population(N_NODES)
    type_pair_probabilities = [[0.02 + 0.01 * abs(t - s) for s in range(TYPE_COUNT)] for t in range(TYPE_COUNT)]
    block_pre = [(0.3 - 0.04 * t, 0.005 + 0.001 * t) for t in range(TYPE_COUNT)]
    block = [[(0.2 + 0.02 * (t == s), 0.006) for s in range(TYPE_COUNT)] for t in range(TYPE_COUNT)]
    n = N_NODES
    calls = {
        "ER": lambda: linkgen.ER(n, 0.01, THREADS, SEED1, SEED2),
        "SBM": lambda: linkgen.SBM(n, type_pair_probabilities, mtypes, THREADS, SEED1, SEED2),
        "DD2": lambda: linkgen.DD2(n, 0.3, 0.005, xyz, THREADS, SEED1, SEED2),
        "DD3": lambda: linkgen.DD3(n, 0.3, 0.005, 0.2, 0.008, xyz, depths, THREADS, SEED1, SEED2),
        "DD2_block_pre": lambda: linkgen.DD2_block_pre(n, block_pre, mtypes, xyz, THREADS, SEED1, SEED2),
        "DD2_block": lambda: linkgen.DD2_block(n, block, mtypes, xyz, THREADS, SEED1, SEED2),
    }
    pairs = n * (n - 1)
    print(f"{n} nodes, {pairs:,} ordered pairs, {THREADS} threads, seeds ({SEED1}, {SEED2})")
    results = {}
    for name, call in calls.items():
        started = time.perf_counter()
        graph = call()
        elapsed = time.perf_counter() - started
        edges = len(graph["row"])
        results[name] = graph
        print(f"{name:14s} {edges:10,d} edges  density {edges / pairs:.5f}  {elapsed * 1000:8.1f} ms")

    try:
        import numpy as np
        import scipy.sparse
    except ImportError:
        print("(install numpy and scipy to see the sparse-matrix conversion)")
        return
    graph = results["DD2"]
    matrix = scipy.sparse.coo_array(
        (np.ones(len(graph["row"]), dtype=np.int8), (graph["row"], graph["col"])), shape=(n, n)
    ).tocsr()
    out_degree = matrix.sum(axis=1)
    print(
        f"DD2 as scipy.sparse {matrix.format} matrix {matrix.shape}, nnz {matrix.nnz:,}, "
        f"mean out-degree {out_degree.mean():.2f}, max {out_degree.max()}"
    )
    if not math.isclose(matrix.nnz, len(graph["row"])):
        raise SystemExit("duplicate edges found")


if __name__ == "__main__":
    main()
