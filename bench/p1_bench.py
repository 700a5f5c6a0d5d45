"""The p1 variant's sampling beside its base model's: both methods, every model, in one run.

For each model at one n, the base model's graph and its p1 variant's (every
node's out- and in-propensity drawn from N(0, sd^2), one reciprocity) are
sampled by method="scan" and by method="skip", on one worker and on all of
them. The runs interleave and each figure is the median of REPEATS runs (the
machine may be shared); the ratio is the variant's median over the base's.
The variant's skip sampler takes rounds in proportion to each row's tilts
(about 23 a row at these propensities), so that it runs for seconds on one
worker: `make bench-p1` times it on all workers only.
"""

import argparse
import os
import statistics
import time

import numpy as np

import linkgen_tools as lt
from linkgen_tools import catalog

from machine_info import cpu_name

TYPES = 4


def model_arguments(n, seed=3):
    """The parameters after n of every model, for pairs that connect about as densely in each."""
    rng = np.random.default_rng(seed)
    xyz = rng.uniform(0.0, 1000.0 * (n / 10**6) ** (1 / 3), (n, 3))
    depths = rng.uniform(0.0, 1000.0, n)
    mtypes = rng.integers(0, TYPES, n).astype(np.uint8)
    pre = np.column_stack([rng.uniform(0.2, 0.5, TYPES), rng.uniform(0.015, 0.025, TYPES)])
    block = np.stack([rng.uniform(0.2, 0.5, (TYPES, TYPES)), rng.uniform(0.015, 0.025, (TYPES, TYPES))], axis=-1)
    return {
        "ER": (0.01,),
        "SBM": (rng.uniform(0.0, 0.02, (TYPES, TYPES)), mtypes),
        "DD2": (0.3, 0.02, xyz),
        "DD3": (0.3, 0.02, 0.4, 0.025, xyz, depths),
        "DD2_block_pre": (pre, mtypes, xyz),
        "DD2_block": (block, mtypes, xyz),
    }


def timed(job):
    start = time.perf_counter()
    job()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10**4)
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sd", type=float, default=0.5, help="the propensities' standard deviation")
    parser.add_argument("--reciprocity", type=float, default=1.0)
    parser.add_argument("--models", default=",".join(catalog.MODELS))
    parser.add_argument("--methods", default="scan,skip")
    parser.add_argument("--no-single-worker", action="store_true", help="time all workers only")
    args = parser.parse_args()
    n, repeats = args.n, args.repeats
    rng = np.random.default_rng(7)
    variant = {
        "out_propensity": rng.normal(0.0, args.sd, n),
        "in_propensity": rng.normal(0.0, args.sd, n),
        "reciprocity": args.reciprocity,
    }
    models = args.models.split(",")
    methods = args.methods.split(",")
    every = model_arguments(n)
    worker_counts = [args.workers] if args.no_single_worker else sorted({1, args.workers})
    jobs = {}
    for model in models:
        sample = getattr(lt, model)
        for method in methods:
            for workers in worker_counts:
                for kind, keywords in (("base", {}), ("p1", variant)):
                    jobs[model, method, workers, kind] = (
                        lambda sample=sample, values=every[model], method=method, workers=workers, keywords=keywords: (
                            sample(n, *values, args.workers, 11, 12, workers=workers, method=method, **keywords)
                        )
                    )
    edges = {key: len(job()) for key, job in jobs.items()}
    times = {key: [] for key in jobs}
    for _ in range(repeats):
        for key, job in jobs.items():
            times[key].append(timed(job))
    print(
        f"CPU: {cpu_name()}, {os.cpu_count()} logical CPUs, load average {os.getloadavg()[0]:.1f}; "
        f"n = {n}, propensities N(0, {args.sd}^2), reciprocity {args.reciprocity}; "
        f"medians of {repeats} interleaved runs, milliseconds"
    )
    print(
        f"{'model':14} {'method':6} {'workers':>7} {'base edges':>10} {'p1 edges':>10} "
        f"{'base ms':>9} {'p1 ms':>9} {'p1/base':>8}"
    )
    for model in models:
        for method in methods:
            for workers in worker_counts:
                base = statistics.median(times[model, method, workers, "base"])
                tilted = statistics.median(times[model, method, workers, "p1"])
                print(
                    f"{model:14} {method:6} {workers:>7} {edges[model, method, workers, 'base']:>10} "
                    f"{edges[model, method, workers, 'p1']:>10} {base * 1e3:>9.1f} {tilted * 1e3:>9.1f} "
                    f"{tilted / base:>8.2f}"
                )


if __name__ == "__main__":
    main()
