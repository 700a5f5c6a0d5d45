"""linkgen_tools.stats against networkx and brute force."""

import itertools
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import fit, stats

nx = pytest.importorskip("networkx")
sparse = pytest.importorskip("scipy.sparse")


def random_graph(n, p, reciprocal, seed):
    """Edges of a random simple digraph: each ordered pair with probability p, then a share of the edges
    made mutual."""
    rng = np.random.default_rng(seed)
    if n < 2:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)
    adjacency = rng.random((n, n)) < p
    np.fill_diagonal(adjacency, False)
    mutual = adjacency & (rng.random((n, n)) < reciprocal)
    adjacency |= mutual.T
    row, col = np.nonzero(adjacency)
    order = rng.permutation(len(row))
    return row[order].astype(np.int64), col[order].astype(np.int64)


def to_networkx(row, col, n):
    graph = nx.DiGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(zip(row.tolist(), col.tolist()))
    return graph


def test_every_graph_on_four_nodes_has_networkx_triads_and_clustering():
    pairs = [(a, b) for a in range(4) for b in range(4) if a != b]
    for mask in range(1 << len(pairs)):
        chosen = [pairs[k] for k in range(len(pairs)) if mask >> k & 1]
        row = np.array([a for a, _ in chosen], np.int64)
        col = np.array([b for _, b in chosen], np.int64)
        graph = to_networkx(row, col, 4)
        assert stats.triad_census((row, col), 4, workers=1) == nx.triadic_census(graph), chosen
        assert stats.clustering((row, col), 4, workers=1) == pytest.approx(
            nx.average_clustering(graph), rel=1e-14, abs=0
        ), chosen


GRAPHS = [
    # n, p, share made reciprocal
    (0, 0.0, 0.0),
    (1, 0.0, 0.0),
    (2, 1.0, 0.0),
    (2, 0.5, 1.0),
    (3, 1.0, 0.0),
    (12, 0.9, 0.5),
    (40, 0.5, 0.2),
    (60, 0.3, 1.0),
    (300, 0.02, 0.3),
    (800, 0.01, 0.05),
]


@pytest.mark.parametrize("n, p, reciprocal", GRAPHS)
def test_random_graphs_agree_with_networkx(n, p, reciprocal):
    row, col = random_graph(n, p, reciprocal, seed=n)
    graph = to_networkx(row, col, n)
    assert stats.triad_census((row, col), n, workers=3) == nx.triadic_census(graph)
    if n:
        assert stats.clustering((row, col), n, workers=3) == pytest.approx(
            nx.average_clustering(graph), rel=1e-13, abs=1e-15
        )
    out_degree, in_degree = stats.degrees((row, col), n)
    assert out_degree.tolist() == [graph.out_degree(v) for v in range(n)]
    assert in_degree.tolist() == [graph.in_degree(v) for v in range(n)]
    reciprocal_edges = sum(1 for u, v in graph.edges if graph.has_edge(v, u))
    assert stats.reciprocal_pairs((row, col)) * 2 == reciprocal_edges
    census = stats.triad_census((row, col), n)
    assert sum(census.values()) == math.comb(n, 3)
    assert stats.motifs((row, col), n) == {k: census[k] for k in stats.MOTIF_NAMES}


def test_clustered_graph_from_a_distance_model_agrees_with_networkx():
    # Distance-dependent graphs are full of triangles of every kind.
    rng = np.random.default_rng(5)
    xyz = rng.random((250, 3)) * 100
    edges = linkgen_tools.DD2(250, 0.9, 0.03, xyz, 8, 1, 2)
    graph = edges.to_networkx()
    census = stats.triad_census(edges)
    assert census == nx.triadic_census(graph)
    assert min(census.values()) > 200
    assert stats.clustering(edges) == pytest.approx(nx.average_clustering(graph), rel=1e-13)


def test_results_do_not_depend_on_the_worker_count():
    row, col = random_graph(3000, 0.01, 0.3, seed=9)
    one = stats.summary((row, col), 3000, workers=1)
    many = stats.summary((row, col), 3000, workers=13)
    assert one["triad_census"] == many["triad_census"]
    assert one["clustering"] == many["clustering"]
    assert np.array_equal(one["out_degree"]["sequence"], many["out_degree"]["sequence"])


