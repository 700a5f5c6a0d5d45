"""NEMtropy's directed binary configuration model (DBCM) solved on one graph, for fit_bench.py.

Runs in its own environment (NEMtropy needs numba, which needs an older numpy
than the project's), started as

    python nemtropy_worker.py GRAPH.npz

with the graph's `sources`, `targets` and `n`. After one untimed solve of a
small graph, so that numba's compilation is not timed, it prints "ready" and
then answers each method name read from stdin ("quasinewton", "newton",
"fixed-point") with one line of JSON: the seconds of `solve_tool`, its
steps and the path of an .npz holding the fitted x and y (p_ij = x_i y_j / (1 + x_i y_j)).
"""

import contextlib
import io
import json
import pathlib
import sys
import time
import warnings

import numpy as np
import scipy.sparse
from NEMtropy import DirectedGraph


def graph(sources, targets, n):
    ones = np.ones(len(sources), dtype=np.float64)
    return DirectedGraph(adjacency=scipy.sparse.csr_matrix((ones, (sources, targets)), shape=(n, n)))


def solve(model, method):
    # solve_tool prints its steps and error; only this script's lines go to stdout.
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        model.solve_tool(model="dcm_exp", method=method, initial_guess="degrees_minor", full_return=True)
        return time.perf_counter() - start


def main():
    warnings.simplefilter("ignore")
    path = pathlib.Path(sys.argv[1])
    data = np.load(path)
    sources, targets, n = data["sources"], data["targets"], int(data["n"])
    rng = np.random.default_rng(0)
    small = rng.random((200, 200)) < 0.05
    np.fill_diagonal(small, False)
    for method in ("quasinewton", "newton", "fixed-point"):
        solve(graph(*np.nonzero(small), 200), method)
    print("ready", flush=True)
    for count, line in enumerate(sys.stdin):
        method = line.strip()
        model = graph(sources, targets, n)
        seconds = solve(model, method)
        out = path.with_name(f"nemtropy-{count}.npz")
        np.savez(out, x=model.x, y=model.y)
        answer = {"method": method, "seconds": seconds, "steps": int(model.n_steps), "solution": str(out)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
