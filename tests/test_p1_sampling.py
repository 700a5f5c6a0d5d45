"""Sampling the p1 variant of every model: the law of each pair's four states, by both methods.

The law checks count, over many seeds, the state of every unordered pair
and the edges of every node, and compare them with the law written from its
definition (tests/p1_law.py) by chi-squares; the power tests show that each
check rejects a sampler whose reciprocity or propensities are 3 % off.
"""

import functools

import numpy as np
import pytest
from scipy import stats

import linkgen_tools as lt
import p1_law

REJECT = 1e-5
N = 120
SEEDS = 300


def positions(rng, n):
    return rng.uniform(0, 60.0, (n, 3))


def small_cases():
    """(model, parameters after n, the variant's keywords) by case name."""
    rng = np.random.default_rng(41)
    xyz = positions(rng, N)
    depths = rng.integers(0, 3, N).astype(float)
    mtypes = rng.integers(0, 3, N).astype(np.uint8)
    sbm = np.array([[0.3, 1.0, 0.05], [0.0, 0.25, 0.5], [2**-24, 0.1, 0.02]])
    pre = [(0.9, 0.05), (0.6, 0.03), (0.4, 0.01)]
    block = [
        [(0.9, 0.05), (0.5, 0.03), (0.1, 0.0)],
        [(0.2, 0.02), (0.5, 0.04), (1.0, 0.0)],
        [(0.3, 0.01), (0.7, 0.02), (0.05, 0.02)],
    ]
    out = rng.uniform(-0.7, 0.7, N)
    into = rng.uniform(-0.7, 0.7, N)
    out[:3] = -np.inf
    into[3:5] = -np.inf
    typed = np.array([[1.2, -0.7, 0.4], [-0.7, 1.0, 0.0], [0.4, 0.0, -np.inf]])
    variant = {"out_propensity": out, "in_propensity": into, "reciprocity": 1.2}
    return {
        "ER": ("ER", (0.15,), variant),
        "ER negative": ("ER", (0.3,), variant | {"reciprocity": -1.5}),
        "SBM": ("SBM", (sbm, mtypes), variant | {"reciprocity": typed}),
        "DD2": ("DD2", (0.8, 0.04, xyz), variant),
        "DD3": ("DD3", (0.9, 0.03, 0.6, 0.05, xyz, depths), variant | {"reciprocity": -0.5}),
        "DD2_block_pre": ("DD2_block_pre", (pre, mtypes, xyz), variant | {"reciprocity": typed}),
        "DD2_block": ("DD2_block", (block, mtypes, xyz), variant),
    }


CASES = small_cases()


def state_counts(sample, n, seeds):
    """counts[pair, state] over the seeds, pairs as np.triu_indices(n, 1) numbers them."""
    lo, hi = np.triu_indices(n, 1)
    index = np.full((n, n), -1)
    index[lo, hi] = np.arange(len(lo))
    counts = np.zeros((len(lo), 4), dtype=np.int64)
    for seed in range(seeds):
        edges = sample(seed)
        adjacency = np.zeros((n, n), dtype=bool)
        adjacency[edges.row, edges.col] = True
        assert len(edges) == adjacency.sum(), "an edge came twice"
        state = adjacency[lo, hi] * 1 + adjacency[hi, lo] * 2
        np.add.at(counts, (np.arange(len(lo)), state), 1)
    return counts


def law_p_value(counts, seeds, lo, hi, law, n, bins=20):
    """Certain states must be exact; the others give a chi-square: per group of pairs of like
    law, the three edge states against their expectation (with their covariance), and per node
    its out- and in-edges."""
    certain = np.max(law, axis=1) == 1
    if np.any(counts[certain] != seeds * law[certain]):
        return 0.0
    free = ~certain
    statistic = 0.0
    dof = 0
    order = np.argsort(law[free, 0], kind="stable")
    for group in np.array_split(np.flatnonzero(free)[order], bins):
        p = law[group, 1:]
        difference = counts[group, 1:].sum(axis=0) - seeds * p.sum(axis=0)
        covariance = seeds * (np.diag(p.sum(axis=0)) - p.T @ p)
        keep = np.diag(covariance) > 0
        if keep.any():
            inner = covariance[np.ix_(keep, keep)]
            statistic += difference[keep] @ np.linalg.pinv(inner, hermitian=True) @ difference[keep]
            dof += int(np.linalg.matrix_rank(inner, hermitian=True))
    forward = law[:, 1] + law[:, 3]
    backward = law[:, 2] + law[:, 3]
    seen_forward = counts[:, 1] + counts[:, 3]
    seen_backward = counts[:, 2] + counts[:, 3]
    for ends in ("out", "in"):
        expected = np.zeros(n)
        variance = np.zeros(n)
        observed = np.zeros(n)
        first, second = (lo, hi) if ends == "out" else (hi, lo)
        for nodes, p, seen in ((first, forward, seen_forward), (second, backward, seen_backward)):
            np.add.at(expected, nodes, seeds * p)
            np.add.at(variance, nodes, seeds * p * (1 - p))
            np.add.at(observed, nodes, seen)
        keep = variance > 0
        statistic += float(np.sum((observed[keep] - expected[keep]) ** 2 / variance[keep]))
        dof += int(keep.sum())
    return float(stats.chi2.sf(statistic, dof))


