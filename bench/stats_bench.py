"""Graph statistics and rewiring: linkgen_tools beside its peers, in one run.

Triad census speed: linkgen_tools.stats beside igraph and networkx.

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

Directed simplex counts, on the demo's typed distance model (DD2_block on
its layered column) at --simplex-n nodes with its pathways' amplitudes
scaled to about --simplex-edges edges: stats.simplex_counts on every core
and on one beside pyflagsercount on every core, rounds interleaved, counts
checked equal. (pyflagser has no wheels for Python 3.13 and is left out.)

Rewiring speed on that graph, one thread each: linkgen_tools.rewire with
each keep beside NetworKit's EdgeSwitching (which keeps degrees only; its
accepted swaps are its affected edges over two) and networkx's
directed_edge_swap (pure Python, timed for --nx-swaps accepted swaps):
accepted swaps per second, degrees checked kept.

Mixing on the demo's measured graph (DD2_block at --mixing-n nodes): how
the reciprocal pairs and the triad census of rewired graphs move with the
swaps per edge, --mixing-seeds chains per keep, each statistic's mean
compared with its mean at the last checkpoint; a checkpoint is settled when
it and every later one lie within three standard errors of the last. The
plot of every statistic against the swaps per edge goes to --plot.
"""

import argparse
import json
import math
import os
import statistics
import time

import numpy as np

import linkgen_tools
from linkgen_tools import catalog, demo, rewiring, stats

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


def demo_graph(n, edges=None):
    """The demo's DD2_block graph on its column of n nodes, its pathways' amplitudes scaled so that it
    has about `edges` edges (None: as the demo has them), with the population."""
    nodes = demo.population(n)
    arguments = list(demo.model_calls(n, nodes)["DD2_block"])
    graph = linkgen_tools.DD2_block(*arguments, demo.SHARES, demo.SEED1, demo.SEED2)
    if edges is not None:
        table = [k for k, (_, kind) in enumerate(catalog.REGISTRY["DD2_block"].parameters) if kind.is_table][0]
        pathways = np.array(arguments[1 + table], dtype=float)
        pathways[..., 0] = np.minimum(pathways[..., 0] * edges / max(len(graph), 1), 1.0)
        arguments[1 + table] = pathways
        graph = linkgen_tools.DD2_block(*arguments, demo.SHARES, demo.SEED1, demo.SEED2)
    return graph, nodes


def flagser_counts(graph, threads):
    import pyflagsercount

    matrix = graph.to_scipy()
    seconds, found = timed(lambda: pyflagsercount.flagser_count(matrix, threads=threads))
    return seconds, [int(c) for c in found["cell_counts"]]


def simplex_section(args, cores, figures):
    step(f"simplex counts on the demo's typed distance graph, n = {args.simplex_n:,}")
    graph, _ = demo_graph(args.simplex_n, args.simplex_edges)
    try:
        import pyflagsercount  # noqa: F401

        have_flagser = True
    except ImportError:
        have_flagser = False
    ours_all, ours_one, theirs = [], [], []
    counts = flagser = None
    for _ in range(args.rounds):
        seconds, counts = timed(lambda: stats.simplex_counts(graph, workers=cores))
        ours_all.append(seconds)
        seconds, single = timed(lambda: stats.simplex_counts(graph, workers=1))
        ours_one.append(seconds)
        assert single == counts
        if have_flagser:
            seconds, flagser = flagser_counts(graph, cores)
            theirs.append(seconds)
    result = {
        "n": graph.n,
        "edges": len(graph),
        "counts": counts,
        "ours_all_cores": median(ours_all),
        "ours_one_core": median(ours_one),
    }
    if have_flagser:
        result["pyflagsercount"] = median(theirs)
        result["pyflagsercount_counts"] = agreement("pyflagsercount", flagser, counts)
    figures["simplices"] = result
    print()
    print(f"directed simplex counts, demo's DD2_block, n = {graph.n:,}, {len(graph):,} edges: {counts}")
    print(f"  {'':34s} {'seconds':>12s} {'vs ours, all cores':>20s}")
    base = result["ours_all_cores"]
    print(f"  {'stats.simplex_counts, ' + str(cores) + ' cores':34s} {base:12.4f} {1.0:19.0f}x")
    print(
        f"  {'stats.simplex_counts, 1 core':34s} {result['ours_one_core']:12.4f} {result['ours_one_core'] / base:19.1f}x"
    )
    if have_flagser:
        print(
            f"  {'pyflagsercount, ' + str(cores) + ' threads':34s} {result['pyflagsercount']:12.4f} "
            f"{result['pyflagsercount'] / base:19.1f}x   counts {result['pyflagsercount_counts']}"
        )
    else:
        print("  pyflagsercount: not installed (pip install pyflagsercount); its row is empty")
    print("  pyflagser: no wheels for Python 3.13, left out")
    return graph


