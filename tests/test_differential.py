"""Random calls of every model against the plain oracle, edge for edge and in order.

LINKGEN_DIFF_CALLS sets the number of calls (default 3000; a sanitizer run
takes a tenth of it). For runs of millions of calls over all cores, use
`make fuzz-deep`.
"""

import os
import random
import threading

import pytest

import differential
import linkgen
import oracle

DEFAULT_CALLS = 300 if os.environ.get("LINKGEN_SANITIZED") == "1" else 3000
CALLS = int(os.environ.get("LINKGEN_DIFF_CALLS", DEFAULT_CALLS))
BATCHES = 6


@pytest.mark.parametrize("batch", range(BATCHES))
def test_random_calls_match_the_oracle(batch):
    seen = set()
    for number in range(batch, CALLS, BATCHES):
        name, _, _ = differential.compare(linkgen, 7_000_000 + number)
        seen.add(name)
    if CALLS >= 600:
        assert seen == set(differential.MODELS)


def test_automatic_stream_seed_matches_the_oracle_for_the_calling_thread():
    rng = random.Random(11)
    thread_id = threading.get_native_id()
    for _ in range(60):
        n = differential.node_count(rng)
        threads = differential.thread_count(rng, n)
        p, seed1 = differential.probability(rng), differential.seed(rng)
        expected = oracle.sample("ER", n, p, threads, seed1, differential.SEED_AUTO, thread_id=thread_id)
        assert linkgen.ER(n, p, threads, seed1) == expected
