"""method="skip": every ordered pair an edge independently with the scan's
acceptance probability, the same graph for any workers and share split.

The law checks compare edge counts over many seeds with the exact
probabilities K / 2^24 of the plain rule (tests/oracle.py); each check is
shown to reject a sampler whose probabilities are off by 3 % (the power
tests at the end), so passing means more than a lack of power.
"""

import math
import os

import numpy as np
import pytest
from scipy import stats

import linkgen_tools as lt
import oracle

FULL = 2**24
# Multiplies the seed counts of the frequency checks (make fuzz-deep runs them longer).
DEPTH = int(os.environ.get("LINKGEN_SKIP_DEPTH", "1"))
REJECT = 1e-5


def count_of(q):
    """The number of 24-bit draws k with q > k * 2^-24: the scan's acceptance count."""
    if not q > 0:
        return 0
    if q >= 1:
        return FULL
    return math.ceil(q * FULL)


def law_of(n, probability):
    """pi[r, c] = K(q(r, c)) / 2^24, 0 on the diagonal."""
    pi = np.zeros((n, n))
    for r in range(n):
        for c in range(n):
            if r != c:
                pi[r, c] = count_of(probability(r, c)) / FULL
    return pi


def frequencies(sample, n, seeds):
    counts = np.zeros((n, n), dtype=np.int64)
    for seed in range(seeds):
        edges = sample(seed)
        np.add.at(counts, (edges.row, edges.col), 1)
    return counts


def law_p_value(counts, seeds, pi, bins=24):
    """Pairs of pi 0 and 1 must be exact; the others, grouped by pi and by
    position, give a chi-square of observed against expected edge counts."""
    off = ~np.eye(len(pi), dtype=bool)
    certain = off & ((pi == 0) | (pi == 1))
    if np.any(counts[certain] != seeds * pi[certain]):
        return 0.0
    free = off & ~certain
    if not free.any():
        return 1.0
    p = pi[free]
    observed = counts[free].astype(float)
    order = np.argsort(p, kind="stable")
    groups = np.array_split(order, min(bins, len(order)))
    statistic = 0.0
    for group in groups:
        expected = seeds * p[group].sum()
        variance = seeds * (p[group] * (1 - p[group])).sum()
        statistic += (observed[group].sum() - expected) ** 2 / variance
    # Each row's pairs as one more set of groups: a bias tied to rows or cells shows here.
    rows = np.nonzero(free)[0]
    for r in np.unique(rows):
        mask = rows == r
        expected = seeds * p[mask].sum()
        variance = seeds * (p[mask] * (1 - p[mask])).sum()
        if variance > 0:
            statistic += (observed[mask].sum() - expected) ** 2 / variance
    dof = len(groups) + len(np.unique(rows))
    return float(stats.chi2.sf(statistic, dof))


