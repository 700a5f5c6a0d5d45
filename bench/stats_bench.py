"""Triad census speed: linkgen_tools.stats beside igraph and networkx, in one run.

The graph is an ER graph of --n nodes and about --edges edges, drawn with
fixed seeds. linkgen_tools.stats is timed on it with every core and with
one, rounds interleaved, medians reported. The peers take far longer:

- igraph (`Graph.triad_census`, one thread) is timed on a graph of the same
  mean degree with --peer-n nodes, side by side with linkgen_tools.stats on
  the same graph, and extrapolated to the full graph linearly in its work,
  the connected node triples (sum over nodes of C(d, 2), d the number of
  neighbours); --full-peers times it on the full graph instead.
- networkx (`triadic_census`, pure Python) is timed on graphs of the same
  mean degree with --nx-n nodes and extrapolated linearly in its work, the
  sum over neighbour pairs {u, v} of |N(u) ∪ N(v)| (counted as
  d(u) + d(v) - 2, an upper bound), which it visits one by one; the two small sizes show how well that work predicts its time.

Every peer's census is checked against ours on the graph it was timed on.
"""

import argparse
import json
import os
import statistics
import time

import numpy as np

import linkgen_tools
from linkgen_tools import stats

from machine_info import cpu_name


def er_graph(n, edges, seed):
    return linkgen_tools.ER(n, edges / (n * (n - 1)), 64, seed, 1)


