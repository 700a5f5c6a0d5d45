#!/usr/bin/env python3
"""Long runs of the checks that `make test` runs briefly.

    deep-fuzz.py [--calls N] [--processes P] [--first K]

compares N random calls (default 10^6) of the six models with the plain
oracle over P processes and prints how many calls, pairs and edges agreed.
Call numbers are K .. K+N-1; a mismatch names its number, which
tests/differential.py replays alone.
"""

import argparse
import collections
import multiprocessing
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import differential  # noqa: E402

CHUNK = 2000


def run_chunk(first):
    import linkgen

    totals = collections.Counter()
    for number in range(first, first + CHUNK):
        name, pairs, edges = differential.compare(linkgen, number)
        totals[name] += 1
        totals["pairs"] += pairs
        totals["edges"] += edges
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=10**6)
    parser.add_argument("--processes", type=int, default=os.cpu_count())
    parser.add_argument("--first", type=int, default=0)
    options = parser.parse_args()

    starts = range(options.first, options.first + options.calls, CHUNK)
    totals = collections.Counter()
    began = time.monotonic()
    with multiprocessing.Pool(options.processes) as pool:
        for done, part in enumerate(pool.imap_unordered(run_chunk, starts), 1):
            totals.update(part)
            if done % 50 == 0 or done == len(starts):
                calls = sum(totals[name] for name in differential.MODELS)
                print(
                    f"{calls} calls, {totals['pairs']} pairs, {totals['edges']} edges agree "
                    f"({time.monotonic() - began:.0f} s)",
                    flush=True,
                )
    calls = sum(totals[name] for name in differential.MODELS)
    per_model = ", ".join(f"{name} {totals[name]}" for name in differential.MODELS)
    print(f"no mismatch in {calls} calls ({per_model}); {totals['pairs']} pairs compared, {totals['edges']} edges")


if __name__ == "__main__":
    main()