def clustered_points(rng, n, spread):
    """Clusters, exact duplicates, points on a line: many cells of one grid and pairs at its edges."""
    centres = rng.uniform(0, spread, (4, 3))
    points = centres[rng.integers(0, 4, n)] + rng.normal(0, spread / 10, (n, 3))
    points[: n // 8] = points[n // 8 : 2 * (n // 8)]
    points[-4:, 1:] = 0.0
    return points


def small_cases():
    rng = np.random.default_rng(5)
    n = 48
    xyz = clustered_points(rng, n, 60.0)
    depths = rng.integers(0, 3, n).astype(float)
    mtypes = rng.integers(0, 3, n).astype(np.uint8)
    sbm = [[0.3, 1.0, 1e-9], [0.0, 0.95, 0.5], [2**-24, float("nan"), 0.02]]
    pre = [(0.9, 0.05), (3.0, 0.2), (0.4, -0.01)]
    block = [
        [(0.9, 0.05), (1.5, 0.3), (0.1, 0.0)],
        [(0.2, -0.02), (0.5, 0.1), (0.0, 1.0)],
        [(float("inf"), 0.1), (0.7, 0.02), (0.05, 0.05)],
    ]
    # (model, parameters after n) by case name; the rule comes from the oracle.
    rows = {
        "ER": ("ER", (0.37,)),
        "SBM": ("SBM", (sbm, mtypes)),
        "DD2": ("DD2", (0.8, 0.04, xyz)),
        "DD2 growing": ("DD2", (0.05, -0.01, xyz)),
        "DD2 saturated": ("DD2", (4.0, 0.05, xyz)),
        "DD3": ("DD3", (0.9, 0.03, 1.6, 0.08, xyz, depths)),
        "DD2_block_pre": ("DD2_block_pre", (pre, mtypes, xyz)),
        "DD2_block": ("DD2_block", (block, mtypes, xyz)),
    }
    return {name: skip_case(model, n, parameters) for name, (model, parameters) in rows.items()}, n


def skip_case(model, n, parameters):
    """(sample(seed, **options) by method="skip" on 3 shares, the oracle's probability(r, c))."""
    sampler = getattr(lt, model)

    def sample(seed, **options):
        return sampler(n, *parameters, 3, seed, 7, method="skip", **options)

    return sample, oracle.RULES[model](*parameters)


CASES, N_SMALL = small_cases()


@pytest.mark.parametrize("name", list(CASES))
def test_each_pair_connects_with_the_scans_probability(name):
    sample, probability = CASES[name]
    seeds = 600 * DEPTH
    counts = frequencies(sample, N_SMALL, seeds)
    assert law_p_value(counts, seeds, law_of(N_SMALL, probability)) > REJECT


@pytest.mark.parametrize("name", ["ER", "DD2", "DD2_block"])
def test_any_workers_and_share_split_give_the_same_graph(name):
    sample, _ = CASES[name]
    whole = sample(11, workers=1)
    for workers, ranges in [(5, [(0, 3)]), (1, [(0, 1), (1, 3)]), (2, [(0, 2), (2, 2), (2, 3)])]:
        parts = [sample(11, workers=workers, share_range=r) for r in ranges]
        assert np.array_equal(np.concatenate([p.row for p in parts]), whole.row)
        assert np.array_equal(np.concatenate([p.col for p in parts]), whole.col)
    assert whole.method == "skip"


@pytest.mark.parametrize("name", list(CASES))
def test_edges_come_by_share_then_row_then_column(name):
    sample, _ = CASES[name]
    edges = sample(3)
    share = edges.row % 3
    key = (share.astype(np.int64) * N_SMALL + edges.row) * N_SMALL + edges.col
    assert np.all(np.diff(key) > 0)


def long_row_cases():
    """Rows of hundreds of columns gathered from several runs (column types, cells),
    so that each row's columns are sorted before they are stored."""
    n = 5000
    rng = np.random.default_rng(8)
    xyz = rng.uniform(0, 100, (n, 3))
    mtypes = rng.integers(0, 3, n).astype(np.uint8)
    sbm = [[0.06, 0.03, 0.09]] * 3
    return n, {
        "SBM": (lambda s: lt.SBM(n, sbm, mtypes, 3, s, 7, method="skip"), 0.06),
        "DD2": (lambda s: lt.DD2(n, 0.06, 1e-12, xyz, 3, s, 7, method="skip"), 0.06),
    }


@pytest.mark.parametrize("name", ["SBM", "DD2"])
def test_long_rows_come_sorted_and_whole(name):
    n, cases = long_row_cases()
    sample, p = cases[name]
    edges = sample(4)
    share = edges.row % 3
    key = (share.astype(np.int64) * n + edges.row) * n + edges.col
    assert np.all(np.diff(key) > 0)
    assert not np.any(edges.row == edges.col)
    # A column lost or written twice by the sort shows in the count.
    pairs = n * (n - 1)
    assert abs(len(edges) - p * pairs) < 6 * math.sqrt(p * (1 - p) * pairs)


def test_every_pair_of_a_saturated_model_comes_in_order():
    n = 600
    xyz = np.random.default_rng(9).uniform(0, 50, (n, 3))
    edges = lt.DD2(n, 1.5, 0.001, xyz, 2, 1, 2, method="skip")  # q >= 1.37 for every pair
    rows, cols = np.nonzero(~np.eye(n, dtype=bool))
    order = np.lexsort((cols, rows, rows % 2))
    assert np.array_equal(edges.row, rows[order])
    assert np.array_equal(edges.col, cols[order])


@pytest.mark.slow
def test_rows_and_shares_are_independent():
    """Degrees of different rows (in one share and across shares) are uncorrelated,
    and two neighbouring columns of one row connect together as often as apart."""
    n, p, seeds = 40, 0.3, 3000 * DEPTH
    degrees = np.zeros((seeds, n))
    both = 0
    for seed in range(seeds):
        edges = lt.ER(n, p, 4, seed, 3, method="skip")
        degrees[seed] = np.bincount(edges.row, minlength=n)
        adjacency = np.zeros((n, n), dtype=bool)
        adjacency[edges.row, edges.col] = True
        both += np.sum(adjacency[:, 1:] & adjacency[:, :-1])
    correlation = np.corrcoef(degrees, rowvar=False)
    off = correlation[~np.eye(n, dtype=bool)]
    # Fisher's z of each correlation is about normal with variance 1 / (seeds - 3).
    z = np.arctanh(off) * math.sqrt(seeds - 3)
    assert stats.chi2.sf(np.sum(z**2) / 2, len(off) // 2) > REJECT
    pairs = seeds * (n - 1) * (n - 2)  # neighbouring columns, neither of them the row
    expected = pairs * p * p
    assert abs(both - expected) / math.sqrt(expected * (1 - p * p)) < 4.5


@pytest.mark.parametrize("q", [2**-24, 1e-12, 2**-30, 5e-324])
def test_a_positive_probability_below_two_to_the_minus_24_still_connects(q):
    n, seeds = 4096, 40 * DEPTH
    edges = sum(len(lt.ER(n, q, 3, s, 1, method="skip")) for s in range(seeds))
    expected = seeds * n * (n - 1) / FULL
    assert stats.poisson.cdf(edges, expected) > REJECT / 2
    assert stats.poisson.sf(edges - 1, expected) > REJECT / 2


@pytest.mark.parametrize("p,edges", [(0.0, 0), (-1.0, 0), (float("nan"), 0), (1.0, 30 * 29), (float("inf"), 30 * 29)])
def test_certain_probabilities_are_exact(p, edges):
    assert len(lt.ER(30, p, 4, 1, 2, method="skip")) == edges
    assert len(lt.DD2(30, p, 0.0, np.zeros((30, 3)), 4, 1, 2, method="skip")) == edges


def test_non_finite_positions_are_read_as_the_scan_reads_them():
    """A NaN coordinate never connects; an infinite one connects when the rate is negative."""
    xyz = np.zeros((6, 3))
    xyz[1] = [np.nan, 0, 0]
    xyz[2] = [np.inf, 0, 0]
    xyz[3] = [1e200, 0, 0]
    with pytest.warns(lt.NodeValueWarning, match=r"xyz\[1\] holds NaN"):
        growing = lt.DD2(6, 0.5, -1.0, xyz, 2, 1, 2, method="skip")
    pairs = set(zip(growing.row.tolist(), growing.col.tolist()))
    assert not any(1 in pair for pair in pairs)
    assert {(2, c) for c in (0, 3, 4, 5)} <= pairs and {(c, 2) for c in (0, 3, 4, 5)} <= pairs
    with pytest.warns(lt.NodeValueWarning, match=r"xyz\[1\] holds NaN"):
        decaying = lt.DD2(6, 0.5, 1.0, xyz, 2, 1, 2, method="skip")
    assert not any(2 in pair or 1 in pair for pair in zip(decaying.row.tolist(), decaying.col.tolist()))


def distance_bins_p_value(edges, xyz, a, b, bins):
    """Edges per distance bin of a large graph against the sum of pi over all pairs of the bin."""
    n = len(xyz)
    expected = np.zeros(len(bins) - 1)
    variance = np.zeros(len(bins) - 1)
    for r in range(n):
        d = np.sqrt(np.sum((xyz[r] - xyz) ** 2, axis=1))
        q = np.exp(d * (-b)) * a
        pi = np.where(q > 0, np.minimum(np.ceil(q * FULL), FULL), 0) / FULL
        pi[r] = 0
        which = np.digitize(d, bins) - 1
        keep = (which >= 0) & (which < len(expected))
        np.add.at(expected, which[keep], pi[keep])
        np.add.at(variance, which[keep], (pi * (1 - pi))[keep])
    d = np.sqrt(np.sum((xyz[edges.row] - xyz[edges.col]) ** 2, axis=1))
    observed = np.histogram(d, bins)[0]
    statistic = np.sum((observed - expected) ** 2 / variance)
    return float(stats.chi2.sf(statistic, len(expected)))


def test_edges_per_distance_bin_of_a_large_graph():
    rng = np.random.default_rng(9)
    n = 6000 * DEPTH
    xyz = rng.uniform(0, 300 * DEPTH ** (1 / 3), (n, 3))
    bins = np.concatenate([np.linspace(0, 100, 21), [150, 250, 400, 1e9]])
    edges = lt.DD2(n, 0.6, 0.05, xyz, 5, 21, 22, method="skip")
    assert distance_bins_p_value(edges, xyz, 0.6, 0.05, bins) > REJECT


def test_edges_per_type_block_of_a_large_graph():
    rng = np.random.default_rng(10)
    n = 5000 * DEPTH
    mtypes = rng.integers(0, 4, n).astype(np.uint8)
    table = rng.uniform(0, 0.02, (4, 4))
    table[1, 2] = 2**-24
    table[3, 0] = 1e-9
    edges = lt.SBM(n, table, mtypes, 5, 31, 32, method="skip")
    sizes = np.bincount(mtypes, minlength=4)
    pairs = np.outer(sizes, sizes) - np.diag(sizes)
    pi = np.vectorize(count_of)(table) / FULL
    observed = np.zeros((4, 4))
    np.add.at(observed, (mtypes[edges.row], mtypes[edges.col]), 1)
    statistic = np.sum((observed - pairs * pi) ** 2 / (pairs * pi * (1 - pi)))
    assert stats.chi2.sf(statistic, 16) > REJECT


# Power: each check above must reject a sampler that is 3 % off. The sampler's
# counts are kept and the law handed to the check is scaled instead, which
# is the same as sampling 3 % too many or too few edges.


@pytest.mark.parametrize("name", ["ER", "DD2", "DD2_block"])
@pytest.mark.parametrize("bias", [0.97, 1.03])
def test_the_pair_check_rejects_a_three_percent_bias(name, bias):
    sample, probability = CASES[name]
    seeds = 600
    counts = frequencies(sample, N_SMALL, seeds)
    pi = law_of(N_SMALL, probability)
    biased = np.where((pi > 0) & (pi < 1), np.minimum(pi * bias, 1 - 2**-24), pi)
    assert law_p_value(counts, seeds, biased) < REJECT


@pytest.mark.parametrize("bias", [0.97, 1.03])
def test_the_distance_bin_check_rejects_a_three_percent_bias(bias):
    rng = np.random.default_rng(9)
    n = 6000
    xyz = rng.uniform(0, 300, (n, 3))
    bins = np.concatenate([np.linspace(0, 100, 21), [150, 250, 400, 1e9]])
    edges = lt.DD2(n, 0.6, 0.05, xyz, 5, 21, 22, method="skip")
    assert distance_bins_p_value(edges, xyz, 0.6 * bias, 0.05, bins) < REJECT


def test_an_unknown_method_is_refused_and_the_method_is_recorded():
    with pytest.raises(ValueError, match="method must be 'scan' or 'skip'"):
        lt.ER(10, 0.5, 2, 1, 2, method="skips")
    assert lt.ER(10, 0.5, 2, 1, 2).method == "scan"
    edges = lt.SBM(10, [[0.5]], np.zeros(10, dtype=np.uint8), 2, 1, 2, method="skip")
    assert edges.method == "skip" and "method=skip" in repr(edges)


def test_skip_checks_its_inputs_as_the_scan_does():
    with pytest.raises(ValueError, match="xyz has 3 entries, but n is 5"):
        lt.DD2(5, 0.5, 0.1, np.zeros((3, 3)), 2, 1, 2, method="skip")
    with pytest.raises(ValueError, match="pathways"):
        lt.DD2_block(4, [[(0.5, 0.1)]], [0, 1, 0, 1], np.zeros((4, 3)), 2, 1, 2, method="skip")


def test_progress_reaches_the_total_with_skip():
    seen = []
    lt.DD2(
        300,
        0.5,
        0.1,
        np.random.default_rng(1).uniform(0, 20, (300, 3)),
        4,
        1,
        2,
        method="skip",
        callback=lambda done, total: seen.append((done, total)),
    )
    assert seen and seen[-1][0] == seen[-1][1] == 300 * 299


@pytest.mark.parametrize("variant", [False, True], ids=["base", "p1"])
@pytest.mark.parametrize("method", ["scan", "skip"])
@pytest.mark.parametrize("model", ["SBM", "DD2_block_pre", "DD2_block"])
def test_one_node_may_come_without_its_type(model, method, variant):
    # A single node has no pair, so its type may be missing, as the input checks allow; the skip
    # sampler and the variant read it past the end of the empty array and crashed the interpreter.
    table = {"SBM": np.full((2, 2), 0.1), "DD2_block_pre": np.full((2, 2), 0.05)}.get(model, np.full((2, 2, 2), 0.05))
    positions = () if model == "SBM" else (np.zeros((0, 3)),)
    keywords = {"out_propensity": [0.3], "reciprocity": np.ones((2, 2))} if variant else {}
    edges = getattr(lt, model)(1, table, np.zeros(0, np.uint8), *positions, 1, 1, 2, method=method, **keywords)
    assert len(edges) == 0
