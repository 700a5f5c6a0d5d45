"""The sampled graphs follow their models: counts, densities, distance profiles, draws.

Every test uses fixed seeds, so it passes or fails the same way on every run.
Each statistic is checked against a bound whose chance of being crossed by
a correct sampler is at most ALARM: an exact binomial tail where the count is
binomial, Bernstein's inequality (which holds for any sum of independent
bounded terms) where the pairs' probabilities differ. The file makes about
110 checks, so a correct sampler fails it with probability below 1e-6.
"""

import math

import numpy as np
import pytest
from scipy import stats

import linkgen
import oracle

ALARM = 5e-9
SCALE = 2**24


def accepted(q):
    """The exact chance that a pair of probability q connects: ceil(q * 2^24) / 2^24, within [0, 1]."""
    q = np.asarray(q, dtype=float)
    return np.clip(np.ceil(np.nan_to_num(q, nan=0.0) * SCALE) / SCALE, 0.0, 1.0)


def binomial_tail(count, trials, chance):
    """Two-sided exact tail of Binomial(trials, chance) at count."""
    low = stats.binom.cdf(count, trials, chance)
    high = stats.binom.sf(count - 1, trials, chance)
    return min(1.0, 2 * min(low, high))


def assert_binomial(count, trials, chance, what):
    tail = binomial_tail(count, trials, chance)
    assert tail > ALARM, f"{what}: {count} of {trials} at chance {chance} has tail {tail:.2e}"


def bernstein_bound(chances):
    """t such that a sum of independent Bernoulli(chances) leaves mean +- t with chance <= ALARM."""
    variance = float(np.sum(chances * (1 - chances)))
    log_term = math.log(2 / ALARM)
    # Solve t^2 = 2 log_term (variance + t / 3) for t.
    return log_term / 3 + math.sqrt((log_term / 3) ** 2 + 2 * log_term * variance)


def assert_poisson_binomial(count, chances, what):
    mean = float(np.sum(chances))
    bound = bernstein_bound(chances)
    assert abs(count - mean) <= bound, f"{what}: {count} edges, expected {mean:.1f} +- {bound:.1f}"


# ER: the edge count of a graph is Binomial(n(n-1), ceil(p 2^24) / 2^24).


@pytest.mark.parametrize(
    "n, p, threads, graphs",
    [
        (300, 0.3, 3, 40),
        (300, 0.5 + 2.0**-26, 1, 40),  # rounds up to 0.5 + 2^-24
        (1000, 1e-3, 4, 8),
        (4000, 1.01 * 2.0**-24, 2, 2),  # accepted as 2^-23, twice the nominal p
    ],
)
def test_er_edge_counts_follow_the_binomial_law(n, p, threads, graphs):
    chance = float(accepted(p))
    pairs = n * (n - 1)
    counts = np.array([len(linkgen.ER(n, p, threads, 1000 + g, 77)["row"]) for g in range(graphs)])
    assert_binomial(int(counts.sum()), pairs * graphs, chance, f"ER total, p={p}")
    if graphs >= 8 and chance * pairs > 50:
        # The spread between graphs: their counts are independent binomials too.
        dispersion = float(np.sum((counts - pairs * chance) ** 2) / (pairs * chance * (1 - chance)))
        assert stats.chi2.sf(dispersion, graphs) > ALARM / 2
        assert stats.chi2.cdf(dispersion, graphs) > ALARM / 2


# SBM: each block of type pairs is its own binomial.


def test_sbm_block_densities_follow_the_table():
    n = 900
    rng = np.random.default_rng(5)
    mtypes = rng.integers(0, 3, n)
    table = [[0.05, 0.6, 0.0], [1.0, 2.0**-20, 0.33], [0.9, -0.5, 0.12]]
    sizes = np.bincount(mtypes, minlength=3)
    counts = np.zeros((3, 3), dtype=np.int64)
    for seeds in [(1, 2), (3, 4)]:
        result = linkgen.SBM(n, table, mtypes.tolist(), 4, *seeds)
        rows, cols = np.array(result["row"]), np.array(result["col"])
        np.add.at(counts, (mtypes[rows], mtypes[cols]), 1)
    for t in range(3):
        for s in range(3):
            pairs = 2 * (sizes[t] * sizes[s] - (sizes[t] if t == s else 0))
            chance = float(accepted(table[t][s]))
            assert_binomial(int(counts[t, s]), int(pairs), chance, f"block {t}->{s}")


