"""Draws meant to be independent are independent.

Two detectors, each with its power shown on linkgen's own seeding, which
is correlated by design (docs/python-api.md gives its size):

- across graphs: ER graphs with p near 1 drawn from a list of seed pairs;
  for every ordered pair, the number of graphs that miss it. Streams of
  related seeds line up at some positions, where a pair then misses in
  far more graphs than the binomial allows. On one stream of 39,800
  positions, 1,000 graphs with consecutive seed1 (or seed2) give a largest
  count of Bonferroni p 10^-11 (10^-63); strongly mixed seeds, p 1.
- across shares: ER graphs of several shares, and for each offset d between
  two shares the number of graphs in which the pair at one position of
  share i and the pair at the same position of share i + d are both edges,
  pooled over i. linkgen's shares, seeded by fixed offsets, give |z| above
  9 at some positions.
"""

import math

import numpy as np
import pytest
from scipy import stats as scipy_stats

import linkgen
import linkgen_tools
from linkgen_tools.controls import controls
from linkgen_tools.seeding import derive_seeds

# A detector flags dependence when its Bonferroni-corrected p is below this.
ALPHA = 1e-4


def connect_probability(p):
    """The probability that the scan (and the skip sampler) connects a pair of probability p."""
    return math.ceil(p * 2**24) / 2**24


def most_missing_p(seeds, method="scan", n=200, p=0.99, shares=1):
    """Bonferroni p of the pair missing from the most of the graphs ER(n, p, shares) drawn with `seeds`."""
    present = np.zeros(n * n, np.int64)
    for seed1, seed2 in seeds:
        graph = linkgen_tools.ER(n, p, shares, seed1, seed2, workers=1, method=method)
        present += np.bincount(graph.row.astype(np.int64) * n + graph.col, minlength=n * n)
    missing = len(seeds) - present[~np.eye(n, dtype=bool).ravel()]
    miss = 1 - connect_probability(p)
    return min(1.0, scipy_stats.binom.sf(missing.max() - 1, len(seeds), miss) * len(missing))


def share_positions(n, shares):
    """Row and column of the pair at draw position (j, t) of each share: row j of the share, its t-th column."""
    rows_per_share = n // shares
    row = np.arange(shares)[:, None, None] + shares * np.arange(rows_per_share)[None, :, None]
    t = np.arange(n - 1)[None, None, :]
    col = np.where(t < row, t, t + 1)
    return np.broadcast_to(row, col.shape), col


def cross_share_z(graphs, n, shares, p):
    """Largest |z| of the pooled co-occurrence of pairs at the same position of two shares d apart, and its
    Bonferroni p."""
    row, col = share_positions(n, shares)
    both = np.zeros((shares,) + row.shape[1:], np.int64)
    count = 0
    for graph in graphs:
        adjacency = np.zeros((n, n), bool)
        adjacency[graph.row, graph.col] = True
        edge = adjacency[row, col]
        for d in range(1, shares):
            both[d] += np.sum(edge[:-d] & edge[d:], axis=0)
        count += 1
    q2 = connect_probability(p) ** 2
    z = []
    for d in range(1, shares):
        trials = count * (shares - d)
        z.append((both[d] - trials * q2) / math.sqrt(trials * q2 * (1 - q2)))
    z = np.abs(np.array(z))
    return float(z.max()), min(1.0, 2 * scipy_stats.norm.sf(z.max()) * z.size)


def random_seed_pairs(count, seed=20240611):
    drawn = np.random.default_rng(seed).integers(0, 2**64 - 1, size=(count, 2), dtype=np.uint64)
    return [(int(a), int(b)) for a, b in drawn]


@pytest.fixture(scope="module")
def control_seeds():
    """The seeds of 1,000 controls of ER, as `controls` draws them (on a graph of three nodes, which costs nothing)."""
    measured = linkgen_tools.ER(3, 0.5, 1, 1, 2)
    return controls("ER", measured, 1000, statistics="edges", seed1=7, params={"p": 0.5}, shares=1).seeds


def test_controls_are_drawn_from_unrelated_streams(control_seeds):
    assert len(set(control_seeds)) == 1000
    assert most_missing_p(control_seeds) > ALPHA


def test_count_graphs_are_drawn_from_unrelated_streams():
    # `linkgen sample --count` draws graph k with these seeds (its own test checks that it does).
    assert most_missing_p([derive_seeds(7, 8, "count", k) for k in range(1000)]) > ALPHA


@pytest.mark.parametrize(
    "seeds",
    [[(k, 8) for k in range(1000)], [(7, k) for k in range(1000)]],
    ids=["consecutive seed1", "consecutive seed2"],
)
def test_the_scan_s_graphs_of_consecutive_seeds_are_related(seeds):
    # linkgen's seeding, which the scan keeps: the across-graphs detector's power.
    assert most_missing_p(seeds) < ALPHA


def test_skip_graphs_of_consecutive_seeds_are_unrelated():
    # Share seeds by fixed offsets from the user's: Bonferroni p 9·10^-8 here
    # (the walk loses step with its stream after a few candidates, so only the
    # first rows of each share show it).
    assert most_missing_p([(k, 8) for k in range(2000)], "skip", n=64, shares=64) > ALPHA


def test_skip_shares_are_unrelated_where_the_scan_s_are_not():
    n, shares, p = 64, 32, 0.3
    seeds = random_seed_pairs(3000)
    skip = (linkgen_tools.ER(n, p, shares, s1, s2, workers=1, method="skip") for s1, s2 in seeds)
    assert cross_share_z(skip, n, shares, p)[1] > ALPHA
    # The detector's power, on linkgen's shares.
    scan = (linkgen_tools.ER(n, p, shares, s1, s2, workers=1) for s1, s2 in seeds)
    z, bonferroni = cross_share_z(scan, n, shares, p)
    assert bonferroni < ALPHA and z > 9


@pytest.mark.slow
def test_linkgen_shares_are_correlated_as_documented():
    # The figure of docs/python-api.md: both 3 -> 4 and 4 -> 3 (the same draw position in
    # shares 0 and 1) in 2,179 of these 20,000 graphs, 1,800 +- 40 expected.
    seeds = np.random.default_rng(20240601).integers(0, 2**63, size=(20000, 2), dtype=np.uint64)
    both = 0
    for seed1, seed2 in seeds:
        graph = linkgen.ER(16, 0.3, 3, int(seed1) * 2 + 1, int(seed2))
        edges = set(zip(graph["row"], graph["col"]))
        both += (3, 4) in edges and (4, 3) in edges
    assert both == 2179
