"""Which Python objects each kind of parameter accepts, and what it becomes."""

import array
import decimal
import fractions

import numpy as np
import pytest

import linkgen

INF = float("inf")
NAN = float("nan")


class FloatSubclass(float):
    pass


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"HasIndex({self.value})"


class HasFloat:
    def __float__(self):
        return 0.25

    def __repr__(self):
        return "HasFloat()"


def generator(values):
    yield from values


def accepts(call):
    """True when every argument converted; a ValueError from the call itself still counts."""
    try:
        call()
    except TypeError as error:
        assert "incompatible function arguments" in str(error)
        return False
    except ValueError:
        return True
    return True


INTEGER_CASES = [
    (5, True),
    (-1, True),
    (True, True),
    (HasIndex(4), True),
    (np.int64(4), True),
    (decimal.Decimal("3.7"), True),
    (fractions.Fraction(7, 2), True),
    (2**31 - 1, True),
    (10.0, False),
    (FloatSubclass(3), False),
    (np.float64(3), False),
    (None, False),
    ("5", False),
    (3 + 0j, False),
    (2**31, False),
    (-(2**31) - 1, False),
    (HasIndex(2**40), False),
]


@pytest.mark.parametrize("value, ok", INTEGER_CASES)
def test_integer_rule_for_n(value, ok):
    # threads = 0 ends an accepted call right after conversion, whatever n is.
    assert accepts(lambda: linkgen.ER(value, 0.0, 0, 1, 2)) == ok


@pytest.mark.parametrize(
    "value, ok",
    [
        (0, True),
        (1, True),
        (True, True),
        (2**64 - 2, True),
        (2**64 - 1, True),
        (-1, False),
        (2**64, False),
        (None, False),
        (1.0, False),
    ],
)
def test_integer_rule_for_seeds(value, ok):
    assert accepts(lambda: linkgen.ER(3, 0.5, 1, value, 2)) == ok
    assert accepts(lambda: linkgen.ER(3, 0.5, 1, 2, value)) == ok


def test_true_seed_is_one_and_decimal_n_is_truncated():
    assert linkgen.ER(12, 0.5, 1, True, 2) == linkgen.ER(12, 0.5, 1, 1, 2)
    assert linkgen.ER(decimal.Decimal("12.9"), 0.5, 1, 1, 2) == linkgen.ER(12, 0.5, 1, 1, 2)


@pytest.mark.parametrize(
    "value, as_double",
    [
        (1, 1.0),
        (True, 1.0),
        (0.5, 0.5),
        (HasFloat(), 0.25),
        (HasIndex(0), 0.0),
        (decimal.Decimal("0.5"), 0.5),
        (fractions.Fraction(1, 4), 0.25),
        (np.float32(0.5), 0.5),
        (FloatSubclass(0.25), 0.25),
        (INF, INF),
        (NAN, NAN),
    ],
)
def test_double_rule_accepts(value, as_double):
    assert linkgen.ER(20, value, 2, 5, 6) == linkgen.ER(20, as_double, 2, 5, 6)


@pytest.mark.parametrize("value", [None, "0.5", 1 + 0j, 2**1024, [0.5]])
def test_double_rule_rejects(value):
    assert not accepts(lambda: linkgen.ER(3, value, 1, 1, 2))


MTYPES_CASES = [
    ([0, 255], True),
    ((0, 1), True),
    (range(2), True),
    (bytearray(b"\x00\x01"), True),
    (array.array("B", [0, 1]), True),
    (np.array([0, 1], dtype=np.uint8), True),
    ({0, 1}, True),
    (frozenset({0, 1}), True),
    (generator([0, 1]), True),
    ({0: "a", 1: "b"}.keys(), True),
    ({"a": 0, "b": 1}.values(), True),
    (map(int, "01"), True),
    ([256], False),
    ([-1], False),
    ([1.0], False),
    (b"\x00\x01", False),
    ("01", False),
    ({0: 0, 1: 1}, False),
    (iter([0, 1]), False),
    (enumerate([0, 1]), False),
    (zip([0], [1]), False),
    (None, False),
    (3, False),
    (np.array([0.0, 1.0]), False),
]


@pytest.mark.parametrize("value, ok", MTYPES_CASES)
def test_sequence_rule_for_mtypes(value, ok):
    table = [[0.5] * 256 for _ in range(256)]
    assert accepts(lambda: linkgen.SBM(2, table, value, 1, 1, 2)) == ok


