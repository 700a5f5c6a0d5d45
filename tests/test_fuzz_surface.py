"""Every function called with generated arguments of every kind, well-formed or not.

Each call must either return a well-formed graph or raise one of the
exceptions callers are told about (or the one an argument object raised
itself), and the interpreter must keep working afterwards.

LINKGEN_FUZZ_EXAMPLES sets the number of examples per function (default 150,
60 in a sanitizer run, with a fixed derandomised sequence); setting it draws
fresh examples on every run.
"""

import decimal
import fractions
import gc
import os
import sys
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import linkgen
from linkgen_tools import NodeValueWarning, catalog
from model_cases import MODELS, kinds

SANITIZED = os.environ.get("LINKGEN_SANITIZED") == "1"
EXAMPLES = int(os.environ.get("LINKGEN_FUZZ_EXAMPLES", "60" if SANITIZED else "150"))
FUZZ_SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    derandomize="LINKGEN_FUZZ_EXAMPLES" not in os.environ,
    suppress_health_check=list(HealthCheck),
)

# The largest n a call may sample with: a call that passes every check visits
# n * (n - 1) pairs, so large n only ever comes with a refused thread count.
SMALL_N = 12


class Boom(Exception):
    """Raised by the misbehaving argument objects below."""


DOCUMENTED = (TypeError, ValueError, MemoryError, OverflowError, IndexError, RuntimeError, Boom)


# Numbers. Each strategy yields objects; misbehaving ones raise Boom or break
# the protocol they offer.


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise Boom("__index__")


class NonIntIndex:
    def __index__(self):
        return 1.5


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class RaisingFloat:
    def __float__(self):
        raise Boom("__float__")


class NonFloatFloat:
    def __float__(self):
        return "0.5"


class IntOnly:
    """Numeric through __int__ alone."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class RaisingInt:
    def __int__(self):
        raise Boom("__int__")


BAD_SCALARS = st.sampled_from(
    [
        None,
        "1",
        b"1",
        "0.5",
        1 + 2j,
        [],
        (),
        {},
        object(),
        RaisingIndex(),
        NonIntIndex(),
        RaisingFloat(),
        NonFloatFloat(),
        RaisingInt(),
    ]
)
HUGE_INTS = st.sampled_from(
    [2**31, 2**31 - 1, 2**32, 2**63, 2**64 - 1, 2**64, 2**100, -(2**31), -(2**31) - 1, -(2**63), -(2**64), 10**400]
)


def small_int_like(low, high):
    """Integers in [low, high] as every kind of object that the integer rule may accept."""
    values = st.integers(low, high)
    return st.one_of(
        values,
        values.map(Index),
        values.map(np.int64),
        values.map(np.int32),
        values.map(lambda v: np.uint8(v) if 0 <= v < 256 else v),
        values.map(lambda v: decimal.Decimal(v) + decimal.Decimal("0.25")),
        values.map(lambda v: fractions.Fraction(4 * v + 1, 4)),
        values.map(IntOnly),
        st.sampled_from([True, False]).filter(lambda b: low <= int(b) <= high),
    )


def any_int_like():
    return st.one_of(
        small_int_like(-5, 300),
        HUGE_INTS,
        HUGE_INTS.map(Index),
        HUGE_INTS.map(IntOnly),
        st.floats(allow_nan=True),
        st.floats(-5, 5).map(np.float64),
        BAD_SCALARS,
    )


FLOAT_VALUES = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-2, 2),
    st.sampled_from([0.0, -0.0, 1.0, 0.5, 2.0**-24, 2.0**-40, float("nan"), float("inf"), -float("inf")]),
)


def float_like():
    return st.one_of(
        FLOAT_VALUES,
        FLOAT_VALUES.map(np.float64),
        st.floats(-2, 2, width=32).map(np.float32),
        st.integers(-3, 3),
        st.integers(-3, 3).map(Index),
        st.sampled_from([2**1024, -(2**1024), 10**400]),
        FLOAT_VALUES.map(Float),
        st.integers(-3, 3).map(lambda v: decimal.Decimal(v) / 4),
        st.integers(-3, 3).map(lambda v: fractions.Fraction(v, 3)),
        BAD_SCALARS,
    )


# Sequences: every container kind the sequence rule names, plus objects whose
# __len__, __iter__ or __getitem__ misbehave.


def gen(items):
    yield from items


def failing_gen(items):
    yield from items[: len(items) // 2]
    raise Boom("generator")


class LyingLength:
    """A sequence whose __len__ disagrees with what iteration yields."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return self.items[index]


class RaisingLength:
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, index):
        return self.items[index]


