"""stats.simplex_counts against a count from the definition: on every graph of four nodes, on random
graphs and on the demo's graph; the bit rows against the sorted lists; and in stats.summary."""

import itertools

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import _stats_native, demo, stats


def random_graph(n, p, reciprocal, seed):
    rng = np.random.default_rng(seed)
    adjacency = rng.random((n, n)) < p
    np.fill_diagonal(adjacency, False)
    adjacency |= (adjacency & (rng.random((n, n)) < reciprocal)).T
    row, col = np.nonzero(adjacency)
    return row.astype(np.int64), col.astype(np.int64)


def by_definition(row, col, n, max_dim=None):
    """Counts of the sequences (v0, ..., vk) of distinct nodes with vi -> vj for all i < j, up to
    max_dim (None: all), grown one node at a time: the nodes that every node of a sequence points to
    are the ones that extend it."""
    out = [set() for _ in range(n)]
    for a, b in zip(row.tolist(), col.tolist()):
        out[a].add(b)
    counts = [n] + [0] * (max_dim or 0)

    def grow(dim, common):
        if len(counts) <= dim:
            counts.append(0)
        counts[dim] += len(common)
        if max_dim is None or dim < max_dim:
            for node in common:
                following = common & out[node]
                if following:
                    grow(dim + 1, following)

    for v in range(n):
        if out[v] and (max_dim is None or max_dim >= 1):
            grow(1, out[v])
    return counts


def test_every_graph_on_four_nodes_has_its_simplices_counted():
    pairs = [(a, b) for a in range(4) for b in range(4) if a != b]
    # The edge bits each sequence of distinct nodes needs, by its dimension.
    needs = []
    for size in range(1, 5):
        for sequence in itertools.permutations(range(4), size):
            bits = 0
            for i, j in itertools.combinations(range(size), 2):
                bits |= 1 << pairs.index((sequence[i], sequence[j]))
            needs.append((size - 1, bits))
    masks = np.arange(1 << len(pairs))
    expected = np.zeros((len(masks), 4), np.int64)
    for dim, bits in needs:
        expected[:, dim] += (masks & bits) == bits
    for mask in masks.tolist():
        chosen = [pairs[k] for k in range(len(pairs)) if mask >> k & 1]
        row = np.array([a for a, _ in chosen], np.int64)
        col = np.array([b for _, b in chosen], np.int64)
        counts = expected[mask].tolist()
        while len(counts) > 1 and counts[-1] == 0:
            counts.pop()
        assert stats.simplex_counts((row, col), n=4, workers=1) == counts, chosen
        assert stats.simplex_counts((row, col), 3, n=4, workers=2) == expected[mask].tolist(), chosen


GRAPHS = [
    # n, p, share made reciprocal
    (0, 0.0, 0.0),
    (1, 0.0, 0.0),
    (2, 1.0, 0.0),
    (5, 1.0, 1.0),
    (12, 0.7, 0.6),
    (40, 0.3, 0.3),
    (80, 0.15, 1.0),
    (300, 0.05, 0.2),
    (1000, 0.01, 0.0),
]


@pytest.mark.parametrize("n, p, reciprocal", GRAPHS)
def test_random_graphs_match_the_definition(n, p, reciprocal):
    row, col = random_graph(n, p, reciprocal, seed=n)
    assert stats.simplex_counts((row, col), n=n, workers=3) == by_definition(row, col, n)


@pytest.fixture(scope="module")
def demo_graph():
    n = 1000
    arguments = demo.model_calls(n, demo.population(n))["DD2_block"]
    return linkgen_tools.DD2_block(*arguments, demo.SHARES, demo.SEED1, demo.SEED2)


def test_the_demo_graph_matches_the_definition_and_every_search(demo_graph):
    graph = demo_graph
    row, col = graph.row.astype(np.int64), graph.col.astype(np.int64)
    expected = by_definition(row, col, graph.n)
    assert len(expected) >= 5
    assert stats.simplex_counts(graph) == expected
    for workers in (1, 7):
        # A limit of 0 searches every source as sorted lists, 2 some of them.
        for limit in (0, 2, 4096):
            found = _stats_native.simplex_counts(graph.row, graph.col, graph.n, -1, workers, limit)
            assert found == expected, (workers, limit)


def test_bit_rows_and_sorted_lists_agree_on_larger_graphs():
    # Out-degrees past 64 take two words per bit row; a limit of 80 searches some sources each way.
    row, col = random_graph(200, 0.35, 0.4, seed=11)
    assert np.bincount(row).max() > 80 > np.bincount(row).min() > 64
    expected = by_definition(row, col, 200, 3)
    for limit in (0, 80, 4096):
        assert _stats_native.simplex_counts(row, col, 200, 3, 4, limit) == expected, limit


def test_max_dim_cuts_the_count_and_pads_it_with_zeros():
    row, col = random_graph(30, 0.5, 0.5, seed=2)
    full = stats.simplex_counts((row, col), n=30)
    assert stats.simplex_counts((row, col), 2, n=30) == full[:3]
    assert stats.simplex_counts((row, col), len(full) + 2, n=30) == full + [0, 0, 0]
    assert stats.simplex_counts((row, col), 0, n=30) == [30]
    assert stats.simplex_counts(([], []), n=0) == [0]
    assert stats.simplex_counts(([], []), n=7) == [7]
    assert stats.simplex_counts(([], []), 2, n=7) == [7, 0, 0]


def test_complete_graphs_hold_every_ordered_sequence():
    n = 7
    row, col = random_graph(n, 1.0, 1.0, seed=0)
    expected = [n]
    for k in range(2, n + 1):
        expected.append(expected[-1] * (n - k + 1))
    assert stats.simplex_counts((row, col), n=n) == expected


@pytest.mark.parametrize(
    "graph, max_dim, error, message",
    [
        (([0, 1], [1, 1]), None, ValueError, "self-loop.*stats.simple"),
        (([0, 0], [1, 1]), None, ValueError, "more than once.*stats.simple"),
        (([0, 9], [1, 1]), None, ValueError, "outside 0 .. 2"),
        (([0], [1]), -1, ValueError, "max_dim must not be negative"),
        (([0], [1]), 1.5, TypeError, "max_dim must be an integer"),
        (([0], [1]), True, TypeError, "max_dim must be an integer"),
    ],
)
def test_bad_input_is_refused(graph, max_dim, error, message):
    with pytest.raises(error, match=message):
        stats.simplex_counts(graph, max_dim, n=3)


def test_the_summary_holds_the_simplices_up_to_the_dimension_asked(demo_graph):
    # Up to dimension 2 the summary takes them from the triad census.
    row, col = random_graph(120, 0.2, 0.5, seed=4)
    for graph, n in [((row, col), 120), (demo_graph, None)]:
        full = stats.simplex_counts(graph, n=n)
        assert stats.summary(graph, n)["simplex_counts"] == full[:3]
        for dim in (0, 1, 2, 3):
            assert stats.summary(graph, n, simplex_dim=dim)["simplex_counts"] == full[: dim + 1]
        assert stats.summary(graph, n, simplex_dim=None)["simplex_counts"] == full