def test_sets_and_views_convert_in_iteration_order():
    table = [[0.0, 1.0], [0.0, 0.0]]
    expected = linkgen.SBM(2, table, list({1, 0}), 1, 1, 2)
    assert linkgen.SBM(2, table, {1, 0}, 1, 1, 2) == expected
    assert linkgen.SBM(2, table, {"x": 0, "y": 1}.values(), 1, 1, 2) == {"row": [0], "col": [1]}


@pytest.mark.parametrize(
    "value, ok",
    [
        ([1.0, 2.0], True),
        ((1, 2), True),
        (np.array([1.0, 2.0]), True),
        (generator([1.0, 2.0]), True),
        ([1.0, "x"], False),
        (b"\x01\x02", False),
        ([None, 1.0], False),
    ],
)
def test_sequence_rule_for_depths(value, ok):
    xyz = [(0, 0, 0), (1, 1, 1)]
    assert accepts(lambda: linkgen.DD3(2, 1, 0, 1, 0, xyz, value, 1, 1, 2)) == ok


XYZ_CASES = [
    ([[0, 0, 0], [1, 0, 0]], True),
    ([(0.0, 0.0, 0.0), (1.0, 0.0, 0.0)], True),
    (np.zeros((2, 3)), True),
    ({"a": (0, 0, 0), "b": (1, 0, 0)}.values(), True),
    ([generator([0, 0, 0]), (1, 0, 0)], True),
    ([[0, 0], [1, 0, 0]], False),
    ([[0, 0, 0, 0], [1, 0, 0]], False),
    ([[0, 0, "z"], [1, 0, 0]], False),
    (["abc", (1, 0, 0)], False),
    ({"a": (0, 0, 0)}, False),
    (np.zeros((2, 2)), False),
    ([None, (1, 0, 0)], False),
]


@pytest.mark.parametrize("value, ok", XYZ_CASES)
def test_point_rule_for_xyz(value, ok):
    assert accepts(lambda: linkgen.DD2(2, 1.0, 0.1, value, 1, 1, 2)) == ok


BLOCK_PARAMS_CASES = [
    ([(1.0, 0.1)], True),
    ([[1.0, 0.1]], True),
    (np.array([[1.0, 0.1]]), True),
    ([b"\x01\x00"], True),
    ([(1.0,)], False),
    ([(1.0, 0.1, 0.2)], False),
    ([generator([1.0, 0.1])], False),
    ([{1.0, 0.1}], False),
    (["ab"], False),
    ([(1.0, None)], False),
]


@pytest.mark.parametrize("value, ok", BLOCK_PARAMS_CASES)
def test_block_params_rule(value, ok):
    xyz = [(0, 0, 0), (0, 0, 0)]
    assert accepts(lambda: linkgen.DD2_block_pre(2, value, [0, 0], xyz, 1, 1, 2)) == ok
    assert accepts(lambda: linkgen.DD2_block(2, [value], [0, 0], xyz, 1, 1, 2)) == ok


def test_bytes_block_params_are_byte_values():
    xyz = [(0, 0, 0), (3, 4, 0)]
    # b"\x01\x00" is (a, b) = (1.0, 0.0): every pair connects.
    assert linkgen.DD2_block_pre(2, [b"\x01\x00"], [0, 0], xyz, 1, 1, 2) == {"row": [0, 1], "col": [1, 0]}


@pytest.mark.parametrize(
    "table, ok",
    [
        ([[0.1, 0.2], [0.3, 0.4]], True),
        ([[0.1, 0.2], (0.3, 0.4)], True),
        ([[0.5, 0.5], [0.5]], True),
        ([[0.1, "x"], [0.3, 0.4]], False),
        ([0.1, 0.2], False),
        (["ab", "cd"], False),
    ],
)
def test_sbm_table_conversion(table, ok):
    assert accepts(lambda: linkgen.SBM(2, table, [0, 0], 1, 1, 2)) == ok


class Boom(Exception):
    pass


class BadLength:
    def __len__(self):
        raise Boom("length")

    def __getitem__(self, index):
        return 0


class BadIndex:
    def __index__(self):
        raise Boom("index")


def failing_generator():
    yield 0
    raise Boom("generator")


@pytest.mark.parametrize(
    "call",
    [
        lambda: linkgen.SBM(2, [[0.5]], failing_generator(), 1, 1, 2),
        lambda: linkgen.DD3(2, 1, 1, 1, 1, [(0, 0, 0)] * 2, failing_generator(), 1, 1, 2),
        lambda: linkgen.SBM(2, [[0.5]], BadLength(), 1, 1, 2),
    ],
    ids=["generator-mtypes", "generator-depths", "len"],
)
def test_exception_raised_by_an_argument_propagates_unchanged(call):
    with pytest.raises(Boom):
        call()


