"""The five type- and distance-based models against the oracle and their stated equivalences."""

import math
import random

import pytest

import linkgen
import oracle
from linkgen_tools import catalog
from model_cases import MODELS, arguments, kinds, oracle_of

NAN = float("nan")
INF = float("inf")


def edges(result):
    return list(zip(result["row"], result["col"]))


def all_pairs(n):
    return [(r, c) for r in range(n) for c in range(n) if r != c]


# Random inputs that reach every branch: values outside [0, 1], NaN and
# infinities, coincident points, equal, signed-zero and NaN depths.


def random_seed(rng):
    return rng.choice([rng.randrange(2**64 - 1), 2**64 - 2 - rng.randrange(5), rng.randrange(100)])


def random_value(rng, low, high):
    roll = rng.random()
    if roll < 0.05:
        return rng.choice([NAN, INF, -INF, 0.0, -0.0])
    return rng.uniform(low, high)


def random_points(rng, count):
    pool = [tuple(rng.choice([rng.uniform(-5, 5), 0.0]) for _ in range(3)) for _ in range(max(1, count // 2))]
    points = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.2:
            points.append(rng.choice(pool))
        elif roll < 0.23:
            points.append((NAN, 0.0, 1.0))
        else:
            points.append(tuple(rng.uniform(-5, 5) for _ in range(3)))
    return points


def random_depths(rng, count):
    levels = [0.0, -0.0, 1.0, 2.5, INF, NAN]
    return [rng.choice(levels) if rng.random() < 0.5 else rng.uniform(-2, 2) for _ in range(count)]


# Every model that reads node types or positions.
TYPED_OR_DISTANCE_MODELS = [model for model in MODELS if {catalog.TYPES, catalog.POSITIONS} & set(kinds(model))]


def random_call(rng):
    n = rng.randint(0, 24)
    extra = rng.randint(0, 3)
    type_count = rng.randint(1, 4)
    mtypes = [rng.randrange(type_count) for _ in range(n + extra)]
    xyz = random_points(rng, n + extra)
    threads = rng.randint(1, 7)
    seeds = (random_seed(rng), random_seed(rng))
    model = rng.choice(TYPED_OR_DISTANCE_MODELS)
    draw = {
        catalog.PROBABILITY: lambda: random_value(rng, -0.2, 1.2),
        catalog.AMPLITUDE: lambda: random_value(rng, -0.2, 1.5),
        catalog.DECAY_RATE: lambda: random_value(rng, -0.3, 1.0),
        catalog.POSITIONS: lambda: xyz,
        catalog.DEPTHS: lambda: random_depths(rng, n + extra),
        catalog.TYPES: lambda: mtypes,
    }
    params = arguments(model, draw, rows=lambda: type_count, columns=lambda: type_count)
    return model, (n, *params, threads, *seeds), oracle_of(oracle, model)


@pytest.mark.parametrize("batch", range(4))
def test_random_calls_match_the_oracle_edge_for_edge(batch):
    rng = random.Random(1000 + batch)
    for _ in range(400):
        model, args, model_oracle = random_call(rng)
        assert getattr(linkgen, model)(*args) == model_oracle(*args), (model, args)


# Check values with the single share seeded (42, 54).

THREE_POINTS = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 2.0, 0.0]]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: linkgen.SBM(3, [[0.0, 0.6], [0.7, 0.75]], [0, 1, 1], 1, 42, 54), ([0, 1], [2, 2])),
        (lambda: linkgen.DD2(3, 1.0, 0.25, THREE_POINTS, 1, 42, 54), ([0, 0, 1, 1], [1, 2, 0, 2])),
    ],
    ids=["SBM", "DD2"],
)
def test_check_values(call, expected):
    result = call()
    assert (result["row"], result["col"]) == expected


@pytest.mark.parametrize("seeds", [(1, 2), (2**64 - 2, 0), (99, 12345)])
@pytest.mark.parametrize("threads", [1, 2, 5])
def test_typed_edge_cases_hold_for_every_seed_and_thread_count(seeds, threads):
    far = [(0, 0, 0), (5, 1, 2), (9, 9, 9), (-3, 4, 0)]
    assert linkgen.SBM(2, [[0.0, 1.0], [0.0, 0.0]], [0, 1], threads, *seeds) == {"row": [0], "col": [1]}
    assert edges(linkgen.DD2_block_pre(3, [(1, 0), (0, 0)], [0, 1, 0], far[:3], threads, *seeds)) == sorted(
        [(0, 1), (0, 2), (2, 0), (2, 1)], key=lambda e: (e[0] % threads, e)
    )
    block = [[(0, 0), (1, 0)], [(0, 0), (0, 0)]]
    assert sorted(edges(linkgen.DD2_block(4, block, [0, 1, 0, 1], far, threads, *seeds))) == [
        (0, 1),
        (0, 3),
        (2, 1),
        (2, 3),
    ]
    same_place = [(1, 1, 1), (1, 1, 1)]
    assert linkgen.DD3(2, 1, 0.3, 0, 0.7, same_place, [0, 1], threads, *seeds) == {"row": [0], "col": [1]}
    assert linkgen.DD3(2, 1, 0.3, 0, 0.7, same_place, [1, 0], threads, *seeds) == {"row": [1], "col": [0]}