# Distance rules: in each distance bin the edge count is a sum of independent
# pairs with their own exact chances.


def pair_arrays(xyz):
    points = np.asarray(xyz, dtype=float)
    n = len(points)
    rows, cols = np.nonzero(~np.eye(n, dtype=bool))
    delta = points[rows] - points[cols]
    distance = np.sqrt((delta[:, 0] * delta[:, 0] + delta[:, 1] * delta[:, 1]) + delta[:, 2] * delta[:, 2])
    return rows, cols, distance


def decay(a, b, distance):
    with np.errstate(over="ignore", invalid="ignore"):
        return np.exp(distance * (-np.asarray(b))) * np.asarray(a)


def assert_distance_profile(n, rows, cols, distance, chances, results, what, bins=8):
    connected = np.zeros(n * n, dtype=np.int64)
    for result in results:
        np.add.at(connected, np.array(result["row"]) * n + np.array(result["col"]), 1)
    hits = connected[rows * n + cols]
    edges = np.quantile(distance, np.linspace(0, 1, bins + 1))
    which = np.clip(np.searchsorted(edges, distance, side="right") - 1, 0, bins - 1)
    for b in range(bins):
        inside = which == b
        # Each graph adds one Bernoulli per pair of the bin.
        repeated = np.tile(chances[inside], len(results))
        assert_poisson_binomial(int(hits[inside].sum()), repeated, f"{what}, distance bin {b}")


N_SPACE = 700
RNG = np.random.default_rng(17)
XYZ = (RNG.random((N_SPACE, 3)) * 10).tolist()
DEPTHS = RNG.integers(0, 6, N_SPACE).astype(float).tolist()  # many equal depths
MTYPES = RNG.integers(0, 3, N_SPACE).tolist()
ROWS, COLS, DISTANCE = pair_arrays(XYZ)
SEEDS = [(11, 12), (13, 14)]


def test_dd2_connection_probability_decays_by_the_rule():
    a, b = 0.8, 0.35
    results = [linkgen.DD2(N_SPACE, a, b, XYZ, 3, *s) for s in SEEDS]
    assert_distance_profile(N_SPACE, ROWS, COLS, DISTANCE, accepted(decay(a, b, DISTANCE)), results, "DD2")


def test_dd3_connection_probability_follows_the_depth_order():
    a1, b1, a2, b2 = 0.9, 0.5, 0.6, 0.2
    depth = np.asarray(DEPTHS)
    delta = depth[ROWS] - depth[COLS]
    q = np.where(
        delta < 0,
        decay(a1, b1, DISTANCE),
        np.where(delta > 0, decay(a2, b2, DISTANCE), decay(a1 * a2, b1 + b2, DISTANCE) * 0.5),
    )
    results = [linkgen.DD3(N_SPACE, a1, b1, a2, b2, XYZ, DEPTHS, 2, *s) for s in SEEDS]
    chances = accepted(q)
    for branch, mask in [("shallower source", delta < 0), ("deeper source", delta > 0), ("equal depths", delta == 0)]:
        assert_distance_profile(
            N_SPACE, ROWS[mask], COLS[mask], DISTANCE[mask], chances[mask], results, f"DD3 {branch}", bins=4
        )


def test_block_models_take_the_rule_of_their_types():
    types = np.asarray(MTYPES)
    per_source = [(0.9, 0.6), (0.4, 0.1), (1.0, 1.5)]
    a, b = np.array(per_source).T
    q_pre = decay(a[types[ROWS]], b[types[ROWS]], DISTANCE)
    results = [linkgen.DD2_block_pre(N_SPACE, per_source, MTYPES, XYZ, 4, *s) for s in SEEDS]
    assert_distance_profile(N_SPACE, ROWS, COLS, DISTANCE, accepted(q_pre), results, "DD2_block_pre")

    pair_table = [
        [(0.9, 0.6), (0.2, 0.0), (0.7, 0.3)],
        [(0.5, 0.1), (1.0, 2.0), (0.05, -0.1)],
        [(0.0, 0.0), (0.8, 0.25), (0.3, 0.05)],
    ]
    a2, b2 = np.array(pair_table)[..., 0], np.array(pair_table)[..., 1]
    source, target = types[ROWS], types[COLS]
    q_pair = decay(a2[source, target], b2[source, target], DISTANCE)
    results = [linkgen.DD2_block(N_SPACE, pair_table, MTYPES, XYZ, 3, *s) for s in SEEDS]
    for t in range(3):
        mask = source == t
        assert_distance_profile(
            N_SPACE,
            ROWS[mask],
            COLS[mask],
            DISTANCE[mask],
            accepted(q_pair[mask]),
            results,
            f"DD2_block source type {t}",
            bins=4,
        )


