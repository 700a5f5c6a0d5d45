"""linkgen_tools.rewire: every node's degrees kept exactly, no self-loop or repeated edge, what `keep`
names kept exactly, the same graph for any workers, and the chain's law uniform over the graphs it can
reach: on tiny graphs whose graphs of the same degrees are all enumerated here, the controls' frequencies
match the uniform law by a chi-square that is shown to reject a 3 % bias."""

import collections
import itertools
import math

import numpy as np
import pytest
from scipy import stats as scipy_stats

import linkgen_tools
from interrupt_support import SANITIZED, interrupt
from linkgen_tools import demo, rewiring, stats


def random_graph(n, p, reciprocal, seed):
    rng = np.random.default_rng(seed)
    adjacency = rng.random((n, n)) < p
    np.fill_diagonal(adjacency, False)
    adjacency |= (adjacency & (rng.random((n, n)) < reciprocal)).T
    row, col = np.nonzero(adjacency)
    order = rng.permutation(len(row))
    return row[order].astype(np.int64), col[order].astype(np.int64)


def edge_set(row, col):
    return set(zip(np.asarray(row).tolist(), np.asarray(col).tolist()))


def edges_of(result):
    return edge_set(result.row, result.col)


@pytest.fixture(scope="module")
def demo_graph():
    """The demo's typed distance graph (DD2_block) on 1500 nodes, with its node data."""
    n = 1500
    nodes = demo.population(n)
    arguments = demo.model_calls(n, nodes)["DD2_block"]
    graph = linkgen_tools.DD2_block(*arguments, demo.SHARES, demo.SEED1, demo.SEED2)
    return graph, nodes


def check_kept(graph, result, n, keep, xyz=None, mtypes=None, bins=None):
    row, col = np.asarray(graph[0]), np.asarray(graph[1])
    # Degrees, sources and simplicity.
    assert np.array_equal(result.row, row)
    assert np.array_equal(np.bincount(result.col, minlength=n), np.bincount(col, minlength=n))
    assert not np.any(result.row == result.col)
    after = edge_set(result.row, result.col)
    assert len(after) == len(row)
    before = edge_set(row, col)
    assert result.changed == pytest.approx(len(before - after) / len(row), abs=1e-15)
    if "distance" in keep:
        profile = stats.distance_profile
        assert np.array_equal(profile(result, xyz, bins).connected, profile((row, col), xyz, bins, n=n).connected)
    if "types" in keep:
        assert np.array_equal(
            stats.block_density(result, mtypes).edges, stats.block_density((row, col), mtypes, n=n).edges
        )
    if "reciprocity" in keep:
        assert stats.reciprocal_pairs(result) == stats.reciprocal_pairs((row, col), n)


KEEPS = [None, "distance", "types", "reciprocity", ("distance", "types"), ("distance", "types", "reciprocity")]


@pytest.mark.parametrize("keep", KEEPS, ids=str)
@pytest.mark.parametrize("n, p, reciprocal", [(60, 0.3, 0.5), (400, 0.03, 0.2), (2000, 0.004, 0.0)])
def test_random_graphs_keep_degrees_simplicity_and_what_is_asked(keep, n, p, reciprocal):
    graph = random_graph(n, p, reciprocal, seed=n)
    rng = np.random.default_rng(n + 1)
    xyz = rng.uniform(0, 100, (n, 3))
    mtypes = rng.choice(["a", "b", "c"], n)
    kept = rewiring._keep(keep)
    bins = 8 if "distance" in kept else None
    result = linkgen_tools.rewire(graph, 20 * len(graph[0]), 3, 4, keep, xyz, mtypes, n=n, bins=bins)
    check_kept(graph, result, n, kept, xyz, mtypes, 8)
    assert result.swaps == 20 * len(graph[0])
    assert 0 < result.accepted <= result.swaps
    assert result.changed > 0


@pytest.mark.parametrize("keep", KEEPS, ids=str)
def test_the_demo_graph_keeps_degrees_simplicity_and_what_is_asked(demo_graph, keep):
    graph, nodes = demo_graph
    result = linkgen_tools.rewire(
        graph, 20 * len(graph), seed1=5, seed2=6, keep=keep, xyz=nodes["xyz"], mtypes=nodes["mtypes"]
    )
    check_kept((graph.row, graph.col), result, graph.n, rewiring._keep(keep), nodes["xyz"], nodes["mtypes"], 20)
    # The local pairs make distance-keeping swaps common in a graph whose edges are mostly short.
    assert result.accepted > 0.1 * result.swaps
    assert result.changed > 0.5


