"""A plain Python model of the sampler, used by the tests as an independent oracle.

It follows the written rules step by step (stream, seed pairs, share order,
pair scan and each model's probability), with explicit seeds only. Python
floats are IEEE doubles and math.exp/math.sqrt come from the same C library
as the extension's, so every probability matches bit for bit.
"""

import math

MASK64 = (1 << 64) - 1
MULTIPLIER = 0x5851F42D4C957F2D
SEED_AUTO = MASK64
FNV_OFFSET_BASIS = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3


class Pcg32:
    def __init__(self, state_seed, stream_seed):
        self.inc = ((stream_seed << 1) | 1) & MASK64
        self.state = ((state_seed + self.inc) * MULTIPLIER + self.inc) & MASK64

    def next_u32(self):
        old = self.state
        self.state = (old * MULTIPLIER + self.inc) & MASK64
        x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        r = old >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    def next_uniform(self):
        return (self.next_u32() >> 8) * 2.0**-24


def hash_thread_id(thread_id):
    h = FNV_OFFSET_BASIS
    for i in range(4):
        h = ((h ^ ((thread_id >> (8 * i)) & 0xFF)) * FNV_PRIME) & MASK64
    return h


def make_seed_pairs(seed1, seed2, count, thread_id=None):
    """Seed pairs for an explicit seed1; seed2 may be SEED_AUTO given the thread id."""
    assert seed1 != SEED_AUTO
    pairs = []
    for i in range(count):
        state_seed = (seed1 + 2354 * i) & MASK64
        if seed2 == SEED_AUTO:
            stream_seed = (2 * hash_thread_id(thread_id) + 414 + i) & MASK64
        else:
            stream_seed = (seed2 + 5223 * i) & MASK64
        pairs.append((state_seed, stream_seed))
    return pairs


def scan(n, threads, seed1, seed2, probability, thread_id=None):
    """All shares in share order; probability(row, col) gives the pair's double."""
    rows, cols = [], []
    for share, (state_seed, stream_seed) in enumerate(make_seed_pairs(seed1, seed2, threads, thread_id)):
        stream = Pcg32(state_seed, stream_seed)
        for row in range(share, n, threads):
            for col in range(n):
                if col == row:
                    continue
                u = stream.next_uniform()
                if probability(row, col) > u:
                    rows.append(row)
                    cols.append(col)
    return {"row": rows, "col": cols}


def distance(p, q):
    dx = p[0] - q[0]
    dy = p[1] - q[1]
    dz = p[2] - q[2]
    return math.sqrt((dx * dx + dy * dy) + dz * dz)


def decay(a, b, d):
    try:
        e = math.exp(d * (-b))
    except OverflowError:
        e = math.inf
    return e * a


def dd3_probability(r, c, a1, b1, a2, b2, xyz, depths):
    d = distance(xyz[r], xyz[c])
    delta = depths[r] - depths[c]
    if delta < 0:
        return decay(a1, b1, d)
    if delta > 0:
        return decay(a2, b2, d)
    return decay(a1 * a2, b1 + b2, d) * 0.5


# Each model's rule, by its name: given the model's parameters after n, in
# the sampler's order and under its names, probability(row, col).
RULES = {
    "ER": lambda p: lambda r, c: p,
    "SBM": lambda pathways, mtypes: lambda r, c: pathways[mtypes[r]][mtypes[c]],
    "DD2": lambda a, b, xyz: lambda r, c: decay(a, b, distance(xyz[r], xyz[c])),
    "DD3": lambda a1, b1, a2, b2, xyz, depths: lambda r, c: dd3_probability(r, c, a1, b1, a2, b2, xyz, depths),
    "DD2_block_pre": lambda pathways, mtypes, xyz: lambda r, c: decay(*pathways[mtypes[r]], distance(xyz[r], xyz[c])),
    "DD2_block": lambda pathways, mtypes, xyz: (
        lambda r, c: decay(*pathways[mtypes[r]][mtypes[c]], distance(xyz[r], xyz[c]))
    ),
}


def sample(model, n, *arguments, thread_id=None):
    """What linkgen.<model>(n, *arguments) gives: the model's parameters, then threads, seed1, seed2.

    seed2 may be SEED_AUTO given the calling thread's id.
    """
    *parameters, threads, seed1, seed2 = arguments
    return scan(n, threads, seed1, seed2, RULES[model](*parameters), thread_id)