def test_dd3_branches_and_depth_edge_cases():
    point = [(0, 0, 0)] * 3
    assert linkgen.DD3(3, 1, 0, 0, 0, point, [0, 1, 1], 1, 5, 6) == {"row": [0, 0], "col": [1, 2]}
    # A NaN difference takes the equal-depth branch: 0.5 * a1 * a2.
    assert linkgen.DD3(2, 0, 0, 1, 0, point[:2], [NAN, 0], 1, 5, 6) == {"row": [], "col": []}
    assert edges(linkgen.DD3(2, 1, 0, 2, 0, point[:2], [NAN, 0], 1, 5, 6)) == [(0, 1), (1, 0)]
    # +0.0 against -0.0, and two equal infinities, are equal depths.
    assert edges(linkgen.DD3(2, 2, 0, 1, 0, point[:2], [0.0, -0.0], 1, 5, 6)) == [(0, 1), (1, 0)]
    assert edges(linkgen.DD3(2, 2, 0, 1, 0, point[:2], [INF, INF], 1, 5, 6)) == [(0, 1), (1, 0)]
    assert linkgen.DD3(2, 0, 0, 0, 0, point[:2], [0.0, -0.0], 1, 5, 6) == {"row": [], "col": []}


def test_dd3_equal_depths_add_the_rates():
    # p = 0.5 * exp(-3) for both pairs at distance 1: compare with ER at that probability.
    p = math.exp(1.0 * -(1.0 + 2.0)) * (1.0 * 1.0) * 0.5
    for seeds in [(1, 2), (3, 4), (5, 6)]:
        got = linkgen.DD3(2, 1, 1, 1, 2, [(0, 0, 0), (1, 0, 0)], [7, 7], 1, *seeds)
        assert got == linkgen.ER(2, p, 1, *seeds)


N = 30
RNG = random.Random(7)
XYZ = [tuple(RNG.uniform(0, 10) for _ in range(3)) for _ in range(N)]
DISTINCT_DEPTHS = RNG.sample(range(1000), N)


@pytest.mark.parametrize("threads", [1, 3])
def test_models_reduce_to_each_other(threads):
    seeds = (123, 456)
    er = linkgen.ER(N, 0.3, threads, *seeds)
    assert linkgen.SBM(N, [[0.9, 0.9], [0.9, 0.3]], [1] * N, threads, *seeds) == er
    assert linkgen.DD2(N, 0.3, 0.0, XYZ, threads, *seeds) == er
    assert linkgen.DD3(N, 1.0, 0.0, 0.6, 0.0, XYZ, [4.0] * N, threads, *seeds) == er

    dd2 = linkgen.DD2(N, 0.8, 0.2, XYZ, threads, *seeds)
    assert linkgen.DD3(N, 0.8, 0.2, 0.8, 0.2, XYZ, DISTINCT_DEPTHS, threads, *seeds) == dd2
    assert linkgen.DD2_block_pre(N, [(0, 0), (0.8, 0.2)], [1] * N, XYZ, threads, *seeds) == dd2
    assert linkgen.DD2_block(N, [[(0, 0)], [(0, 0), (0.8, 0.2)]], [1] * N, XYZ, threads, *seeds) == dd2

    mtypes = [RNG.randrange(3) for _ in range(N)]
    per_source = [(0.9, 0.1), (0.5, 0.3), (0.2, -0.05)]
    assert linkgen.DD2_block(N, [[row] * 3 for row in per_source], mtypes, XYZ, threads, *seeds) == (
        linkgen.DD2_block_pre(N, per_source, mtypes, XYZ, threads, *seeds)
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda t: linkgen.SBM(7, [[1.0]], [0] * 7, t, 1, 2),
        lambda t: linkgen.DD2(7, 1.0, 0.0, XYZ[:7], t, 1, 2),
        lambda t: linkgen.DD2(7, 1.0, -1.0, XYZ[:7], t, 1, 2),
        lambda t: linkgen.DD3(7, 2.0, 0.0, 1.0, 0.0, XYZ[:7], [1.0] * 7, t, 1, 2),
        lambda t: linkgen.DD2_block_pre(7, [(1, 0)], [0] * 7, XYZ[:7], t, 1, 2),
        lambda t: linkgen.DD2_block(7, [[(1, 0)]], [0] * 7, XYZ[:7], t, 1, 2),
    ],
)
def test_certain_rules_give_every_pair(call):
    assert sorted(edges(call(1))) == all_pairs(7)
    assert sorted(edges(call(3))) == all_pairs(7)