def degrees_kept(graph, row, col):
    n = graph.n
    return np.array_equal(np.bincount(row, minlength=n), np.bincount(graph.row, minlength=n)) and np.array_equal(
        np.bincount(col, minlength=n), np.bincount(graph.col, minlength=n)
    )


def networkit_swaps(graph, swaps_per_edge):
    import networkit

    networkit.setNumberOfThreads(1)
    g = networkit.Graph(graph.n, directed=True)
    g.addEdges((graph.row.astype(np.uint64), graph.col.astype(np.uint64)))
    switching = networkit.randomization.EdgeSwitching(g, swaps_per_edge, degreePreservingShufflePreprocessing=False)
    seconds, _ = timed(switching.run)
    result = switching.getGraph()
    edges = np.array(list(result.iterEdges()), dtype=np.int64).reshape(-1, 2)
    kept = degrees_kept(graph, edges[:, 0], edges[:, 1])
    return seconds, switching.getNumberOfAffectedEdges() // 2, kept


def networkx_swaps(graph, swaps):
    import networkx

    g = graph.to_networkx()
    seconds, _ = timed(lambda: networkx.directed_edge_swap(g, nswap=swaps, max_tries=100 * swaps, seed=1))
    edges = np.array(list(g.edges()), dtype=np.int64).reshape(-1, 2)
    return seconds, swaps, degrees_kept(graph, edges[:, 0], edges[:, 1])


REWIRE_KEEPS = (None, "distance", "types", "reciprocity")


def rewire_section(args, graph, nodes, figures):
    step(f"rewiring on the same graph, one thread, {args.swaps_per_edge:g} swaps per edge")
    swaps = int(args.swaps_per_edge * len(graph))
    rows = []
    nulls = {
        keep: rewiring.rewire_null(graph, keep=keep, xyz=nodes["xyz"], mtypes=nodes["mtypes"], swaps=swaps)
        for keep in REWIRE_KEEPS
    }
    times = {keep: [] for keep in REWIRE_KEEPS}
    accepted = {}
    for round_ in range(args.rounds):
        for keep, null in nulls.items():
            seconds, result = timed(lambda null=null, seed2=round_: null.draw(1, seed2, workers=1))
            times[keep].append(seconds)
            accepted[keep] = result.accepted
            assert degrees_kept(graph, result.row, result.col)
    for keep in REWIRE_KEEPS:
        seconds = median(times[keep])
        rows.append((f"linkgen_tools.rewire, keep={keep}", swaps, accepted[keep], seconds, "yes"))
    try:
        seconds, done, kept = networkit_swaps(graph, args.swaps_per_edge)
        rows.append(("NetworKit EdgeSwitching", swaps, done, seconds, "yes" if kept else "NO"))
    except ImportError:
        print("NetworKit: not installed (pip install networkit); its row is empty")
    try:
        step(f"networkx directed_edge_swap, {args.nx_swaps:,} swaps")
        seconds, done, kept = networkx_swaps(graph, args.nx_swaps)
        rows.append(("networkx directed_edge_swap", None, done, seconds, "yes" if kept else "NO"))
    except ImportError:
        print("networkx: not installed (pip install networkx); its row is empty")
    figures["rewiring"] = [
        dict(zip(("tool", "tried", "accepted", "seconds", "degrees_kept"), row))
        | {"accepted_per_second": row[2] / row[3]}
        for row in rows
    ]
    print()
    print(f"rewiring the same graph ({len(graph):,} edges) on one thread")
    print(f"  {'':40s} {'tried':>12s} {'accepted':>12s} {'seconds':>9s} {'accepted/s':>12s}  degrees kept")
    for tool, tried, done, seconds, kept in rows:
        tried_text = f"{tried:12,d}" if tried is not None else f"{'-':>12s}"
        print(f"  {tool:40s} {tried_text} {done:12,d} {seconds:9.3f} {done / seconds:12.3g}  {kept}")


MIXING_CHECKPOINTS = (0.1, 0.2, 0.5, 1, 2, 3, 5, 7, 10, 15, 20, 30, 50, 70, 100)
MIXING_KEEPS = (None, "distance", "types", "reciprocity")


def mixing_statistics(graph):
    census = stats.triad_census(graph)
    return {"reciprocal_pairs": stats.reciprocal_pairs(graph), **{f"triad {k}": v for k, v in census.items()}}


def settled_at(checkpoints, means, errors):
    """The first checkpoint from which every later mean lies within three standard errors of the last."""
    last_mean, last_error = means[-1], errors[-1]
    settled = checkpoints[-1]
    for k in range(len(checkpoints) - 1, -1, -1):
        if abs(means[k] - last_mean) > 3 * math.hypot(errors[k], last_error):
            break
        settled = checkpoints[k]
    return settled