def sampler(model, parameters, variant, method, shares=3):
    function = getattr(lt, model)

    def sample(seed, **options):
        return function(N, *parameters, shares, seed, 7, method=method, **(variant | options))

    return sample


@pytest.mark.parametrize("method", ["scan", "skip"])
@pytest.mark.parametrize("name", list(CASES))
def test_each_pair_takes_its_four_states_with_the_variants_law(name, method):
    model, parameters, variant = CASES[name]
    counts = state_counts(sampler(model, parameters, variant, method), N, SEEDS)
    lo, hi, law = p1_law.pair_laws(model, parameters, variant, N)
    assert law_p_value(counts, SEEDS, lo, hi, law, N) > REJECT


def scaled(variant, factor, names):
    return variant | {name: np.asarray(variant[name]) * factor for name in names}


@pytest.mark.parametrize("method", ["scan", "skip"])
@pytest.mark.parametrize("names", [("reciprocity",), ("out_propensity", "in_propensity")])
@pytest.mark.parametrize("factor", [0.97, 1.03])
def test_the_law_check_rejects_parameters_three_percent_off(names, factor, method):
    model, parameters, variant = CASES["DD2"]
    counts = state_counts(sampler(model, parameters, variant, method), N, SEEDS)
    lo, hi, law = p1_law.pair_laws(model, parameters, scaled(variant, factor, names), N)
    assert law_p_value(counts, SEEDS, lo, hi, law, N) < REJECT


@pytest.mark.parametrize("method", ["scan", "skip"])
@pytest.mark.parametrize("name", list(CASES))
def test_any_workers_and_share_split_give_the_same_graph(name, method):
    model, parameters, variant = CASES[name]
    sample = sampler(model, parameters, variant, method, shares=5)
    whole = sample(3, workers=1)
    split = [sample(3, workers=4, share_range=(first, last)) for first, last in ((0, 2), (2, 3), (3, 5))]
    assert np.array_equal(whole.row, np.concatenate([part.row for part in split]))
    assert np.array_equal(whole.col, np.concatenate([part.col for part in split]))
    assert np.array_equal(whole.row, sample(3, workers=3).row)


@pytest.mark.parametrize("method", ["scan", "skip"])
@pytest.mark.parametrize("name", ["SBM", "DD3", "DD2_block"])
def test_zero_parameters_give_the_base_models_graph_bit_for_bit(name, method):
    model, parameters, _ = CASES[name]
    function = getattr(lt, model)
    base = function(N, *parameters, 4, 11, 12, method=method)
    zero = function(
        N, *parameters, 4, 11, 12, method=method, out_propensity=np.zeros(N), in_propensity=np.zeros(N), reciprocity=0
    )
    assert np.array_equal(base.row, zero.row) and np.array_equal(base.col, zero.col)
    assert zero.params["reciprocity"] == 0


def test_certain_and_impossible_directions_stay_so():
    """q = 1 both ways: always both edges, whatever the tilts; q = 1 one way: that edge always."""
    mtypes = np.repeat(np.arange(3, dtype=np.uint8), 10)
    table = np.array([[1.0, 1.0, 0.0], [0.3, 0.0, 0.2], [0.0, 0.4, 1.0]])
    out = np.full(30, -np.inf)
    for method in ("scan", "skip"):
        edges = lt.SBM(30, table, mtypes, 3, 5, 6, method=method, out_propensity=out, reciprocity=-np.inf)
        adjacency = np.zeros((30, 30), dtype=bool)
        adjacency[edges.row, edges.col] = True
        expected = (table[mtypes][:, mtypes] == 1) & ~np.eye(30, dtype=bool)
        assert np.array_equal(adjacency, expected)


LARGE_N = 4000
BINS = np.concatenate([np.linspace(0, 60, 13), [90, 1e9]])


@functools.cache
def large_case():
    """A DD2 graph of 4,000 nodes in three propensity classes: its nodes, law and variant."""
    rng = np.random.default_rng(12)
    xyz = rng.uniform(0, 100, (LARGE_N, 3))
    classes = rng.integers(0, 3, LARGE_N)
    variant = {
        "out_propensity": np.array([-0.8, 0.0, 0.9])[classes],
        "in_propensity": np.array([0.6, 0.0, -0.7])[classes],
        "reciprocity": 1.4,
    }
    return xyz, classes, (0.9, 0.06), variant


@functools.cache
def large_table(method):
    xyz, classes, (a, b), variant = large_case()
    edges = lt.DD2(LARGE_N, a, b, xyz, 6, 77, 78, method=method, **variant)
    return distance_state_table(edges, xyz, classes)


