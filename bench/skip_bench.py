"""The "skip" table: method="skip" against its peers and against method="scan",
all figures of one run side by side.

Each configuration runs REPEATS times, interleaved with the others, and the
median is reported (the machine may be shared: medians of interleaved runs).
The scan at n = 10^6 takes many minutes, so it is timed at a smaller n and
scaled by n^2 (its cost is one draw per ordered pair); the table says so.
"""

import argparse
import os
import statistics
import time

import numpy as np

import linkgen_tools as lt

from machine_info import cpu_name


def timed(job):
    start = time.perf_counter()
    result = job()
    return time.perf_counter() - start, result


def box(n, density_n=10**6, side=1000.0, seed=1):
    """n positions uniform in a box holding density_n nodes per side**3."""
    rng = np.random.default_rng(seed)
    length = side * (n / density_n) ** (1 / 3)
    return rng.uniform(0, length, (n, 3))


def peers_er(n, p, threads):
    jobs = {}
    try:
        import networkit

        def networkit_er():
            networkit.setNumberOfThreads(threads)
            graph = networkit.generators.ErdosRenyiGenerator(n, p, directed=True).generate()
            return graph.numberOfEdges()

        jobs[f"NetworKit ErdosRenyiGenerator ({threads} threads)"] = networkit_er
    except ImportError:
        jobs["NetworKit (not installed)"] = None
    try:
        import igraph

        jobs["igraph Erdos_Renyi (1 thread: it has no threads)"] = lambda: igraph.Graph.Erdos_Renyi(
            n=n, p=p, directed=True, loops=False
        ).ecount()
    except ImportError:
        jobs["igraph (not installed)"] = None
    return jobs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="small sizes, a smoke run")
    args = parser.parse_args()
    threads, repeats = args.threads, args.repeats
    big = 10**5 if args.quick else 10**6
    scan_n = 2 * 10**4 if args.quick else 10**5

    print(
        f"CPU: {cpu_name()}, {os.cpu_count()} logical CPUs, {threads} threads used; "
        f"medians of {repeats} interleaved runs"
    )

    # ER: edges per second against the peers.
    p = 1e-4
    jobs = {
        f"linkgen_tools ER skip ({threads} threads)": lambda: len(
            lt.ER(big, p, threads, 1, 2, workers=threads, method="skip")
        ),
        "linkgen_tools ER skip (1 thread)": lambda: len(lt.ER(big, p, threads, 1, 2, workers=1, method="skip")),
    }
    jobs.update(peers_er(big, p, threads))
    times = {name: [] for name in jobs}
    edges = {}
    for _ in range(repeats):
        for name, job in jobs.items():
            if job is None:
                continue
            seconds, count = timed(job)
            times[name].append(seconds)
            edges[name] = count
    print(f"\nER n = {big}, p = {p}")
    print(f"{'sampler':58} {'edges':>12} {'seconds':>9} {'Medges/s':>9}")
    for name in jobs:
        if not times[name]:
            print(f"{name:58} {'-':>12}")
            continue
        seconds = statistics.median(times[name])
        print(f"{name:58} {edges[name]:>12} {seconds:>9.3f} {edges[name] / seconds / 1e6:>9.1f}")

    # DD2: skip against scan on the same threads, and ns per edge on one thread.
    a, b = 0.3, 0.02
    xyz = box(big)
    # The scan's smaller graph fills the same box, so that its pairs lie at the
    # distances (and cost what) the pairs of the large graph do.
    small = box(scan_n, density_n=scan_n)
    one_thread_shares = (0, 1)
    runs = {
        "skip": lambda: len(lt.DD2(big, a, b, xyz, threads, 1, 2, workers=threads, method="skip")),
        f"skip 1 thread, 1 share of {threads}": lambda: len(
            lt.DD2(big, a, b, xyz, threads, 1, 2, workers=1, share_range=one_thread_shares, method="skip")
        ),
        f"scan at n = {scan_n}": lambda: len(lt.DD2(scan_n, a, b, small, threads, 1, 2, workers=threads)),
    }
    times = {name: [] for name in runs}
    counts = {}
    for _ in range(repeats):
        for name, job in runs.items():
            seconds, count = timed(job)
            times[name].append(seconds)
            counts[name] = count
    skip_s = statistics.median(times["skip"])
    one_name = f"skip 1 thread, 1 share of {threads}"
    one_s = statistics.median(times[one_name])
    scan_name = f"scan at n = {scan_n}"
    scan_s = statistics.median(times[scan_name]) * (big / scan_n) ** 2
    print(
        f"\nDD2 n = {big}, uniform in a {1000 * (big / 10**6) ** (1 / 3):.0f}^3 box, a = {a}, b = {b}: {counts['skip']} edges"
    )
    print(f"{'':44} {'seconds':>10} {'ns/edge':>9}")
    print(
        f"{'skip, ' + str(threads) + ' threads':44} {skip_s:>10.2f} "
        f"{skip_s * threads / counts['skip'] * 1e9:>9.1f} (thread-seconds per edge)"
    )
    print(f"{'skip, 1 thread (one share)':44} {one_s:>10.2f} {one_s / counts[one_name] * 1e9:>9.1f}")
    print(f"{'scan, ' + str(threads) + ' threads, n^2-scaled from n = ' + str(scan_n):44} {scan_s:>10.1f}")
    print(f"skip is {scan_s / skip_s:.0f} x faster than scan on {threads} threads")

    # Cost against n at fixed density (mean out-degree about 750). From 10^7
    # nodes on, a tenth of the rows is drawn (the first `threads` shares of
    # ten times as many), so that the edges fit in memory; the layout, built
    # once per call over all n nodes, is in every figure.
    sizes = [10**4, 3 * 10**4, 10**5] if args.quick else [10**5, 3 * 10**5, 10**6, 10**7]
    print(f"\nDD2 skip at fixed density (a = {a}, b = {b}, 10^6 nodes per 1000^3), {threads} threads")
    print(f"{'n':>10} {'rows drawn':>10} {'edges':>12} {'seconds':>9} {'ns/edge':>9} {'us/row':>9}")
    results = {n: [] for n in sizes}
    sizes_edges = {}
    positions = {n: box(n) for n in sizes}
    fraction = {n: 10 if n >= 10**7 else 1 for n in sizes}

    def draw(n):
        shares = threads * fraction[n]
        return len(
            lt.DD2(n, a, b, positions[n], shares, 1, 2, workers=threads, share_range=(0, threads), method="skip")
        )

    for _ in range(repeats):
        for n in sizes:
            seconds, count = timed(lambda n=n: draw(n))
            results[n].append(seconds)
            sizes_edges[n] = count
    for n in sizes:
        seconds = statistics.median(results[n])
        rows = n // fraction[n]
        print(
            f"{n:>10} {'1/' + str(fraction[n]):>10} {sizes_edges[n]:>12} {seconds:>9.3f} "
            f"{seconds * threads / sizes_edges[n] * 1e9:>9.1f} {seconds * threads / rows * 1e6:>9.2f}"
        )


if __name__ == "__main__":
    main()