def mixing_section(args, figures):
    graph, nodes = demo_graph(args.mixing_n)
    step(f"mixing on the demo's measured graph, n = {graph.n:,}, {len(graph):,} edges")
    checkpoints = [x for x in MIXING_CHECKPOINTS if x <= args.mixing_max]
    measured = mixing_statistics(graph)
    result = {"n": graph.n, "edges": len(graph), "checkpoints": checkpoints, "keeps": {}}
    for keep in MIXING_KEEPS:
        # Each chain goes on from checkpoint to checkpoint; its seeds differ per leg.
        values = {name: np.zeros((args.mixing_seeds, len(checkpoints))) for name in measured}
        for seed in range(args.mixing_seeds):
            current, done = graph, 0
            for k, checkpoint in enumerate(checkpoints):
                swaps = int(round((checkpoint - done) * len(graph)))
                current = linkgen_tools.rewire(
                    current,
                    swaps,
                    7,
                    seed * 1000 + k,
                    keep=keep,
                    xyz=nodes["xyz"],
                    mtypes=nodes["mtypes"],
                    n=graph.n,
                )
                done = checkpoint
                for name, value in mixing_statistics(current).items():
                    values[name][seed, k] = value
        settled = {}
        for name, table in values.items():
            means = table.mean(axis=0)
            errors = table.std(axis=0, ddof=1) / math.sqrt(args.mixing_seeds) if args.mixing_seeds > 1 else 0 * means
            settled[name] = settled_at(checkpoints, means, errors)
        slowest = max(settled, key=settled.get)
        result["keeps"][str(keep)] = {
            "means": {name: table.mean(axis=0).tolist() for name, table in values.items()},
            "settled": settled,
            "slowest": slowest,
            "settled_all": settled[slowest],
        }
    result["measured"] = measured
    result["default_swaps_per_edge"] = {
        str(keep): rewiring.DEFAULT_SWAPS_PER_EDGE_KEPT if keep else rewiring.DEFAULT_SWAPS_PER_EDGE
        for keep in MIXING_KEEPS
    }
    figures["mixing"] = result
    print()
    print(
        f"mixing on the demo's measured graph (n = {graph.n:,}, {len(graph):,} edges), {args.mixing_seeds} chains per keep"
    )
    for keep, found in result["keeps"].items():
        worst = found["slowest"]
        print(
            f"  keep={keep}: every statistic settled by {found['settled_all']:g} swaps per edge "
            f"(slowest: {worst}); reciprocal pairs by {found['settled']['reciprocal_pairs']:g}"
        )
    print(
        f"  rewire's default: {rewiring.DEFAULT_SWAPS_PER_EDGE} swaps per edge with degrees alone, "
        f"{rewiring.DEFAULT_SWAPS_PER_EDGE_KEPT} with more kept"
    )
    if args.plot:
        plot_mixing(result, args.plot)
        print(f"  plot: {args.plot}")


def plot_mixing(result, path):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    keeps = list(result["keeps"])
    figure = Figure(figsize=(6.5 * len(keeps), 4.5), layout="constrained")
    for index, keep in enumerate(keeps):
        axes = figure.add_subplot(1, len(keeps), index + 1)
        found = result["keeps"][keep]
        for name, means in found["means"].items():
            final = means[-1]
            if final == 0:
                continue
            relative = np.asarray(means) / final - 1
            style = {"color": "black", "lw": 2} if name == "reciprocal_pairs" else {"lw": 1, "alpha": 0.7}
            axes.plot(result["checkpoints"], relative, label=name, **style)
        axes.axvline(result["default_swaps_per_edge"][keep], color="tab:red", ls=":", label="default")
        axes.set_xscale("log")
        axes.set_ylim(-0.5, 0.5)
        axes.set_xlabel("swaps per edge")
        axes.set_ylabel("mean over chains / mean at the last checkpoint - 1")
        axes.set_title(f"keep={keep}: settled by {found['settled_all']:g} swaps per edge", fontsize=10)
        axes.legend(fontsize=6, ncol=2)
    figure.suptitle(f"rewiring the demo's graph (n = {result['n']:,}, {result['edges']:,} edges)")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--peer-n", type=int, default=5_000)
    parser.add_argument("--nx-n", type=int, nargs="+", default=[500, 1000])
    parser.add_argument("--full-peers", action="store_true", help="time igraph on the full graph too")
    parser.add_argument("--simplex-n", type=int, default=10_000)
    parser.add_argument("--simplex-edges", type=int, default=1_000_000)
    parser.add_argument("--swaps-per-edge", type=float, default=5.0, help="swaps per edge of the timed rewiring")
    parser.add_argument("--nx-swaps", type=int, default=20_000)
    parser.add_argument("--mixing-n", type=int, default=4000)
    parser.add_argument("--mixing-seeds", type=int, default=4)
    parser.add_argument("--mixing-max", type=float, default=100, help="the last checkpoint, in swaps per edge")
    parser.add_argument("--plot", default="build/stats-mixing.png", help="where the mixing plot goes ('' for none)")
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
    simplex_graph = simplex_section(args, cores, figures)
    rewire_section(args, simplex_graph, demo.population(args.simplex_n), figures)
    mixing_section(args, figures)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(figures, out, indent=2)


if __name__ == "__main__":
    main()