def test_the_graph_depends_on_the_seeds_and_the_edge_set_alone(demo_graph):
    graph, nodes = demo_graph
    row, col = graph.row.astype(np.int64), graph.col.astype(np.int64)
    order = np.random.default_rng(1).permutation(len(row))
    results = [
        linkgen_tools.rewire(form, 30_000, 8, 9, keep="distance", xyz=nodes["xyz"], workers=workers, n=graph.n)
        for form, workers in [((row, col), 1), ((row[order], col[order]), 4), ((row, col), 15)]
    ]
    reference = edge_set(results[0].row, results[0].col)
    for result in results[1:]:
        assert edge_set(result.row, result.col) == reference
        assert (result.accepted, result.changed) == (results[0].accepted, results[0].changed)
    other = linkgen_tools.rewire((row, col), 30_000, 8, 10, keep="distance", xyz=nodes["xyz"], n=graph.n)
    assert edge_set(other.row, other.col) != reference


def test_seeds_left_out_are_drawn_recorded_and_draw_the_same_graph_again():
    graph = random_graph(200, 0.05, 0.1, seed=3)
    null = rewiring.rewire_null(graph, n=200, swaps=5000)
    first = null.draw()
    again = null.draw(first.seed1, first.seed2)
    assert 0 <= first.seed1 < 2**64 - 1 and 0 <= first.seed2 < 2**64 - 1
    assert np.array_equal(first.col, again.col)
    assert not np.array_equal(null.draw(seed2=first.seed2).col, first.col)


def test_nearby_seeds_give_unrelated_chains():
    # A series of controls takes seed2 = 0, 1, 2, ...: their graphs share no more than independent ones.
    graph = random_graph(300, 0.05, 0.0, seed=4)
    null = rewiring.rewire_null(graph, n=300, swaps=2 * len(graph[0]))
    drawn = [edges_of(null.draw(11, k)) for k in range(4)]
    far = edges_of(null.draw(11, 2**63 + 5))
    shared = [len(drawn[0] & other) for other in drawn[1:]]
    assert max(shared) < 1.2 * len(drawn[0] & far)


@pytest.mark.parametrize(
    "keep, multiple",
    [(None, rewiring.DEFAULT_SWAPS_PER_EDGE), ("types", rewiring.DEFAULT_SWAPS_PER_EDGE_KEPT)],
)
def test_the_default_swaps_are_a_multiple_of_the_edges_set_by_what_is_kept(keep, multiple):
    graph = random_graph(100, 0.05, 0.1, seed=6)
    result = linkgen_tools.rewire(graph, seed1=1, seed2=2, keep=keep, mtypes=np.arange(100) % 3, n=100)
    assert result.swaps == multiple * len(graph[0])


def test_positions_too_far_apart_for_their_distances_to_be_finite_are_refused_in_plain_words():
    # The extent, and every distance across it, overflows to infinity: as the statistics do, the
    # rewiring refuses positions whose distances it could not tell apart.
    graph = random_graph(40, 0.2, 0.2, seed=7)
    xyz = np.zeros((40, 3))
    xyz[::2, 0] = -1e308
    xyz[1::2, 0] = 1e308
    with pytest.raises(ValueError, match="overflow double precision"):
        linkgen_tools.rewire(graph, 5000, 1, 2, keep="distance", xyz=xyz, bins=[0.0, 1.0], n=40)


def test_zero_swaps_give_the_input_back_and_tiny_graphs_are_fine():
    graph = random_graph(50, 0.1, 0.2, seed=5)
    result = linkgen_tools.rewire(graph, 0, 1, 2, n=50)
    assert edge_set(result.row, result.col) == edge_set(*graph) and result.changed == 0
    for row, col, n in [([], [], 0), ([], [], 5), ([0], [1], 2), ([0, 1], [1, 0], 2)]:
        result = linkgen_tools.rewire((row, col), 100, 1, 2, n=n)
        assert edge_set(result.row, result.col) == edge_set(row, col)
        assert result.accepted == 0 and result.swaps == 100