def test_every_input_form_gives_the_same_statistics():
    edges = linkgen_tools.ER(150, 0.05, 4, 3, 4)
    row, col = edges.row, edges.col
    matrix = edges.to_scipy()
    forms = [
        edges,
        (row, col),
        (row.astype(np.int32), col.astype(np.int16)),
        edges.to_dict(),
        [row.tolist(), col.tolist()],
        matrix,
        sparse.coo_matrix(matrix),
    ]
    expected = stats.triad_census(edges)
    for form in forms:
        n = None if hasattr(form, "shape") or hasattr(form, "n") else 150
        assert stats.triad_census(form, n) == expected
        assert np.array_equal(stats.degrees(form, n)[0], np.bincount(row, minlength=150))


def test_sparse_matrix_entries_that_are_zero_are_no_edges():
    matrix = sparse.csr_array((np.array([1.0, 0.0, 2.0]), (np.array([0, 1, 2]), np.array([1, 2, 0]))), shape=(4, 4))
    assert stats.degrees(matrix)[0].tolist() == [1, 0, 1, 0]


@pytest.mark.parametrize(
    "graph, n, message",
    [
        (([0, 5], [1, 0]), 5, "edge 1 runs from node 5 to node 0, outside 0 .. 4"),
        (([0, -1], [1, 0]), 5, "edge 1 runs from node -1"),
        ((np.array([0, 2**63], np.uint64), np.array([1, 0], np.uint64)), 5, "beyond any node"),
        (([0, 3, 3], [1, 3, 2]), 5, "edge 1 is a self-loop on node 3"),
        (([0, 2, 0], [1, 1, 1]), 5, "the edge 0 -> 1 appears more than once"),
        (([0, 1, 1], [1, 0, 0]), 5, "the edge 1 -> 0 appears more than once"),
        (([0.0], [1.0]), 5, "integer node indices"),
        (([0, 1], [1]), 5, "equal length"),
        (([0], [1]), None, "n is needed"),
        (linkgen_tools.ER(10, 0.5, 1, 1, 1), 11, "differs from the graph's own node count 10"),
        (([0], [1]), -1, "n must lie between"),
    ],
)
def test_bad_graphs_are_refused(graph, n, message):
    for call in (stats.degrees, stats.triad_census):
        with pytest.raises(
            ValueError, match=message.replace("(", r"\(").replace(")", r"\)").replace("+", r"\+").replace(".", r"\.")
        ):
            call(graph, n)


def test_a_large_index_with_uint32_arrays_is_refused_not_read():
    row = np.array([0, 4_000_000_000], np.uint32)
    col = np.array([1, 2], np.uint32)
    with pytest.raises(ValueError, match="edge 1 runs from node 4000000000"):
        stats.triad_census((row, col), 3)


def test_degree_moments_match_numpy_and_scipy():
    scipy_stats = pytest.importorskip("scipy.stats")
    sequence = np.random.default_rng(2).poisson(4.0, 1000)
    moments = stats.degree_moments(sequence)
    assert moments["mean"] == pytest.approx(sequence.mean(), rel=1e-14)
    assert moments["sd"] == pytest.approx(sequence.std(), rel=1e-13)
    assert moments["skewness"] == pytest.approx(scipy_stats.skew(sequence), rel=1e-10)
    assert moments["max"] == sequence.max()
    assert np.array_equal(moments["histogram"], np.bincount(sequence))


def brute_distance_counts(xyz, pairs, edges):
    counts = np.zeros(len(edges) - 1, np.int64)
    for a, b in pairs:
        d = math.sqrt(sum((xyz[a, k] - xyz[b, k]) ** 2 for k in range(3)))
        index = int(np.searchsorted(edges, d, side="right")) - 1
        if d == edges[-1]:
            index = len(edges) - 2
        if 0 <= index < len(edges) - 1:
            counts[index] += 1
    return counts


@pytest.mark.parametrize("bins", [7, [0.0, 0.1, 0.35, 0.4, 2.0], [0.2, 0.5]])
def test_distance_profile_counts_every_ordered_pair_and_edge_in_its_bin(bins):
    rng = np.random.default_rng(4)
    n = 120
    xyz = rng.random((n, 3))
    row, col = random_graph(n, 0.2, 0.3, seed=4)
    profile = stats.distance_profile((row, col), xyz, bins, n=n, workers=5)
    ordered = [(a, b) for a in range(n) for b in range(n) if a != b]
    assert np.array_equal(profile.pairs, brute_distance_counts(xyz, ordered, profile.edges))
    assert np.array_equal(profile.connected, brute_distance_counts(xyz, zip(row, col), profile.edges))
    if isinstance(bins, int):
        assert profile.pairs.sum() == n * (n - 1)


