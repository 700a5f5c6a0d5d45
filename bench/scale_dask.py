"""Scale run: one large graph through the Dask path into Parquet shards, with bounded memory.

Starts a distributed.LocalCluster of worker processes on this machine, samples
a DD2 graph (positions uniform in a 1000 x 1000 x 1000 box, by default
a = 0.3, b = 0.005) with linkgen_tools.dask.write_parquet, then reads the dataset
back one part at a time to count degrees, and re-samples a few share runs
in this process, with the same sampler, to check them against their files.
Prints n, pairs, edges, time, throughput, dataset size and the peak memory of
every process.

    python bench/scale_dask.py --n 200000 --out /tmp/scale-graph
    python bench/scale_dask.py --method skip --n 10000000 --b 0.09 --shares 2800 --runs 56 --memory-limit 2.5GiB
"""

import argparse
import os
import resource
import shutil
import time
from pathlib import Path

import numpy as np

import linkgen_tools
from linkgen_tools import catalog, shards
import linkgen_tools.dask as lgd


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument(
        "--workers",
        type=int,
        default=max(1, (os.cpu_count() or 2) - 1),
        help="worker processes, one thread each (default: CPUs - 1)",
    )
    parser.add_argument("--a", type=float, default=0.3, help="DD2 amplitude (default 0.3)")
    parser.add_argument("--b", type=float, default=0.005, help="DD2 decay rate per unit (default 0.005)")
    parser.add_argument(
        "--method", choices=("scan", "skip"), default="scan", help="the sampler, as linkgen_tools.DD2's (default scan)"
    )
    parser.add_argument("--shares", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=400, help="tasks, and Parquet part files")
    parser.add_argument("--memory-limit", default="1.5GiB", help="Dask memory limit per worker")
    parser.add_argument("--out", default="build/scale-graph")
    parser.add_argument("--keep", action="store_true", help="keep the dataset afterwards")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    out = Path(args.out)
    # Only an earlier dataset is replaced: any other folder at --out is the user's.
    if out.exists() and not (out / shards.METADATA_NAME).is_file():
        parser.error(f"{out} exists and is not a linkgen dataset; not replacing it")
    out.parent.mkdir(parents=True, exist_ok=True)
    n = args.n
    whole_run = time.perf_counter()
    xyz = np.random.default_rng(2026).uniform(0.0, 1000.0, (n, 3))
    model_args = catalog.sampler_arguments("DD2", n, {"a": args.a, "b": args.b}, {"xyz": xyz})

    started = time.perf_counter()
    cluster = LocalCluster(
        n_workers=args.workers,
        threads_per_worker=1,
        processes=True,
        memory_limit=args.memory_limit,
        dashboard_address=":0",
    )
    client = Client(cluster)
    cluster_up = time.perf_counter() - started

    started = time.perf_counter()
    document = lgd.write_parquet(
        out,
        "DD2",
        *model_args,
        shares=args.shares,
        seed1=12345,
        seed2=678,
        client=client,
        runs=args.runs,
        method=args.method,
        overwrite=True,
    )
    sampling = time.perf_counter() - started
    worker_peaks = sorted(client.run(peak_rss_mib).values())
    # A LocalCluster runs its nannies and the scheduler in this process.
    client_peak_sampling = peak_rss_mib()
    client.close()
    cluster.close()

    pairs = n * (n - 1)
    edges = document["edges"]
    on_disk = sum(f.stat().st_size for f in out.iterdir())
    raw = 8 * edges
    assert document.get("method", "scan") == args.method, document.get("method")

    # Shard by shard: degrees of the whole graph with one part in memory at a time.
    started = time.perf_counter()
    out_degree = np.zeros(n, dtype=np.int64)
    in_degree = np.zeros(n, dtype=np.int64)
    for _, row, col in shards.iter_parts(out):
        out_degree += np.bincount(row, minlength=n)
        in_degree += np.bincount(col, minlength=n)
    analysis = time.perf_counter() - started
    assert out_degree.sum() == edges == in_degree.sum()

    # The dataset is the in-process graph: re-sample a few runs here and compare.
    rng = np.random.default_rng(1)
    checked = rng.choice(len(document["files"]), size=3, replace=False)
    for index in checked:
        part = document["files"][index]
        want = linkgen_tools.DD2(
            *model_args, args.shares, 12345, 678, share_range=tuple(part["shares"]), method=args.method
        )
        _, row, col = next((p, r, c) for p, r, c in shards.iter_parts(out, dict(document, files=[part])))
        assert np.array_equal(row, want.row) and np.array_equal(col, want.col), part["name"]

    client_peak = peak_rss_mib()
    whole_run = time.perf_counter() - whole_run
    print(f"model              DD2(a={args.a}, b={args.b}), positions uniform in a 1000^3 box")
    print(f"method             {args.method}")
    print(f"n                  {n:,}")
    print(f"pairs              {pairs:,}")
    print(f"edges              {edges:,}  (density {edges / pairs:.5f})")
    print(f"shares / parts     {args.shares} / {len(document['files'])}")
    print(
        f"cluster            {args.workers} worker processes x 1 thread, memory limit {args.memory_limit} "
        f"(started in {cluster_up:.1f} s)"
    )
    print(
        f"sampling + writing {sampling:.1f} s  ({pairs / sampling / 1e6:,.0f} M pairs/s, "
        f"{edges / sampling / 1e6:,.1f} M edges/s, {sampling * args.workers / edges * 1e9:,.0f} worker-ns per edge)"
    )
    print(f"dataset            {on_disk / 2**30:.2f} GiB on disk, {raw / 2**30:.2f} GiB as uint32 arrays")
    print(
        f"peak RSS workers   {worker_peaks[0]:.0f} to {worker_peaks[-1]:.0f} MiB (median {np.median(worker_peaks):.0f})"
    )
    print(f"  every worker     {', '.join(f'{peak:.0f}' for peak in worker_peaks)} MiB")
    print(f"peak RSS client    {client_peak_sampling:.0f} MiB after sampling (scheduler and nannies inside)")
    print(f"                   {client_peak:.0f} MiB at the end (with the shard-by-shard read and the check)")
    print(
        f"shard-by-shard     degrees of all {n:,} nodes in {analysis:.1f} s; mean degree {edges / n:.1f}, "
        f"max out {out_degree.max()}, max in {in_degree.max()}"
    )
    print(
        f"checked            parts {', '.join(document['files'][i]['name'] for i in checked)} "
        f"equal to in-process share runs"
    )
    print(f"whole run          {whole_run:.1f} s (positions, cluster, sampling, read-back and check)")
    if not args.keep:
        shutil.rmtree(out)


if __name__ == "__main__":
    main()