@pytest.mark.parametrize(
    "graph, n, arguments, error, message",
    [
        (([0, 1], [1, 1]), 3, {}, ValueError, "edge 1 is a self-loop on node 1.*stats.simple"),
        (([0, 2, 0], [1, 1, 1]), 3, {}, ValueError, "the edge 0 -> 1 appears more than once.*stats.simple"),
        (([0, 5], [1, 1]), 3, {}, ValueError, "edge 1 runs from node 5 to node 1, outside 0 .. 2"),
        (([0, -1], [1, 1]), 3, {}, ValueError, "outside 0 .. 2"),
        (([0], [1]), 3, {"keep": "lengths"}, ValueError, "keep must be among"),
        (([0], [1]), 3, {"keep": "distance"}, ValueError, "needs the nodes' positions"),
        (([0], [1]), 3, {"keep": "types"}, ValueError, "needs the nodes' types"),
        (([0], [1]), 3, {"bins": 4}, ValueError, "bins= sets the distance bins"),
        (([0], [1]), 3, {"keep": "distance", "xyz": np.zeros((2, 3))}, ValueError, "xyz has 2 positions"),
        (([0], [1]), 3, {"keep": "distance", "xyz": np.zeros((3, 3)), "bins": [1.0, 0.5]}, ValueError, "bins must"),
        (([0], [1]), 3, {"keep": "types", "mtypes": [0, 1]}, ValueError, "one type per node"),
        (([0], [1]), 3, {"swaps": -1}, ValueError, "swaps must lie between"),
        (([0], [1]), 3, {"swaps": 2.5}, TypeError, "swaps must be an integer"),
        (([0], [1]), 3, {"swaps": True}, TypeError, "swaps must be an integer"),
        (([0], [1]), 3, {"seed1": 2**64 - 1}, ValueError, "reserves"),
        (([0], [1]), 3, {"workers": 0}, ValueError, "workers must be between"),
        (([0], [1]), None, {}, ValueError, "n is needed"),
    ],
)
def test_bad_input_is_refused_with_a_clear_message(graph, n, arguments, error, message):
    with pytest.raises(error, match=message):
        linkgen_tools.rewire(graph, n=n, **arguments)


def test_every_graph_form_of_the_statistics_is_taken():
    edges = linkgen_tools.ER(120, 0.05, 4, 3, 4)
    expected = edges_of(linkgen_tools.rewire(edges, 2000, 1, 2))
    for form, n in [((edges.row, edges.col), 120), (edges.to_dict(), 120), (edges.to_scipy(), None)]:
        result = linkgen_tools.rewire(form, 2000, 1, 2, n=n)
        assert edges_of(result) == expected
        assert result.n == 120


# Uniformity. The graphs of a degree sequence on five nodes are enumerated here
# from their definition, and grouped by what each keep= keeps; each control is
# a chain of its own from one graph of the largest group.

OUT, IN = (1, 1, 2, 2, 3), (1, 2, 3, 2, 1)
XYZ = np.array([[0, 0, 0], [1, 0, 0], [2.5, 0, 0], [4, 0, 0], [6, 0, 0]], float)
BINS = [0.0, 3.0, 7.0]
MTYPES = np.array([0, 0, 1, 1, 1])
REJECT = 1e-4
BIAS = 0.03


def realizations(out, into):
    """Every simple digraph with out-degrees `out` and in-degrees `into`, as a frozenset of edges."""
    n = len(out)
    found = []
    targets = [itertools.combinations([u for u in range(n) if u != v], out[v]) for v in range(n)]
    for pick in itertools.product(*targets):
        if collections.Counter(u for chosen in pick for u in chosen) == collections.Counter(
            {v: d for v, d in enumerate(into) if d}
        ):
            found.append(frozenset((v, u) for v, chosen in enumerate(pick) for u in chosen))
    return found


def signature(graph, keep):
    """What the chain keeps of a graph besides its degrees."""
    parts = []
    if "distance" in keep:
        lengths = [math.dist(XYZ[a], XYZ[b]) for a, b in graph]
        parts.append(tuple(np.histogram(lengths, BINS)[0]))
    if "types" in keep:
        parts.append(tuple(sorted(collections.Counter((MTYPES[a], MTYPES[b]) for a, b in graph).items())))
    if "reciprocity" in keep:
        parts.append(sum((b, a) in graph for a, b in graph))
    return tuple(parts)


def samples_for_power(states):
    """The fewest controls (a multiple of 10,000) with which the chi-square at REJECT finds a bias of
    BIAS on half the states (up on one half, down on the other) in 99 of 100 runs."""
    critical = scipy_stats.chi2.isf(REJECT, states - 1)
    count = 10_000
    while scipy_stats.ncx2.sf(critical, states - 1, count * BIAS**2) < 0.99:
        count += 10_000
    return count