def test_large_graph_states_by_distance_bin_and_scan_against_skip():
    """One DD2 graph by each method: pairs by distance bin, propensity classes and state against
    the law, and the two methods' tables against each other."""
    xyz, classes, (a, b), variant = large_case()
    expected = expected_distance_state_table(xyz, classes, a, b, variant)
    for method in ("scan", "skip"):
        assert table_p_value(large_table(method), expected) > REJECT, method
    assert two_sample_p_value(large_table("scan"), large_table("skip")) > REJECT


def distance_state_table(edges, xyz, classes):
    """counts[bin, class of lo, class of hi, state] of the graph's pairs with an edge."""
    n = len(xyz)
    row = edges.row.astype(np.int64)
    col = edges.col.astype(np.int64)
    lo, hi = np.minimum(row, col), np.maximum(row, col)
    bits = np.where(row < col, 1, 2)
    order = np.argsort(lo * n + hi, kind="stable")
    sorted_keys = (lo * n + hi)[order]
    keys, starts = np.unique(sorted_keys, return_index=True)
    states = np.bitwise_or.reduceat(bits[order], starts)
    pair_lo, pair_hi = keys // n, keys % n
    d = np.sqrt(np.sum((xyz[pair_lo] - xyz[pair_hi]) ** 2, axis=1))
    cells = ((np.digitize(d, BINS) - 1) * 3 + classes[pair_lo]) * 3 + classes[pair_hi]
    table = np.bincount(cells * 4 + states, minlength=(len(BINS) - 1) * 36)
    return table.reshape(len(BINS) - 1, 3, 3, 4).astype(np.float64)


def expected_distance_state_table(xyz, classes, a, b, variant):
    n = len(xyz)
    expected = np.zeros((len(BINS) - 1) * 9 * 4)
    out, into, rho = variant["out_propensity"], variant["in_propensity"], variant["reciprocity"]
    for first in range(0, n - 1, 200):
        lo, hi = np.nonzero(np.triu(np.ones((min(200, n - 1 - first), n), dtype=bool), first + 1))
        lo = lo + first
        d = np.sqrt(np.sum((xyz[lo] - xyz[hi]) ** 2, axis=1))
        q = p1_law.quantised(np.exp(d * (-b)) * a)
        law = p1_law.pair_law(q, q, out[lo] + into[hi], out[hi] + into[lo], rho)
        cells = ((np.digitize(d, BINS) - 1) * 3 + classes[lo]) * 3 + classes[hi]
        for state in range(4):
            expected[state::4] += np.bincount(cells, weights=law[:, state], minlength=len(expected) // 4)
    return expected.reshape(len(BINS) - 1, 3, 3, 4)


def table_p_value(observed, expected):
    """Chi-square of the edge states (1, 2, 3) of every cell; each cell's pairs are many and
    the states rare, so counts are close to independent Poisson."""
    o = observed[..., 1:].reshape(-1)
    e = expected[..., 1:].reshape(-1)
    keep = e > 5
    return float(stats.chi2.sf(np.sum((o[keep] - e[keep]) ** 2 / e[keep]), int(keep.sum())))


def two_sample_p_value(first, second):
    a = first[..., 1:].reshape(-1)
    b = second[..., 1:].reshape(-1)
    keep = a + b > 10
    return float(stats.chi2.sf(np.sum((a[keep] - b[keep]) ** 2 / (a[keep] + b[keep])), int(keep.sum())))


@pytest.mark.parametrize("names", [("reciprocity",), ("out_propensity", "in_propensity")])
@pytest.mark.parametrize("factor", [0.97, 1.03])
def test_the_distance_bin_check_rejects_parameters_three_percent_off(names, factor):
    xyz, classes, (a, b), variant = large_case()
    expected = expected_distance_state_table(xyz, classes, a, b, scaled(variant, factor, names))
    assert table_p_value(large_table("skip"), expected) < REJECT


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"out_propensity": np.zeros(5)}, "out_propensity has 5 entries"),
        ({"in_propensity": np.full(N, np.inf)}, r"\[-100, 100\] or -inf"),
        ({"reciprocity": np.nan}, r"\[-100, 100\] or -inf"),
        ({"reciprocity": [[0.0, 1.0], [2.0, 0.0]]}, "no node types"),
    ],
)
def test_bad_variant_inputs_are_refused(keywords, message):
    model, parameters, _ = CASES["DD2"]
    with pytest.raises(ValueError, match=message):
        getattr(lt, model)(N, *parameters, 2, 1, 2, **keywords)


def test_a_typed_reciprocity_must_be_symmetric_and_cover_the_types():
    model, parameters, _ = CASES["SBM"]
    with pytest.raises(ValueError, match="symmetric"):
        lt.SBM(N, *parameters, 2, 1, 2, reciprocity=[[0, 1, 0], [0, 0, 0], [0, 0, 0]])
    with pytest.raises(ValueError, match="reciprocity has 2 types"):
        lt.SBM(N, *parameters, 2, 1, 2, reciprocity=np.zeros((2, 2)))