@pytest.mark.parametrize(
    "call",
    [
        lambda: linkgen.SBM(8, [[NAN, -1.0], [0.0, 0.0]], [0, 1] * 4, 2, 1, 2),
        lambda: linkgen.DD2(8, 0.0, 0.1, XYZ[:8], 2, 1, 2),
        lambda: linkgen.DD2(8, NAN, 0.1, XYZ[:8], 2, 1, 2),
        lambda: linkgen.DD2(8, 1.0, 0.1, [(NAN, 0, 0)] * 8, 2, 1, 2),
        lambda: linkgen.DD2_block_pre(8, [(0, 1)], [0] * 8, XYZ[:8], 2, 1, 2),
        lambda: linkgen.DD2_block(8, [[(NAN, 0.0)]], [0] * 8, XYZ[:8], 2, 1, 2),
        lambda: linkgen.DD2(8, 1.0, INF, XYZ[:8], 2, 1, 2),
    ],
)
def test_impossible_rules_give_no_edge(call):
    assert call() == {"row": [], "col": []}


def test_tiny_positive_probability_connects_only_on_a_zero_draw():
    # Any q in (0, 2^-24] accepts exactly the draws k = 0, like ER with q = 2^-24.
    table = [[2.0**-40]]
    for seeds in [(1, 2), (5, 9)]:
        assert linkgen.SBM(300, table, [0] * 300, 4, *seeds) == linkgen.ER(300, 2.0**-24, 4, *seeds)


def test_exponential_overflow_connects_every_pair():
    far = [(0, 0, 0), (1000, 0, 0)]
    assert edges(linkgen.DD2(2, 1.0, -1.0, far, 1, 1, 2)) == [(0, 1), (1, 0)]


@pytest.mark.parametrize(
    "short, full",
    [
        (
            lambda: linkgen.SBM(4, [[0.5, 0.6], [0.7, 0.8]], [0, 1, 1, 0], 2, 8, 9),
            lambda: linkgen.SBM(4, [[0.5, 0.6, 1.0], [0.7, 0.8], [0.0]], [0, 1, 1, 0, 2, 2], 2, 8, 9),
        ),
        (lambda: linkgen.DD2(4, 0.9, 0.3, XYZ[:4], 2, 8, 9), lambda: linkgen.DD2(4, 0.9, 0.3, XYZ, 2, 8, 9)),
        (
            lambda: linkgen.DD3(4, 0.9, 0.3, 0.5, 0.1, XYZ[:4], [1, 2, 3, 4], 2, 8, 9),
            lambda: linkgen.DD3(4, 0.9, 0.3, 0.5, 0.1, XYZ, [1, 2, 3, 4, NAN, 0], 2, 8, 9),
        ),
        (
            lambda: linkgen.DD2_block_pre(4, [(0.9, 0.3)], [0] * 4, XYZ[:4], 2, 8, 9),
            lambda: linkgen.DD2_block_pre(4, [(0.9, 0.3), (1, 1)], [0] * 4 + [1], XYZ, 2, 8, 9),
        ),
        (
            lambda: linkgen.DD2_block(4, [[(0.9, 0.3)]], [0] * 4, XYZ[:4], 2, 8, 9),
            lambda: linkgen.DD2_block(4, [[(0.9, 0.3), (1, 1)], [(1, 1)]], [0] * 4 + [1], XYZ, 2, 8, 9),
        ),
    ],
)
def test_entries_beyond_what_the_first_n_nodes_need_are_ignored(short, full):
    assert short() == full()


@pytest.mark.parametrize(
    "call",
    [
        lambda: linkgen.SBM(1, [], [], 3, 1, 2),
        lambda: linkgen.DD2(0, 1.0, 0.0, [], 2, 1, 2),
        lambda: linkgen.DD3(-4, 1, 1, 1, 1, [], [], 2, 1, 2),
        lambda: linkgen.DD2_block_pre(1, [], [], [], 1, 1, 2),
        lambda: linkgen.DD2_block(1, [], [7], [], 1, 1, 2),
    ],
)
def test_fewer_than_two_nodes_read_nothing(call):
    assert call() == {"row": [], "col": []}


def test_type_255_uses_the_last_entries():
    table = [[0.0] * 256 for _ in range(256)]
    table[255][0] = 1.0
    assert linkgen.SBM(2, table, [255, 0], 1, 1, 2) == {"row": [0], "col": [1]}
    block = [(0.0, 0.0)] * 255 + [(1.0, 0.0)]
    assert linkgen.DD2_block_pre(2, block, [255, 0], [(0, 0, 0)] * 2, 1, 1, 2) == {"row": [0], "col": [1]}
