"""Time the fits on a large graph: DD2 at n = 30,000 (9·10^8 ordered pairs).

Prints, side by side, the median of a few runs of each step with all cores
and with one, so the speed-up reads off one table; then the p1 variant's fit
(degrees and reciprocity with DD2's distance offsets) at n = 10^4 beside
NEMtropy's directed binary configuration model (DBCM) on the same graph:

    python bench/fit_bench.py [--n 30000] [--repeats 3] [--p1-n 10000] [--p1-only] [--newton-limit 60]

NEMtropy runs in its own environment (NEMTROPY_PYTHON, by default
build/nemtropy-venv/bin/python, which `make bench-fit` installs), through
bench/nemtropy_worker.py.
"""

import argparse
import json
import os
import pathlib
import select
import statistics
import subprocess
import tempfile
import time
import warnings

import numpy as np
from machine_info import cpu_name

import linkgen_tools as lt
from linkgen_tools import fit
from linkgen_tools.fit import histograms


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=30_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument(
        "--p1-n", type=int, action="append", help="nodes of a p1 table's graph, repeatable (default 10000)"
    )
    parser.add_argument("--p1-only", action="store_true", help="only the p1 table")
    parser.add_argument("--newton-limit", type=float, default=60.0, help="seconds NEMtropy's newton may take")
    args = parser.parse_args()
    sizes = args.p1_n or [10_000]
    print(f"CPU: {cpu_name()}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the start")
    if not args.p1_only:
        base_fits(args)
        print()
    for n in sizes:
        p1_fits(n, args.repeats, args.newton_limit)
        print()


def base_fits(args):
    n, cores = args.n, os.cpu_count() or 1
    rng = np.random.default_rng(1)
    xyz = rng.uniform(0.0, 1000.0, (n, 3))
    depths = np.floor(xyz[:, 2] / 100.0)
    mtypes = rng.integers(0, 5, n).astype(np.uint8)
    edges = lt.DD2(n, 0.3, 0.01, xyz, cores, 1, 2)
    width = histograms.distance_width(xyz, histograms.DEFAULT_BINS)

    print(f"n = {n}, {n * (n - 1):.3g} ordered pairs, {len(edges)} edges, {cores} cores, median of {args.repeats}")
    print(f"{'step':<34}{'all cores (s)':>15}{'1 core (s)':>13}{'ratio':>8}")
    steps = {
        "pair-distance histogram, native": lambda w: histograms.unordered_pair_counts(
            xyz, width, histograms.DEFAULT_BINS, workers=w
        ),
        "pair-distance histogram, numpy": lambda w: histograms.unordered_pair_counts(
            xyz, width, histograms.DEFAULT_BINS, workers=w, numpy_only=True
        ),
        "fit.dd2 (histogram + optimiser)": lambda w: fit.dd2(edges, xyz, workers=w),
        "fit.dd3": lambda w: fit.dd3(edges, xyz, depths, workers=w),
        "fit.dd2_block (5 types)": lambda w: fit.dd2_block(edges, mtypes, xyz, workers=w),
    }
    for name, step in steps.items():
        many, _ = median_time(lambda step=step: step(cores), args.repeats)
        one, _ = median_time(lambda step=step: step(1), 1)
        print(f"{name:<34}{many:>15.2f}{one:>13.2f}{one / many:>8.1f}")
    result = fit.dd2(edges, xyz)
    print()
    print(result)
    print()
    hard_cases(args.repeats)