def work(graph):
    """(connected triples, networkx's union visits) of a graph."""
    row = graph.row.astype(np.int64)
    col = graph.col.astype(np.int64)
    n = graph.n
    # Neighbours regardless of direction: a reciprocal pair is one neighbour.
    low, high = np.minimum(row, col), np.maximum(row, col)
    pairs = np.unique(low * n + high)
    low, high = pairs // n, pairs % n
    degree = np.bincount(low, minlength=n) + np.bincount(high, minlength=n)
    triples = int(np.sum(degree * (degree - 1) // 2))
    unions = int(np.sum(degree[low] + degree[high] - 2))
    return triples, unions


def step(text):
    """Where the run is, on stderr: the peers take minutes."""
    import sys

    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def median(values):
    return statistics.median(values)


def ours(graph, workers):
    return stats.triad_census(graph, workers=workers)


def igraph_census(graph):
    import igraph

    g = igraph.Graph(n=graph.n, edges=np.column_stack([graph.row, graph.col]).astype(np.int64), directed=True)
    seconds, census = timed(g.triad_census)
    return seconds, dict(zip(stats.TRIAD_NAMES, (int(c) for c in census)))


def networkx_census(graph):
    import networkx

    g = graph.to_networkx()
    seconds, census = timed(lambda: networkx.triadic_census(g))
    return seconds, dict(census)


def agreement(name, theirs, mine):
    if theirs == mine:
        return "equal"
    print(f"  !! {name} census differs from linkgen_tools.stats: {theirs} vs {mine}")
    return "DIFFERS"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--peer-n", type=int, default=5_000)
    parser.add_argument("--nx-n", type=int, nargs="+", default=[500, 1000])
    parser.add_argument("--full-peers", action="store_true", help="time igraph on the full graph too")
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0))
    degree = args.edges / args.n
    print(
        f"CPU: {cpu_name()}, {cores} cores available; machine may be shared, so figures are medians "
        f"of interleaved rounds"
    )
    graph = er_graph(args.n, args.edges, 1)
    triples, unions = work(graph)
    print(
        f"graph: ER, n = {graph.n:,}, {len(graph):,} edges (mean out-degree {degree:g}), "
        f"{triples:.3g} connected triples"
    )
    figures = {"cpu": cpu_name(), "cores": cores, "n": graph.n, "edges": len(graph), "triples": triples}

    step("linkgen_tools.stats on the full graph")
    all_cores, one_core = [], []
    census = None
    for _ in range(args.rounds):
        seconds, census = timed(lambda: ours(graph, cores))
        all_cores.append(seconds)
        seconds, single = timed(lambda: ours(graph, 1))
        one_core.append(seconds)
        assert single == census
    figures["ours_all_cores"] = median(all_cores)
    figures["ours_one_core"] = median(one_core)

    try:
        import igraph  # noqa: F401

        have_igraph = True
    except ImportError:
        have_igraph = False
        print("igraph: not installed (pip install igraph); its rows are empty")

    peer_rows = []
    if have_igraph:
        step(f"igraph and linkgen_tools.stats on n = {args.peer_n:,}")
        peer = er_graph(args.peer_n, degree * args.peer_n, 2)
        peer_triples, _ = work(peer)
        mine_times, igraph_times = [], []
        for _ in range(max(1, min(args.rounds, 3))):
            seconds, mine = timed(lambda: ours(peer, cores))
            mine_times.append(seconds)
            seconds, theirs = igraph_census(peer)
            igraph_times.append(seconds)
        check = agreement("igraph", theirs, mine)
        figures["peer"] = {
            "n": peer.n,
            "edges": len(peer),
            "triples": peer_triples,
            "ours_all_cores": median(mine_times),
            "igraph": median(igraph_times),
            "census": check,
        }
        peer_rows.append((f"n = {peer.n:,}, {len(peer):,} edges", median(mine_times), median(igraph_times), check))
        if args.full_peers:
            step("igraph on the full graph")
            seconds, theirs = igraph_census(graph)
            figures["igraph_full"] = seconds
            figures["igraph_full_census"] = agreement("igraph", theirs, census)
            figures["igraph"] = seconds
            figures["igraph_how"] = "measured"
        else:
            figures["igraph"] = median(igraph_times) * triples / peer_triples
            figures["igraph_how"] = f"extrapolated from n = {peer.n:,} by connected triples"

    nx_rows = []
    try:
        import networkx  # noqa: F401

        have_networkx = True
    except ImportError:
        have_networkx = False
        print("networkx: not installed (pip install networkx); its rows are empty")
    if have_networkx:
        rates = []
        for size in args.nx_n:
            step(f"networkx on n = {size:,}")
            small = er_graph(size, degree * size, 3)
            _, small_unions = work(small)
            seconds, theirs = networkx_census(small)
            check = agreement("networkx", theirs, ours(small, cores))
            rates.append(seconds / small_unions)
            nx_rows.append((size, len(small), small_unions, seconds, seconds / small_unions * 1e9, check))
        figures["networkx_small"] = [
            dict(zip(("n", "edges", "unions", "seconds", "ns_per_union", "census"), r)) for r in nx_rows
        ]
        figures["networkx"] = rates[-1] * unions
        figures["networkx_how"] = f"extrapolated from n = {args.nx_n[-1]:,} by union visits"

    print()
    print(f"triad census of the full graph (n = {graph.n:,}, {len(graph):,} edges)")
    print(f"  {'':34s} {'seconds':>12s} {'vs ours, all cores':>20s}")
    base = figures["ours_all_cores"]
    print(f"  {'linkgen_tools.stats, ' + str(cores) + ' cores':34s} {base:12.3f} {1.0:19.0f}x")
    print(
        f"  {'linkgen_tools.stats, 1 core':34s} {figures['ours_one_core']:12.3f} "
        f"{figures['ours_one_core'] / base:19.1f}x"
    )
    if "igraph" in figures:
        print(
            f"  {'igraph (' + ('measured' if args.full_peers else 'extrapolated') + ')':34s} "
            f"{figures['igraph']:12.1f} {figures['igraph'] / base:19.0f}x"
        )
    if "networkx" in figures:
        print(f"  {'networkx (extrapolated)':34s} {figures['networkx']:12.0f} {figures['networkx'] / base:19.0f}x")
    if peer_rows:
        print()
        print("igraph beside linkgen_tools.stats on the same smaller graph (same mean degree)")
        for label, mine, theirs, check in peer_rows:
            print(
                f"  {label}: ours {mine:.4f} s on {cores} cores, igraph {theirs:.2f} s on 1 "
                f"({theirs / mine:.0f}x); censuses {check}"
            )
    if nx_rows:
        print()
        print("networkx on small graphs of the same mean degree (its work: neighbour-union visits)")
        for size, m, visits, seconds, rate, check in nx_rows:
            print(
                f"  n = {size:,}, {m:,} edges: {seconds:.2f} s for {visits:.3g} visits, {rate:.0f} ns per visit; "
                f"census {check}"
            )
        print(f"  the full graph has {unions:.3g} visits")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2)


if __name__ == "__main__":
    main()