def uniformity_p_value(frequencies):
    frequencies = np.asarray(frequencies, float)
    expected = frequencies.sum() / len(frequencies)
    return scipy_stats.chi2.sf(np.sum((frequencies - expected) ** 2 / expected), len(frequencies) - 1)


def tilted(states):
    """The uniform law with BIAS more on the first half of the states and BIAS less on the others."""
    law = np.where(np.arange(states) < states // 2, 1 + BIAS, 1 - BIAS)
    return law / law.sum()


# Degrees, what is kept, and the steps of each control: enough for about 50
# accepted moves or more (fewer than that leaves the last case's law visibly
# tilted towards the start; the reciprocity case, whose moves are refused
# most often, mixes slowest).
UNIFORMITY_CASES = {
    "degrees": (OUT, IN, None, 500),
    "reciprocity": (OUT, IN, "reciprocity", 1200),
    "distance": (OUT, IN, "distance", 800),
    "types": (OUT, IN, "types", 500),
    # Two graphs that no double-edge swap joins: only the triangle reversals reach the other.
    "triangle": ((1, 1, 1), (1, 1, 1), None, 200),
    "triangle in four nodes": ((2, 2, 2, 3), (2, 2, 2, 3), None, 600),
}


def uniformity_case(name):
    out, into, keep, _ = UNIFORMITY_CASES[name]
    keep = rewiring._keep(keep)
    groups = collections.defaultdict(list)
    for graph in realizations(out, into):
        groups[signature(graph, keep)].append(graph)
    states = sorted(max(groups.values(), key=len), key=sorted)
    return len(out), keep, states


@pytest.mark.parametrize("name", UNIFORMITY_CASES)
def test_controls_are_uniform_over_the_graphs_that_keep_what_is_asked(name):
    n, keep, states = uniformity_case(name)
    assert len(states) >= 2
    start = sorted(states[0])
    null = rewiring.rewire_null(
        ([a for a, _ in start], [b for _, b in start]),
        n=n,
        keep=keep,
        xyz=XYZ if "distance" in keep else None,
        bins=BINS if "distance" in keep else None,
        mtypes=MTYPES if "types" in keep else None,
        swaps=UNIFORMITY_CASES[name][3],
    )
    index = {graph: k for k, graph in enumerate(states)}
    frequencies = np.zeros(len(states), np.int64)
    for k in range(samples_for_power(len(states))):
        control = null.draw(2024, k, 1)
        frequencies[index[frozenset(zip(control.row.tolist(), control.col.tolist()))]] += 1
    assert frequencies.min() > 0
    assert uniformity_p_value(frequencies) > REJECT, frequencies


@pytest.mark.parametrize("name", UNIFORMITY_CASES)
def test_the_uniformity_check_rejects_a_three_percent_bias(name):
    _, _, states = uniformity_case(name)
    count = samples_for_power(len(states))
    rng = np.random.default_rng(len(states))
    assert uniformity_p_value(rng.multinomial(count, tilted(len(states)))) < REJECT
    assert uniformity_p_value(rng.multinomial(count, np.full(len(states), 1 / len(states)))) > REJECT


# A graph to rewire for hours, and the complete graph on 60 nodes, both warmed up.
INTERRUPTED_SETUP = """
import numpy as np
import linkgen_tools as lt
from linkgen_tools import stats
rng = np.random.default_rng(1)
n = 20_000
row, col = stats.simple((rng.integers(0, n, 200_000), rng.integers(0, n, 200_000)), n)
complete = np.nonzero(~np.eye(60, dtype=bool))
lt.rewire((row, col), 1000, 1, 2, n=n)
stats.simplex_counts(complete, 2, n=60)
"""


@pytest.mark.parametrize(
    "call",
    [
        # Hours of swaps; and simplices of a complete graph, past 10^80 of them.
        "lt.rewire((row, col), 10**12, 1, 2, n=n, keep='reciprocity')",
        "stats.simplex_counts(complete, n=60, workers=4)",
    ],
    ids=["rewire", "simplex_counts"],
)
def test_ctrl_c_stops_a_long_chain_or_count_soon_and_joins_its_threads(call):
    line, latency = interrupt(INTERRUPTED_SETUP, call)
    assert line[:2] == ["interrupted", "0"], line
    if not SANITIZED:
        assert latency < 0.5