class RaisingIteration:
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        if index >= len(self.items) // 2:
            raise Boom("__getitem__")
        return self.items[index]

    def __iter__(self):
        yield from self.items[: len(self.items) // 2]
        raise Boom("__iter__")


def lying_lengths(count):
    lies = [0, max(0, count - 1), count + 1, count + 1000, -1, 2**63, 2**70]
    if not SANITIZED:
        # A sanitizer's allocator aborts instead of failing an allocation of
        # terabytes, so those lengths are only tried in the plain build.
        lies += [2**40, 2**60]
    return st.sampled_from(lies)


def hashable(items):
    try:
        for item in items:
            hash(item)
    except TypeError:
        return False
    return True


def as_set(items):
    return set(items) if hashable(items) else tuple(items)


def as_frozenset(items):
    return frozenset(items) if hashable(items) else list(items)


def as_keys(items):
    return dict.fromkeys(items).keys() if hashable(items) else gen(items)


def container(items):
    """One of the ways to hand the items over, chosen by the strategy."""
    items = list(items)
    simple = [
        list,
        tuple,
        gen,
        lambda v: {i: x for i, x in enumerate(v)}.values(),
        lambda v: map(lambda x: x, v),
        as_keys,
        as_set,
        as_frozenset,
        lambda v: iter(v),
        lambda v: {i: x for i, x in enumerate(v)},
        lambda v: zip(v),
        failing_gen,
        RaisingLength,
        RaisingIteration,
    ]
    return st.one_of(
        st.sampled_from(simple).map(lambda make: make(items)),
        lying_lengths(len(items)).map(lambda length: LyingLength(items, length)),
    )


def sequence_of(elements, min_size=0, max_size=SMALL_N + 3):
    return st.lists(elements, min_size=min_size, max_size=max_size).flatmap(container)


def points():
    coordinate = float_like()
    entry = st.one_of(
        st.lists(coordinate, min_size=3, max_size=3).flatmap(container),
        st.lists(coordinate, min_size=0, max_size=5).flatmap(container),
        st.lists(st.floats(-5, 5), min_size=3, max_size=3),
        st.sampled_from(["abc", b"abc", None, 3.0]),
    )
    arrays = st.integers(0, SMALL_N + 2).flatmap(
        lambda count: st.sampled_from([(count, 3), (count, 2), (count,)]).map(
            lambda shape: np.linspace(0, 1, int(np.prod(shape))).reshape(shape)
        )
    )
    return st.one_of(sequence_of(entry), arrays, BAD_SCALARS)


def node_types():
    element = st.one_of(small_int_like(0, 3), st.sampled_from([255, 256, -1, 1.0, "a", None]))
    as_bytes = st.lists(st.integers(0, 3), max_size=SMALL_N + 3).flatmap(
        lambda v: st.sampled_from(
            [
                bytes(v),
                bytearray(v),
                np.array(v, dtype=np.uint8),
                np.array(v, dtype=np.int64),
                np.array(v, dtype=np.float64),
                range(len(v)),
            ]
        )
    )
    return st.one_of(sequence_of(element), as_bytes, BAD_SCALARS)


def depth_values():
    return st.one_of(
        sequence_of(float_like()), st.lists(st.floats(-2, 2), max_size=SMALL_N + 3).map(np.array), BAD_SCALARS
    )


def block_params():
    value = float_like()
    return st.one_of(
        st.tuples(value, value),
        st.lists(value, min_size=2, max_size=2),
        st.lists(value, min_size=0, max_size=4).map(tuple),
        st.lists(value, min_size=2, max_size=2).map(gen),
        st.sampled_from([b"\x01\x00", "ab", None, {1.0, 0.5}]),
        st.lists(st.floats(0, 1), min_size=2, max_size=2).map(np.array),
    )


def probability_table():
    return st.one_of(
        sequence_of(sequence_of(float_like(), max_size=5), max_size=5),
        st.integers(0, 4).map(lambda t: np.full((t, t), 0.5)),
        BAD_SCALARS,
    )


def row_block_table():
    return st.one_of(sequence_of(block_params(), max_size=5), BAD_SCALARS)


def pair_block_table():
    return st.one_of(sequence_of(sequence_of(block_params(), max_size=5), max_size=5), BAD_SCALARS)


# n and threads. A call that could pass every check gets a small n; a large n
# (2^31 - 1 among them) only ever comes with a thread count that is refused.

REFUSED_THREADS = st.one_of(st.sampled_from([0, -1, -(2**31), False]), st.integers(-5, 0).map(Index))
UNCONVERTIBLE_THREADS = st.one_of(
    HUGE_INTS.filter(lambda v: v >= 2**31 or v < -(2**31)), BAD_SCALARS, st.floats(allow_nan=True)
)


@st.composite
def size_and_threads(draw, large_n=True):
    if not large_n or draw(st.booleans()):
        n = draw(st.one_of(small_int_like(-3, SMALL_N), st.sampled_from([-(2**31), -1, 0, 1])))
        threads = draw(st.one_of(small_int_like(1, 4), REFUSED_THREADS, UNCONVERTIBLE_THREADS))
    else:
        n = draw(
            st.one_of(
                any_int_like(),
                st.sampled_from([2**31 - 1, 2**31 - 2, 2**30]),
                st.sampled_from([2**31 - 1, 10**6]).map(Index),
            )
        )
        threads = draw(st.one_of(REFUSED_THREADS, UNCONVERTIBLE_THREADS))
    return n, threads


def seed():
    return st.one_of(
        st.integers(0, 2**64 - 1),
        st.sampled_from([2**64 - 1, 2**64 - 2, True]),
        st.sampled_from([-1, 2**64, 1.0, None, "1"]),
        st.integers(0, 9).map(Index),
        st.integers(0, 2**64 - 1).map(np.uint64),
    )


def seeds():
    """Zero, one or two seeds, passed by position or by keyword."""
    return st.one_of(
        st.just(((), {})),
        seed().map(lambda s: ((s,), {})),
        st.tuples(seed(), seed()).map(lambda s: (s, {})),
        st.tuples(seed(), seed()).map(lambda s: ((), {"seed2": s[1], "seed1": s[0]})),
    )


# Calls that pass every check, with the accepted container kinds, so that
# the sampling path and the result building are fuzzed too.

PROBABILITY = st.one_of(st.floats(-0.2, 1.2), FLOAT_VALUES)


def accepted(items):
    items = list(items)
    return st.sampled_from(
        [
            list,
            tuple,
            gen,
            lambda v: {i: x for i, x in enumerate(v)}.values(),
            lambda v: map(lambda x: x, v),
            lambda v: LyingLength(v, len(v)),
        ]
    ).map(lambda make: make(items))


def accepted_sequence(elements, size):
    return st.lists(elements, min_size=size, max_size=size + 2).flatmap(accepted)


def accepted_points(size):
    point = st.tuples(*[st.one_of(st.floats(-5, 5), FLOAT_VALUES)] * 3)
    return st.one_of(
        accepted_sequence(point, size),
        st.lists(st.floats(-5, 5), min_size=3 * size, max_size=3 * size).map(lambda v: np.array(v).reshape(size, 3)),
    )


def accepted_types(size, type_count):
    return st.lists(st.integers(0, type_count - 1), min_size=size, max_size=size + 2).flatmap(
        lambda v: st.sampled_from([v, bytearray(v), np.array(v, dtype=np.uint8), tuple(v), gen(v)])
    )


def accepted_table(entry, type_count):
    return accepted_sequence(accepted_sequence(entry, type_count), type_count)


@st.composite
def valid_call(draw, name):
    n = draw(st.integers(0, SMALL_N))
    threads = draw(st.integers(1, 4))
    type_count = draw(st.integers(1, 4))
    seeds_ = draw(st.tuples(st.integers(0, 2**64 - 1), st.integers(0, 2**64 - 1)))
    accepted_kinds = {
        catalog.PROBABILITY: PROBABILITY,
        catalog.AMPLITUDE: PROBABILITY,
        catalog.DECAY_RATE: st.one_of(st.floats(-1, 2), FLOAT_VALUES),
        catalog.POSITIONS: accepted_points(n),
        catalog.DEPTHS: accepted_sequence(st.one_of(st.integers(0, 3), FLOAT_VALUES), n),
        catalog.TYPES: accepted_types(n, type_count),
    }

    def accepted_value(kind):
        if not kind.is_table:
            return accepted_kinds[kind]
        entries = [accepted_kinds[entry] for entry in kind.entry_kinds]
        cell = entries[0] if len(entries) == 1 else st.tuples(*entries)
        return accepted_table(cell, type_count) if kind.by_type_pair else accepted_sequence(cell, type_count)

    args = (n, *(draw(accepted_value(kind)) for kind in kinds(name)), threads)
    return n, args + seeds_


# Expected outcome.


def effective_n(n):
    """The node count the binding sees, when the object converts to a small one."""
    if isinstance(n, bool):
        return int(n)
    if isinstance(n, (int, np.integer)):
        return int(n)
    if isinstance(n, Index) and isinstance(n.value, int):
        return n.value
    if isinstance(n, IntOnly) and isinstance(n.value, int):
        return n.value
    if isinstance(n, (decimal.Decimal, fractions.Fraction)):
        return int(n)
    return None


def check_outcome(function, n, args, kwargs):
    try:
        result = function(*args, **kwargs)
    except DOCUMENTED:
        pass
    else:
        assert type(result) is dict and list(result) == ["row", "col"]
        rows, cols = result["row"], result["col"]
        assert type(rows) is list and type(cols) is list and len(rows) == len(cols)
        bound = effective_n(n)
        assert bound is not None and bound <= SMALL_N, (n, args)
        assert all(type(v) is int and 0 <= v < bound for v in rows + cols)
        assert all(r != c for r, c in zip(rows, cols))
    interpreter_still_works()


CANARY = {"row": [0, 0, 0, 2, 2, 1, 1, 1, 3, 3], "col": [1, 2, 3, 0, 1, 0, 2, 3, 0, 1]}


def interpreter_still_works():
    assert sys.exc_info() == (None, None, None)
    assert linkgen.ER(4, 0.75, 2, 42, 54) == CANARY


# Values of every kind for each kind of parameter.
WILD_KINDS = {
    **{kind: float_like for kind in catalog.NUMBERS},
    catalog.POSITIONS: points,
    catalog.DEPTHS: depth_values,
    catalog.TYPES: node_types,
    catalog.TYPE_PAIR_TABLE: probability_table,
    catalog.ROW_TYPE_TABLE: row_block_table,
    catalog.TYPE_PAIR_BLOCK_TABLE: pair_block_table,
}


@st.composite
def wild_call(draw, name, large_n=True):
    """Arguments of every kind: (n, positional arguments, keyword arguments)."""
    n, threads = draw(size_and_threads(large_n))
    positional, keywords = draw(seeds())
    middle = tuple(draw(WILD_KINDS[kind]()) for kind in kinds(name))
    return n, (n, *middle, threads, *positional), keywords


@pytest.mark.parametrize("name", MODELS)
def test_every_call_returns_a_graph_or_raises_a_documented_error(name):
    calls = st.one_of(valid_call(name).map(lambda call: (call[0], call[1], {})), wild_call(name))

    @FUZZ_SETTINGS
    @given(calls)
    def run(call):
        n, args, kwargs = call
        check_outcome(getattr(linkgen, name), n, args, kwargs)

    run()


def check_tools_outcome(function, n, args, kwargs):
    # NaN among the nodes' values is taken by the rules, with a warning that
    # names the node; no other warning is part of the documented outcome.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = function(*args, **kwargs, workers=2)
        except DOCUMENTED:
            result = None
    assert all(issubclass(w.category, NodeValueWarning) and "holds NaN" in str(w.message) for w in caught)
    if result is not None:
        bound = effective_n(n)
        assert bound is not None and bound <= SMALL_N, (n, args)
        rows, cols = result.row, result.col
        assert rows.dtype == np.uint32 and cols.dtype == np.uint32 and rows.shape == cols.shape
        assert np.all(rows < bound) and np.all(cols < bound) and np.all(rows != cols)
    interpreter_still_works()


@pytest.mark.parametrize("name", MODELS)
def test_linkgen_tools_returns_a_graph_or_raises_a_documented_error(name):
    tools = pytest.importorskip("linkgen_tools")
    # The same arguments in the same places (threads is the share count);
    # the tools accept any share count up to 2^31 - 1, so n stays small here
    # even where the share count is refused.
    calls = st.one_of(valid_call(name).map(lambda call: (call[0], call[1], {})), wild_call(name, large_n=False))

    # Each call starts its workers and polls them: a third of the examples.
    @settings(FUZZ_SETTINGS, max_examples=max(1, EXAMPLES // 3))
    @given(calls)
    def run(call):
        n, args, kwargs = call
        check_tools_outcome(getattr(tools, name), n, args, kwargs)

    run()


@FUZZ_SETTINGS
@given(
    st.sampled_from(MODELS),
    st.lists(st.one_of(any_int_like(), float_like(), points()), max_size=12),
    st.dictionaries(
        st.sampled_from(["n", "p", "a", "threads", "seed1", "xyz", "bogus"]),
        st.one_of(BAD_SCALARS, st.integers(0, 3)),
        max_size=3,
    ),
)
def test_wrong_arity_and_keywords(name, args, kwargs):
    # Arguments thrown together at random: almost always a TypeError. When
    # they happen to fit, n is the first and threads one of the others, so
    # no integer is left large enough to mean many nodes or threads.
    args = [3 if effective_n(arg) is not None and abs(effective_n(arg)) > 4 else arg for arg in args]
    if "n" in kwargs:
        kwargs["n"] = 3
    if "threads" in kwargs:
        kwargs["threads"] = 1
    n = kwargs.get("n", args[0] if args else None)
    check_outcome(getattr(linkgen, name), n, args, kwargs)


def test_interpreter_is_healthy_after_the_fuzzing():
    gc.collect()
    interpreter_still_works()
    with pytest.raises(TypeError):
        linkgen.ER("x", 0.5, 1)
