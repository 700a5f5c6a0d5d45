"""Random calls of every model, and their comparison with the plain oracle.

A call is drawn from one integer, so any mismatch found in a long run can be
replayed alone: `random_call(random.Random(number))`. Most calls are small
(n up to 12, where the oracle is fast and every corner is reached often);
some are larger, so that scans long enough for wide vector steps and their
tails are compared too.
"""

import math
import random

import oracle
from linkgen_tools import catalog
from model_cases import MODELS, arguments, oracle_of

NAN = math.nan
INF = math.inf
SEED_AUTO = 2**64 - 1


def node_count(rng):
    roll = rng.random()
    if roll < 0.9:
        return rng.randint(-2, 12)
    if roll < 0.99:
        return rng.randint(13, 70)
    return rng.randint(71, 160)


def thread_count(rng, n):
    roll = rng.random()
    if roll < 0.4:
        return 1
    if roll < 0.95:
        return rng.randint(2, 6)
    return rng.randint(max(n, 1), max(n, 1) + 4)


def seed(rng):
    roll = rng.random()
    if roll < 0.6:
        return rng.randrange(2**64 - 1)
    if roll < 0.8:
        return rng.randrange(1000)
    return 2**64 - 2 - rng.randrange(20000)


def probability(rng, low=-0.2, high=1.2):
    """Mostly inside (0, 1), with the values that decide each branch of the rule."""
    roll = rng.random()
    if roll < 0.12:
        return rng.choice(
            [
                NAN,
                INF,
                -INF,
                0.0,
                -0.0,
                1.0,
                0.5,
                2.0**-24,
                2.0**-30,
                1.0 - 2.0**-24,
                1.0 - 2.0**-25,
                2.0**-24 + 2.0**-50,
                1e300,
            ]
        )
    if roll < 0.2:
        # A draw's exact neighbourhood: k * 2^-24 and the doubles just around it.
        k = rng.randrange(1, 2**24)
        return rng.choice([k * 2.0**-24, math.nextafter(k * 2.0**-24, 0.0), math.nextafter(k * 2.0**-24, 1.0)])
    return rng.uniform(low, high)


def rate(rng):
    roll = rng.random()
    if roll < 0.1:
        return rng.choice([NAN, INF, -INF, 0.0, -0.0, -1.0, 1e-300, 700.0])
    return rng.uniform(-0.5, 1.5)


def coordinate(rng):
    roll = rng.random()
    if roll < 0.03:
        return rng.choice([NAN, INF, -INF, 1e200, -0.0])
    if roll < 0.2:
        return float(rng.randint(-3, 3))
    return rng.uniform(-6, 6)


def points(rng, count):
    pool = [tuple(coordinate(rng) for _ in range(3)) for _ in range(max(1, count // 3))]
    return [rng.choice(pool) if rng.random() < 0.25 else tuple(coordinate(rng) for _ in range(3)) for _ in range(count)]


def depths(rng, count):
    levels = [0.0, -0.0, 1.0, 2.5, INF, -INF, NAN]
    return [
        rng.choice(levels) if rng.random() < 0.4 else rng.choice([float(rng.randint(-2, 2)), rng.uniform(-3, 3)])
        for _ in range(count)
    ]


def node_types(rng, count, type_count):
    # Sometimes the largest types, to reach the far ends of a 256-entry table.
    if type_count > 4:
        return [rng.choice([0, 255, rng.randrange(type_count)]) for _ in range(count)]
    return [rng.randrange(type_count) for _ in range(count)]


def table_size(rng):
    return 256 if rng.random() < 0.02 else rng.randint(1, 4)


def random_call(rng):
    """(name, args, oracle function) for one call that passes every check."""
    name = rng.choice(MODELS)
    n = node_count(rng)
    size = max(n, 0)
    extra = rng.choice([0, 0, 0, 1, 3])
    threads = thread_count(rng, n)
    seeds = (seed(rng), seed(rng))
    type_count = table_size(rng)
    mtypes = node_types(rng, size + extra, type_count)
    xyz = points(rng, size + extra)
    # Tables larger than the types need, and ragged, are read only where used.
    outer = type_count + rng.choice([0, 0, 1])
    draw = {
        catalog.PROBABILITY: lambda: probability(rng),
        catalog.AMPLITUDE: lambda: probability(rng, -0.2, 1.5),
        catalog.DECAY_RATE: lambda: rate(rng),
        catalog.POSITIONS: lambda: xyz,
        catalog.DEPTHS: lambda: depths(rng, size + extra),
        catalog.TYPES: lambda: mtypes,
    }
    params = arguments(name, draw, rows=lambda: outer, columns=lambda: type_count + rng.choice([0, 0, 2]))
    return name, (n, *params, threads, *seeds), oracle_of(oracle, name)


def pairs_of(args):
    n = max(args[0], 0)
    return n * (n - 1)


def compare(linkgen, number):
    """Runs call `number`; returns (name, pairs, edges), or raises AssertionError on a mismatch."""
    name, args, model_oracle = random_call(random.Random(number))
    got = getattr(linkgen, name)(*args)
    expected = model_oracle(*args)
    if got != expected:
        raise AssertionError(f"call {number}: {name}{args!r} differs from the oracle")
    return name, pairs_of(args), len(expected["row"])