def test_complete_graph_connects_with_probability_one_in_every_bin():
    # Pairs and edges must fall into the same bin even at bin edges: positions on a grid put many
    # distances exactly on them.
    n = 64
    xyz = np.stack(np.meshgrid(*[np.arange(4.0)] * 3), axis=-1).reshape(-1, 3)
    row, col = np.nonzero(~np.eye(n, dtype=bool))
    profile = stats.distance_profile((row, col), xyz, np.arange(0.0, 6.0, 0.5), n=n)
    filled = profile.pairs > 0
    assert np.all(profile.probability[filled] == 1.0)
    assert np.all(np.isnan(profile.probability[~filled]))


def test_distance_profile_refuses_positions_that_do_not_fit():
    with pytest.raises(ValueError, match="xyz has 3 positions, but the graph has n = 4"):
        stats.distance_profile(([0], [1]), np.zeros((3, 3)), n=4)
    with pytest.raises(ValueError, match="non-finite"):
        stats.distance_profile(([0], [1]), np.full((2, 3), np.nan), n=2)
    with pytest.raises(ValueError, match="increasing"):
        stats.distance_profile(([0], [1]), np.zeros((2, 3)), [1.0, 1.0], n=2)


@pytest.mark.parametrize(
    "mtypes, types, names",
    [
        ([2, 0, 2, 1, 0, 2], None, (0, 1, 2)),
        (["pyr", "bas", "pyr", "chc", "bas", "pyr"], None, ("bas", "chc", "pyr")),
        (["pyr", "bas", "pyr", "chc", "bas", "pyr"], ["pyr", "chc", "bas", "unused"], ("pyr", "chc", "bas", "unused")),
    ],
)
def test_block_density_counts_edges_and_pairs_per_type_pair(mtypes, types, names):
    row, col = random_graph(6, 0.6, 0.3, seed=1)
    result = stats.block_density((row, col), mtypes, n=6, types=types)
    assert result.types == names
    for s, t in itertools.product(range(len(names)), repeat=2):
        members_s = [v for v in range(6) if mtypes[v] == names[s]]
        members_t = [v for v in range(6) if mtypes[v] == names[t]]
        pairs = sum(1 for a in members_s for b in members_t if a != b)
        edges = sum(1 for a, b in zip(row, col) if mtypes[a] == names[s] and mtypes[b] == names[t])
        assert (result.pairs[s, t], result.edges[s, t]) == (pairs, edges)
        if pairs:
            assert result.density[s, t] == edges / pairs
        else:
            assert np.isnan(result.density[s, t])


def test_block_density_refuses_types_that_do_not_fit():
    with pytest.raises(ValueError, match="'x', which is not in types"):
        stats.block_density(([0], [1]), ["a", "x"], n=2, types=["a", "b"])
    with pytest.raises(ValueError, match="one type per node"):
        stats.block_density(([0], [1]), [0, 1, 1], n=2)
    with pytest.raises(ValueError, match="types lists no types, but the nodes have types"):
        stats.block_density(([0], [1]), ["a", "b"], n=2, types=[])


def test_positions_whose_distances_overflow_are_refused_in_their_own_words():
    xyz = np.random.default_rng(1).random((10, 3)) * 1e300
    graph = linkgen_tools.ER(10, 0.5, 1, 1, 2)
    message = "the squares of its distances overflow double precision"
    with pytest.raises(ValueError, match=message):
        stats.distance_profile(graph, xyz)
    for fitting in (lambda: fit.dd2(graph, xyz), lambda: fit.dd3(graph, xyz, np.arange(10.0))):
        with pytest.raises(ValueError, match=message):
            fitting()


@pytest.mark.parametrize("n", [3_100_000_000, 2**32])
def test_simple_keeps_node_indices_of_the_largest_graphs(n):
    # row * n + col passes 2^63 above n = 3.04e9.
    row = np.array([n - 1, n - 1, 5, n - 1], np.int64)
    col = np.array([n - 2, 0, n - 1, n - 2], np.int64)
    with pytest.warns(UserWarning, match="1 repeated edges"):
        kept_row, kept_col = stats.simple((row, col), n)
    assert list(zip(kept_row.tolist(), kept_col.tolist())) == [(5, n - 1), (n - 1, 0), (n - 1, n - 2)]