class BadFloat:
    def __float__(self):
        raise Boom("float")


@pytest.mark.parametrize(
    "call",
    [
        lambda: linkgen.ER(BadIndex(), 0.5, 1, 1, 2),
        lambda: linkgen.ER(3, BadFloat(), 1, 1, 2),
        lambda: linkgen.ER(3, BadIndex(), 1, 1, 2),
        lambda: linkgen.ER(3, 0.5, BadIndex(), 1, 2),
        lambda: linkgen.ER(3, 0.5, 1, 1, seed2=BadIndex()),
        lambda: linkgen.DD3(2, 1, 1, 1, BadFloat(), [(0, 0, 0)] * 2, [0, 0], 1, 1, 2),
    ],
    ids=["n", "p-float", "p-index", "threads", "seed2", "dd3-b2"],
)
def test_exception_raised_by_a_number_argument_propagates_unchanged(call):
    with pytest.raises(Boom):
        call()


class IntSubclass(int):
    pass


class HasInt:
    def __int__(self):
        return 3

    def __repr__(self):
        return "HasInt()"


class IndexReturnsFloat:
    def __index__(self):
        return 1.5

    def __repr__(self):
        return "IndexReturnsFloat()"


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __repr__(self):
        return f"IndexRaises({type(self.error).__name__})"


NUMBERS = [
    0,
    1,
    -1,
    True,
    2**31 - 1,
    2**31,
    -(2**31),
    -(2**31) - 1,
    2**63,
    2**64 - 2,
    2**64,
    10**30,
    2**1024,
    0.0,
    0.5,
    INF,
    NAN,
    IntSubclass(5),
    FloatSubclass(0.5),
    np.int64(4),
    np.int32(-3),
    np.float32(0.5),
    np.bool_(True),
    decimal.Decimal("3.7"),
    decimal.Decimal("NaN"),
    decimal.Decimal("Infinity"),
    decimal.Decimal("-1"),
    fractions.Fraction(7, 2),
    HasIndex(-1),
    HasIndex(2**40),
    HasIndex(2**70),
    HasInt(),
    HasFloat(),
    IndexReturnsFloat(),
    IndexRaises(ValueError()),
    IndexRaises(TypeError()),
    IndexRaises(OverflowError()),
    1 + 0j,
    "5",
    None,
    [1],
]


@pytest.mark.parametrize("value", NUMBERS, ids=repr)
def test_numbers_convert_as_the_tools_module_converts_them(value):
    # linkgen_tools._native takes its numbers by pybind11's own conversion.
    from linkgen_tools import _native

    pairs = [
        (lambda: linkgen.ER(value, 0.0, 0, 1, 2), lambda: _native.ER(value, 0.0, 1, (0, 0), 1, 2, 1, None)),
        (lambda: linkgen.ER(3, value, 0, 1, 2), lambda: _native.ER(3, value, 1, (0, 0), 1, 2, 1, None)),
        (lambda: linkgen.ER(3, 0.5, 0, value, 2), lambda: _native.ER(3, 0.5, 1, (0, 0), value, 2, 1, None)),
    ]
    for ours, theirs in pairs:
        assert accepts(ours) == accepts(theirs)


def test_a_later_generator_is_drained_even_when_an_earlier_argument_fails():
    remaining = generator([0, 0])
    with pytest.raises(TypeError):
        linkgen.SBM("two", [[0.5]], remaining, 1, 1, 2)
    assert list(remaining) == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: linkgen.ER(3, 0.5, 1, None),
        lambda: linkgen.ER(3, 0.5),
        lambda: linkgen.ER(3, 0.5, 1, 1, 2, threads=1),
        lambda: linkgen.ER(3, 0.5, 1, seeds=1),
        lambda: linkgen.DD2(3, 1.0, 0.1, None, 1),
    ],
)
def test_call_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_calls_in_any_order_equal_positional_calls():
    positional = linkgen.ER(10, 0.5, 2, 1, 2)
    assert linkgen.ER(n=10, p=0.5, threads=2, seed1=1, seed2=2) == positional
    assert linkgen.ER(seed2=2, threads=2, seed1=1, p=0.5, n=10) == positional
    xyz = [(i, 0, 0) for i in range(6)]
    assert linkgen.DD3(6, 0.5, 0.1, 0.4, 0.2, xyz, list(range(6)), 2, 3, 4) == linkgen.DD3(
        depths=list(range(6)), xyz=xyz, b2=0.2, a2=0.4, b1=0.1, a1=0.5, n=6, threads=2, seed2=4, seed1=3
    )
