"""Where method="skip" and method="scan" cross over: every model on one thread,
at several mean degrees, both methods timed side by side.

The scan costs about the same per ordered pair whatever the density; the skip
sampler costs about the same per edge (plus a little per row). So skip wins on
sparse graphs and loses on dense ones, and the mean degree where they cross
grows with n at a fixed density: the table gives the crossing density
(edges per ordered pair) and the mean degree it means at this n.

Each setting runs --repeats times, the two methods and all settings taking
turns, and the medians are compared. Prints the table; --json writes every
figure, and --figure a picture of skip's time over the scan's against the
mean degree, for this run or (with --plot) for the runs whose JSON is given:

    python bench/crossover_bench.py --n 10000 --json build/crossover-10k.json
    python bench/crossover_bench.py --n 40000 --degrees 10,40,160,640 --repeats 2 --json build/crossover-40k.json
    python bench/crossover_bench.py --plot build/crossover-10k.json build/crossover-40k.json --figure docs/skip-crossover.png
"""

import argparse
import json
import math
import os
import statistics
import time

import numpy as np

import linkgen_tools as lt

from machine_info import cpu_name

TYPES = 4
SIDE = 1000.0


def distance_b(n, a, degree):
    """The decay rate b that gives about `degree` edges per node for a e^(-b d) in the box (edges left out)."""
    return (n * a * 8 * math.pi / (degree * SIDE**3)) ** (1 / 3)


def settings(n, degree, nodes):
    """Each model's call at about the given mean degree: the arguments after n, before shares."""
    p = degree / n
    rng = np.random.default_rng(7)
    spread = rng.uniform(0.7, 1.3, (TYPES, TYPES))
    b = distance_b(n, 0.3, degree)
    xyz, depths, mtypes = nodes["xyz"], nodes["depths"], nodes["mtypes"]
    return {
        "ER": (p,),
        "SBM": (np.minimum(p * spread, 1.0), mtypes),
        "DD2": (0.3, b, xyz),
        # Two rules at the same decay: about the same degree as DD2.
        "DD3": (0.3, b, 0.3, b, xyz, depths),
        "DD2_block_pre": (np.column_stack([0.3 * spread[0], b * spread[1] ** (1 / 3)]), mtypes, xyz),
        "DD2_block": (np.stack([0.3 * spread, b * spread ** (1 / 3)], axis=-1), mtypes, xyz),
    }


def timed(model, n, arguments, method):
    start = time.perf_counter()
    edges = getattr(lt, model)(n, *arguments, 1, 1, 2, workers=1, method=method)
    return time.perf_counter() - start, len(edges)


def crossing(points):
    """The mean degree where log(skip / scan) crosses 0, interpolated in log-log; None outside the range."""
    for (d0, r0), (d1, r1) in zip(points, points[1:], strict=False):
        if (r0 <= 1.0) != (r1 <= 1.0):
            t = math.log(r0) / (math.log(r0) - math.log(r1))
            return math.exp(math.log(d0) + t * (math.log(d1) - math.log(d0)))
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=10_000)
    parser.add_argument("--degrees", default="5,20,80,320,1280", help="target mean degrees, comma-separated")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--models", default=",".join(lt.catalog.MODELS))
    parser.add_argument("--figure", help="PNG of skip's time over the scan's against the mean degree")
    parser.add_argument("--json", help="every figure as JSON")
    parser.add_argument("--plot", nargs="+", metavar="JSON", help="draw the figure from these runs instead of running")
    args = parser.parse_args()
    if args.plot:
        plot([json.load(open(path)) for path in args.plot], args.figure)
        return
    n = args.n
    degrees = [float(d) for d in args.degrees.split(",")]
    models = args.models.split(",")
    rng = np.random.default_rng(5)
    nodes = {
        "xyz": rng.uniform(0.0, SIDE, (n, 3)),
        "depths": rng.uniform(0.0, SIDE, n),
        "mtypes": rng.integers(0, TYPES, n).astype(np.uint8),
    }
    calls = {(model, d): settings(n, d, nodes)[model] for model in models for d in degrees}
    lt.ER(100, 0.5, 1, 1, 2, workers=1)
    times = {(key, method): [] for key in calls for method in ("scan", "skip")}
    edges = {}
    load_before = os.getloadavg()[0]
    for _ in range(args.repeats):
        for key, arguments in calls.items():
            for method in ("scan", "skip"):
                seconds, count = timed(key[0], n, arguments, method)
                times[key, method].append(seconds)
                edges[key, method] = count
    load_after = os.getloadavg()[0]
    print(
        f"skip against scan, one thread, n = {n:,} ({n * (n - 1):,} ordered pairs), median of {args.repeats}, "
        f"interleaved; {cpu_name()}; load average {load_before:.1f} to {load_after:.1f}\n"
    )
    print(f"{'model':14} {'mean degree':>11} {'scan s':>8} {'skip s':>8} {'skip/scan':>9} {'skip ns/edge':>12}")
    results = {}
    for model in models:
        points = []
        for d in degrees:
            key = (model, d)
            scan = statistics.median(times[key, "scan"])
            skip = statistics.median(times[key, "skip"])
            degree = edges[key, "skip"] / n
            points.append((degree, skip / scan))
            per_edge = skip / max(edges[key, "skip"], 1) * 1e9
            print(f"{model:14} {degree:11.1f} {scan:8.3f} {skip:8.3f} {skip / scan:9.2f} {per_edge:12.0f}")
        cross = crossing(points)
        results[model] = {"points": points, "crossing_degree": cross}
        where = f"{cross:.0f} (density {cross / (n - 1):.2g})" if cross else "outside the range measured"
        print(f"{'':14} skip is faster below a mean degree of {where}\n", flush=True)
    run = {"n": n, "cpu": cpu_name(), "load": [load_before, load_after], "models": results}
    if args.json:
        with open(args.json, "w") as out:
            json.dump(run, out, indent=1)
    if args.figure:
        plot([run], args.figure)


def plot(runs, path):
    """Skip's time over the scan's against the mean degree, a line per model and run (by n)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(7.0, 4.6), dpi=120)
    colours = {}
    for style, run in zip(("-", "--", ":", "-."), runs, strict=False):
        for model, result in run["models"].items():
            xs, ys = zip(*result["points"], strict=True)
            (line,) = axes.plot(
                xs,
                ys,
                style,
                marker="o",
                markersize=3,
                color=colours.get(model),
                label=f"{model}, n = {run['n']:,}",
            )
            colours[model] = line.get_color()
    axes.axhline(1.0, color="black", linewidth=0.8)
    axes.set_xscale("log")
    axes.set_yscale("log")
    axes.set_xlabel("mean out-degree")
    axes.set_ylabel('time of method="skip" / method="scan"')
    axes.set_title(f"skip against scan, one thread ({runs[0]['cpu']}): below 1, skip is faster", fontsize=9)
    axes.legend(fontsize=6, ncol=2)
    axes.grid(True, which="both", linewidth=0.3)
    figure.tight_layout()
    figure.savefig(path)
    print(f"figure: {path}")


if __name__ == "__main__":
    main()
