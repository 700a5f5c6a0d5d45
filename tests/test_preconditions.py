"""Calls whose sequences do not cover what the pairs need are refused before sampling."""

import pytest

import linkgen

P3 = (0.0, 0.0, 0.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: linkgen.SBM(5, [[0.5]], [0, 0, 0], 1), "mtypes has 3 entries, but n is 5"),
        (lambda: linkgen.DD2(4, 1.0, 0.1, [P3] * 3, 2), "xyz has 3 entries, but n is 4"),
        (lambda: linkgen.DD3(3, 1, 1, 1, 1, [P3] * 3, [0.0], 1), "depths has 1 entries, but n is 3"),
        (lambda: linkgen.DD3(3, 1, 1, 1, 1, [], [0.0] * 3, 1), "xyz has 0 entries, but n is 3"),
        (lambda: linkgen.DD2_block_pre(3, [(1, 0)], [0, 0], [P3] * 3, 1), "mtypes has 2 entries, but n is 3"),
        (lambda: linkgen.DD2_block_pre(3, [(1, 0)], [0, 0, 0], [P3] * 2, 1), "xyz has 2 entries, but n is 3"),
        (lambda: linkgen.DD2_block(2, [[(1, 0)]], [0], [P3] * 2, 1), "mtypes has 1 entries, but n is 2"),
        (lambda: linkgen.SBM(3, [[0.5, 0.5]], [0, 1, 0], 1), "pathways has 1 entries, but node 1 has type 1"),
        (
            lambda: linkgen.DD2_block_pre(2, [(1, 0)] * 3, [0, 7], [P3] * 2, 1),
            "pathways has 3 entries, but node 1 has type 7",
        ),
        (
            lambda: linkgen.SBM(3, [[0.5], [0.5, 0.5]], [0, 1, 0], 1),
            "pathways[0] has 1 entries, but node 0 of type 0 needs entry 1 for node 1 of type 1",
        ),
        (
            lambda: linkgen.SBM(2, [[]], [0, 0], 1),
            "pathways[0] has 0 entries, but node 0 of type 0 needs entry 0 for node 1 of type 0",
        ),
        (
            lambda: linkgen.DD2_block(3, [[(1, 0), (1, 0)], [(1, 0)]], [0, 1, 1], [P3] * 3, 1),
            "pathways[1] has 1 entries, but node 1 of type 1 needs entry 1 for node 2 of type 1",
        ),
        (
            lambda: linkgen.DD2_block(2, [[(1, 0)] * 256] * 255, [254, 255], [P3] * 2, 1),
            "pathways has 255 entries, but node 1 has type 255",
        ),
    ],
)
def test_uncovered_calls_raise_value_error_naming_what_is_missing(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "call",
    [
        # Ragged tables that still give every pair its entry.
        lambda: linkgen.SBM(2, [[0.1, 0.2], [0.3]], [0, 1], 1),
        lambda: linkgen.SBM(3, [[0.1, 0.2], [0.3]], [1, 0, 0], 2),
        # A single node of the largest type never needs the entry for its own type.
        lambda: linkgen.SBM(3, [[0.5, 0.5, 0.5], [], [0.5, 0.5]], [0, 2, 0], 1),
        lambda: linkgen.DD2_block(3, [[(1, 0)] * 3, [], [(1, 0)] * 2], [0, 2, 0], [P3] * 3, 1),
        # Types not carried by any of the first n nodes need no row.
        lambda: linkgen.DD2_block_pre(2, [(1, 0)], [0, 0, 200], [P3] * 2, 1),
        lambda: linkgen.SBM(2, [[0.5]], [0, 0, 9], 1),
        # Nothing is read with fewer than two nodes.
        lambda: linkgen.DD2_block(1, [], [], [], 1),
        lambda: linkgen.SBM(-3, [], [], 1),
    ],
)
def test_calls_that_cover_every_pair_are_accepted(call):
    result = call()
    assert set(result) == {"row", "col"}


def test_type_255_needs_index_255():
    row_255 = [[0.5] * 256 for _ in range(256)]
    assert linkgen.SBM(2, row_255, [255, 255], 1, 1, 2)["row"] is not None
    with pytest.raises(ValueError, match=r"^pathways\[255\] has 255 entries"):
        linkgen.SBM(2, row_255[:255] + [[0.5] * 255], [255, 255], 1, 1, 2)


def test_validation_is_linear_in_n():
    # A large n with a short node sequence fails at once instead of scanning.
    with pytest.raises(ValueError, match="mtypes has 2 entries, but n is 2147483647"):
        linkgen.SBM(2**31 - 1, [[0.5]], [0, 0], 4)
    with pytest.raises(ValueError, match="xyz has 0 entries, but n is 2147483647"):
        linkgen.DD2(2**31 - 1, 1.0, 0.0, [], 4)
