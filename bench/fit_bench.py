"""Time the fits on a large graph: DD2 at n = 30,000 (9·10^8 ordered pairs).

Prints, side by side, the median of a few runs of each step with all cores
and with one, so the speed-up reads off one table:

    python bench/fit_bench.py [--n 30000] [--repeats 3]
"""

import argparse
import os
import statistics
import time

import numpy as np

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
    args = parser.parse_args()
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


if __name__ == "__main__":
    main()