# The draws themselves. With 256 nodes of 256 different types, SBM gives every
# ordered pair its own probability; a pair connects exactly when its draw
# k * 2^-24 is below that probability, so 24 rounds of bisection recover each
# pair's 24-bit draw k from the module itself.

DRAW_NODES = 256


def recover_draws(threads, seed1, seed2):
    """Every pair's 24-bit draw, as a DRAW_NODES x DRAW_NODES array (diagonal unused)."""
    low = np.zeros((DRAW_NODES, DRAW_NODES), dtype=np.int64)
    high = np.full((DRAW_NODES, DRAW_NODES), SCALE, dtype=np.int64)
    mtypes = list(range(DRAW_NODES))
    for _ in range(24):
        middle = (low + high) // 2
        result = linkgen.SBM(DRAW_NODES, (middle / SCALE).tolist(), mtypes, threads, seed1, seed2)
        below = np.zeros((DRAW_NODES, DRAW_NODES), dtype=bool)
        below[result["row"], result["col"]] = True
        high = np.where(below, middle, high)
        low = np.where(below, low, middle)
    assert np.all(high - low == 1)
    return low


def share_draws(draws, share, threads):
    """One share's draws in the order its stream made them."""
    rows = range(share, DRAW_NODES, threads)
    return np.concatenate([np.delete(draws[row], row) for row in rows])


@pytest.fixture(scope="module")
def draws_one_share():
    return [share_draws(recover_draws(1, 900 + s, 31 * s + 5), 0, 1) for s in range(8)]


def test_recovered_draws_are_the_stream():
    # The bisection reads the module's draws; they must be the generator's outputs.
    draws = share_draws(recover_draws(1, 42, 54), 0, 1)
    stream = oracle.Pcg32(42, 54)
    assert [stream.next_u32() >> 8 for _ in range(300)] == draws[:300].tolist()


def test_draws_are_uniform_over_24_bits(draws_one_share):
    values = np.concatenate(draws_one_share)  # 8 * 65280 draws
    # Top 12 bits: 4096 cells.
    observed = np.bincount(values >> 12, minlength=4096)
    assert stats.chisquare(observed).pvalue > ALARM
    # Low 12 bits, the ones a float with fewer bits would lose.
    observed = np.bincount(values & 0xFFF, minlength=4096)
    assert stats.chisquare(observed).pvalue > ALARM
    # Every bit on its own.
    for bit in range(24):
        ones = int(np.sum((values >> bit) & 1))
        assert_binomial(ones, len(values), 0.5, f"bit {bit}")


def test_consecutive_draws_are_independent(draws_one_share):
    first = np.concatenate([d[:-1] for d in draws_one_share]) >> 20
    second = np.concatenate([d[1:] for d in draws_one_share]) >> 20
    table = np.zeros((16, 16), dtype=np.int64)
    np.add.at(table, (first, second), 1)
    assert stats.chi2_contingency(table).pvalue > ALARM


@pytest.mark.parametrize("threads", [2, 5])
def test_shares_draw_independent_streams(threads):
    draws = recover_draws(threads, 2024, 7)
    streams = [share_draws(draws, share, threads) for share in range(threads)]
    length = min(len(s) for s in streams)
    for i in range(threads):
        for j in range(i + 1, threads):
            # Draw t of one share against draw t of another: no association.
            table = np.zeros((16, 16), dtype=np.int64)
            np.add.at(table, (streams[i][:length] >> 20, streams[j][:length] >> 20), 1)
            assert stats.chi2_contingency(table).pvalue > ALARM
            correlation = np.corrcoef(streams[i][:length], streams[j][:length])[0, 1]
            # |r| sqrt(N) is about standard normal; 6 leaves a tail near 2e-9.
            assert abs(correlation) * math.sqrt(length) < 6
            assert not np.array_equal(streams[i][:100], streams[j][:100])