def test_simple_of_a_graph_without_nodes_says_so():
    with pytest.raises(ValueError, match=r"the graph has no nodes \(n = 0\), so it has no edges, but 1 are given"):
        stats.simple(([0], [1]), 0)


def test_summary_holds_what_the_single_functions_give():
    rng = np.random.default_rng(8)
    xyz = rng.random((200, 3))
    mtypes = rng.integers(0, 3, 200)
    edges = linkgen_tools.DD2(200, 0.5, 3.0, xyz, 4, 5, 6)
    result = stats.summary(edges, xyz=xyz, mtypes=mtypes, bins=5)
    assert result["edges"] == len(edges)
    assert result["density"] == len(edges) / (200 * 199)
    assert result["reciprocal_pairs"] == stats.reciprocal_pairs(edges)
    assert result["reciprocity"] == pytest.approx(nx.overall_reciprocity(edges.to_networkx()))
    assert result["triad_census"] == stats.triad_census(edges)
    assert result["clustering"] == stats.clustering(edges)
    assert np.array_equal(result["distance_profile"].connected, stats.distance_profile(edges, xyz, 5).connected)
    assert np.array_equal(result["block_density"].edges, stats.block_density(edges, mtypes).edges)
    assert result["out_degree"]["max"] == stats.degrees(edges)[0].max()


def test_simple_drops_self_loops_and_repeats_and_says_so():
    row = [3, 0, 2, 2, 0, 1]
    col = [3, 1, 0, 0, 1, 2]
    with pytest.warns(UserWarning, match="dropped 1 self-loops and 2 repeated edges"):
        kept = stats.simple((row, col), 4)
    assert [k.tolist() for k in kept] == [[0, 1, 2], [1, 2, 0]]
    assert stats.triad_census(kept, 4)["030C"] == 1


@pytest.mark.parametrize("call", [stats.degrees, stats.triad_census, stats.clustering, stats.reciprocal_pairs])
def test_a_graph_too_large_for_memory_is_refused_before_anything_is_allocated(monkeypatch, call):
    from linkgen_tools import validation

    monkeypatch.setattr(validation, "available_memory", lambda: 16 * 2**30)
    row, col = np.array([0, 1]), np.array([1, 0])
    with pytest.raises(MemoryError, match=r"2,147,483,648 nodes and 2 edges needs about .* GiB of memory, more than"):
        call((row, col), 2**31)


MEASURE_PEAK = """
import sys
import numpy as np
from linkgen_tools import _stats_native, stats

def peak():
    return next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmHWM:"))

edges, n, triangles, workers = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
row, col = np.load(edges + "-row.npy"), np.load(edges + "-col.npy")
open("/proc/self/clear_refs", "w").write("5")
before = peak()
counts = stats.Counts((row, col), n, workers, triangles)
if triangles:
    counts.clustering()
print(peak() - before, _stats_native.graph_stats_bytes(n, len(row), triangles, workers) + 24 * n)
"""


@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="no resettable peak memory here")
@pytest.mark.skipif(
    os.environ.get("LINKGEN_SANITIZED") == "1", reason="a sanitizer pads every block and holds freed ones in quarantine"
)
@pytest.mark.parametrize("n, m, triangles, workers", [(3_000_000, 500_000, True, 6), (100_000, 4_000_000, False, 2)])
def test_the_memory_the_statistics_are_checked_against_bounds_what_they_take(tmp_path, n, m, triangles, workers):
    # m distinct edges: edge k from k mod n to k // n + 1 nodes further on.
    k = np.arange(m)
    np.save(tmp_path / "g-row.npy", k % n)
    np.save(tmp_path / "g-col.npy", (k % n + 1 + k // n) % n)
    # The peak resident memory of a process that counts the graph, measured.
    found = subprocess.run(
        [sys.executable, "-c", MEASURE_PEAK, str(tmp_path / "g"), str(n), str(int(triangles)), str(workers)],
        capture_output=True,
        text=True,
        check=True,
    )
    measured, estimate = map(float, found.stdout.split())
    assert measured <= estimate <= 2.5 * measured + 2**26