def hard_cases(repeats):
    """The optimiser where the maximum is hard to reach: a rate that rises
    with distance until all far pairs connect, and two blocks 1000 apart whose
    edges need an amplitude of 10^29; fit time and the worst entry's expected
    edges against observed, in units of √observed."""
    import warnings

    rng = np.random.default_rng(5)
    cases = {}
    n = 600
    mtypes = np.repeat([0, 1], n // 2).astype(np.uint8)
    xyz = rng.uniform(0, 100, (n, 3))
    xyz[mtypes == 1, 0] += 1000.0
    far = (0.02 * np.exp(0.08 * 900.0), 0.08)
    table = [[(0.3, 0.03), far], [far, (0.3, 0.03)]]
    cases["far blocks, DD2_block"] = (lt.DD2_block(n, table, mtypes, xyz, 4, 1, 2), mtypes, xyz)
    n = 300
    xyz = rng.uniform(0, 100, (n, 3))
    mtypes = rng.integers(0, 3, n).astype(np.uint8)
    table = [(0.3, 0.03), (0.1, 0.01), (1e-3, -1 / 15)]
    cases["rising rate, DD2_block_pre"] = (lt.DD2_block_pre(n, table, mtypes, xyz, 4, 1, 2), mtypes, xyz)
    print(f"{'hard case':<34}{'fit (s)':>10}{'worst (exp-obs)/sqrt(obs)':>28}")
    for name, (edges, mtypes, xyz) in cases.items():
        call = fit.dd2_block if "DD2_block," in name else fit.dd2_block_pre
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            seconds, result = median_time(lambda call=call, args=(edges, mtypes, xyz): call(*args), repeats)
        print(f"{name:<34}{seconds:>10.2f}{result.check().worst:>28.2f}")


P1_RATE = (0.2, 0.01)
"""DD2's a and b for the p1 graphs: about 4.7·10^5 edges at n = 10^4 with the planted variant."""

P1_SPREAD = 0.5
"""Standard deviation of the planted out- and in-propensities."""

P1_RECIPROCITY = 2.0


def p1_graph(n):
    """DD2 on uniform positions in a 1000³ cube, scaled to keep the mean degree, with planted propensities."""
    rng = np.random.default_rng(7)
    side = 1000.0 * (n / 10_000) ** (1 / 3)
    xyz = rng.uniform(0.0, side, (n, 3))
    alpha, beta = rng.normal(0.0, P1_SPREAD, (2, n))
    edges = lt.DD2(
        n,
        *P1_RATE,
        xyz,
        os.cpu_count() or 1,
        11,
        12,
        out_propensity=alpha,
        in_propensity=beta,
        reciprocity=P1_RECIPROCITY,
    )
    return edges, xyz


def reciprocal_pairs(edges, n):
    code = edges.row.astype(np.int64) * n + edges.col
    back = edges.col.astype(np.int64) * n + edges.row
    return int(np.count_nonzero(np.isin(code, back))) // 2


def dbcm_expectations(x, y, block=512):
    """Expected out- and in-degrees and reciprocal pairs under the DBCM, p_ij = x_i y_j / (1 + x_i y_j), i ≠ j."""
    n = len(x)
    out, into, reciprocal = np.zeros(n), np.zeros(n), 0.0
    for first in range(0, n, block):
        rows = np.arange(first, min(first + block, n))
        forward = np.outer(x[rows], y)
        forward /= 1.0 + forward
        forward[rows - first, rows] = 0.0
        backward = np.outer(y[rows], x)
        backward /= 1.0 + backward
        out[rows] = forward.sum(axis=1)
        into += forward.sum(axis=0)
        reciprocal += float(np.sum(forward * backward))
    return out, into, reciprocal / 2.0


def worst_relative(expected_out, expected_in, out_degree, in_degree):
    return max(
        float(np.max(np.abs(expected_out - out_degree) / np.maximum(out_degree, 1))),
        float(np.max(np.abs(expected_in - in_degree) / np.maximum(in_degree, 1))),
    )


class WorkerStopped(RuntimeError):
    """NEMtropy's worker ended during a solve (its Newton solve runs out of memory at n = 10^5)."""


class NemtropyWorker:
    """NEMtropy in its own interpreter, fed the graph once, asked for one solve at a time."""

    def __init__(self, graph_file):
        python = os.environ.get(
            "NEMTROPY_PYTHON", str(pathlib.Path(__file__).resolve().parent.parent / "build/nemtropy-venv/bin/python")
        )
        if not pathlib.Path(python).exists():
            raise FileNotFoundError(f"no NEMtropy environment at {python} (make bench-fit installs it)")
        script = pathlib.Path(__file__).resolve().parent / "nemtropy_worker.py"
        self.process = subprocess.Popen(
            [python, str(script), str(graph_file)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("NEMtropy's worker did not start")

    def solve(self, method, limit=None):
        """(seconds, steps, x, y) of one solve, or None if it takes longer than `limit` seconds."""
        self.process.stdin.write(method + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], limit)
        if not ready:
            self.close()
            return None
        line = self.process.stdout.readline()
        if not line:
            self.close()
            raise WorkerStopped(f"its worker stopped during {method} (exit code {self.process.returncode})")
        answer = json.loads(line)
        solution = np.load(answer["solution"])
        return answer["seconds"], answer["steps"], solution["x"], solution["y"]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def p1_fits(n, repeats, newton_limit):
    """linkgen's p1 fit (degrees and reciprocity over DD2's distance offsets) beside NEMtropy's DBCM
    (degrees only, no distance, no reciprocity) on one graph, the runs taking turns."""
    edges, xyz = p1_graph(n)
    out_degree = np.bincount(edges.row, minlength=n)
    in_degree = np.bincount(edges.col, minlength=n)
    observed = reciprocal_pairs(edges, n)
    print(
        f"p1 fit: DD2 (a = {P1_RATE[0]}, b = {P1_RATE[1]}) at n = {n}, {len(edges)} edges, {observed} reciprocal pairs, "
        f"planted propensities N(0, {P1_SPREAD}²) and reciprocity {P1_RECIPROCITY}; median of {repeats}, interleaved"
    )

    def linkgen_fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fit.dd2(edges, xyz, degrees=True, reciprocity=True)

    linkgen_name, quasinewton_name = "linkgen fit.dd2(degrees, reciprocity)", "NEMtropy DBCM quasinewton"
    rows = {linkgen_name: [], quasinewton_name: []}

    def dbcm_row(solution):
        seconds, steps, x, y = solution
        expected_out, expected_in, expected_reciprocal = dbcm_expectations(x, y)
        return (
            seconds,
            f"{steps} steps",
            worst_relative(expected_out, expected_in, out_degree, in_degree),
            expected_reciprocal,
        )

    newton = worker = None
    with tempfile.TemporaryDirectory() as scratch:
        graph_file = pathlib.Path(scratch) / "graph.npz"
        np.savez(graph_file, sources=edges.row, targets=edges.col, n=n)
        try:
            worker = NemtropyWorker(graph_file)
        except (OSError, RuntimeError) as error:
            print(f"NEMtropy: {error}")
        try:
            for _ in range(repeats):
                start = time.perf_counter()
                result = linkgen_fit()
                seconds = time.perf_counter() - start
                error = worst_relative(result.out_expected, result.in_expected, out_degree, in_degree)
                reciprocal = float(np.sum(result.reciprocal_expected))
                rows[linkgen_name].append((seconds, f"{result.passes} passes", error, reciprocal))
                if worker is not None:
                    try:
                        rows[quasinewton_name].append(dbcm_row(worker.solve("quasinewton")))
                    except WorkerStopped as error:
                        print(f"NEMtropy: {error}")
                        worker = None
            if worker is not None:
                try:
                    newton = worker.solve("newton", newton_limit)
                except WorkerStopped as error:
                    print(f"NEMtropy: {error}")
                    worker = None
        finally:
            if worker is not None:
                worker.close()
    print(
        f"{'fit':<40}{'seconds':>9}{'× linkgen':>11}{'solver':>14}{'worst |exp-obs|/obs':>21}{'reciprocal expected':>24}"
    )
    linkgen_seconds = statistics.median(run[0] for run in rows[linkgen_name])

    def line(name, seconds, solver, error, reciprocal):
        expected = f"{reciprocal:.0f} ({reciprocal / observed:.3g}×)"
        print(f"{name:<40}{seconds:>9.2f}{seconds / linkgen_seconds:>11.2f}{solver:>14}{error:>21.2g}{expected:>24}")

    for name, runs in rows.items():
        if runs:
            middle = sorted(runs, key=lambda run: run[0])[len(runs) // 2]
            line(name, *middle)
    if newton is not None:
        line("NEMtropy DBCM newton (one run)", *dbcm_row(newton))
    elif worker is not None:
        print(
            f"{'NEMtropy DBCM newton':<40}{'> ' + format(newton_limit, '.0f'):>9}  (stopped: not done in {newton_limit:.0f} s)"
        )
    rho = float(np.ravel(result.variant["reciprocity"])[0])
    print(
        f"linkgen: reciprocity {rho:.4f} ± {1.96 * float(np.ravel(result.reciprocity_stderr)[0]):.4f} (95 %; planted"
        f" {P1_RECIPROCITY}), {result.steps} Newton steps, residual {result.residual:.2g}"
    )


if __name__ == "__main__":
    main()
