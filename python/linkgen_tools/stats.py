"""Statistics of a directed graph: degrees, reciprocity, triads, clustering,
connection probability against distance and edge density per type pair.

The counting runs in native code on worker threads with the interpreter lock
released. A graph is any of:

- an `Edges` result of linkgen_tools (it carries n);
- a square scipy sparse matrix, whose nonzero entries are the edges (n is
  its size);
- linkgen's dict {"row": [...], "col": [...]} or a pair (row, col) of index
  sequences, with `n=` given.

The graph must be simple: an index outside 0 .. n-1, a self-loop or an edge
given twice raises ValueError naming the first one, since a count over such
a list would silently describe another graph than the one meant; `simple(g)`
drops self-loops and repeats, saying how many.

A directed k-simplex is a sequence of k + 1 distinct nodes (v0, ..., vk)
with an edge vi -> vj for every i < j, as the directed flag complex counts
them: dimension 0 counts the nodes, 1 the edges (both edges of a reciprocal
pair), 2 the ordered triples (a, b, c) with a -> b, a -> c and b -> c (a
transitive triad "030T" holds one, three nodes joined every way hold six),
and so on.

Triads are named and counted as `networkx.triadic_census` names and counts
them; clustering is `networkx.average_clustering` of the `DiGraph`: the mean
over all n nodes of each node's directed clustering coefficient (isolated
nodes count as 0). The 3-node motifs are the 13 connected triad classes, all
but "003", "012" and "102".
"""

import math
from dataclasses import dataclass

import numpy as np

from linkgen_tools import _stats_native
from linkgen_tools.errors import warn
from linkgen_tools.validation import check_memory, check_positions, check_workers, node_index_error

__all__ = [
    "TRIAD_NAMES",
    "MOTIF_NAMES",
    "DistanceProfile",
    "BlockDensity",
    "simple",
    "reciprocal_pairs",
    "degrees",
    "degree_moments",
    "ks_distance",
    "triad_census",
    "clustering",
    "motifs",
    "simplex_counts",
    "distance_profile",
    "block_density",
    "summary",
]

TRIAD_NAMES = tuple(_stats_native.TRIAD_NAMES)
MOTIF_NAMES = TRIAD_NAMES[3:]
DEFAULT_BINS = 20
# The summary's simplices: dimensions up to 2 follow from the triad census.
DEFAULT_SIMPLEX_DIM = 2
# The directed 2-simplices in one triad of each class that holds any.
_TRIAD_SIMPLICES = {"030T": 1, "120D": 2, "120U": 2, "120C": 1, "210": 3, "300": 6}
_MAX_NODES = 2**32


# The checks and counts below the functions of __all__ are public for
# linkgen_tools.controls, which measures many graphs on one set of nodes, and
# for linkgen_tools.rewiring, which takes graphs and positions as they are taken here.


def node_count(n):
    """n as an int, 0 .. 2**32; TypeError for what is no integer."""
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be an integer, got {type(n).__name__}")
    if not 0 <= n <= _MAX_NODES:
        raise ValueError(f"n must lie between 0 and {_MAX_NODES}, got {n}")
    return int(n)


def _indices(name, values):
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-D, got shape {array.shape}")
    if array.size == 0:
        return np.zeros(0, np.int64)
    if array.dtype.kind not in "iu":
        raise ValueError(f"{name} must hold integer node indices, got dtype {array.dtype}")
    if array.dtype == np.uint32:
        return np.ascontiguousarray(array)
    if array.dtype == np.uint64 and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} holds index {int(array.max())}, beyond any node")
    return np.ascontiguousarray(array, dtype=np.int64)


def edge_arrays(g, n):
    """(row, col, n) of a graph in any accepted form; n None where the form does not carry it."""
    carried = None
    if hasattr(g, "tocsr") and hasattr(g, "shape"):
        if len(g.shape) != 2 or g.shape[0] != g.shape[1]:
            raise ValueError(f"an adjacency matrix must be square, got shape {g.shape}")
        matrix = g.tocsr(copy=True)
        matrix.sum_duplicates()
        matrix.eliminate_zeros()
        coo = matrix.tocoo()
        row, col, carried = coo.row, coo.col, int(g.shape[0])
    elif hasattr(g, "row") and hasattr(g, "col"):
        row, col, carried = g.row, g.col, getattr(g, "n", None)
    elif isinstance(g, dict):
        if "row" not in g or "col" not in g:
            raise ValueError("a graph given as a dict needs the keys 'row' and 'col'")
        row, col = g["row"], g["col"]
    elif isinstance(g, (tuple, list)) and len(g) == 2:
        row, col = g
    else:
        raise TypeError(
            "a graph must be an Edges result, a dict with 'row' and 'col', a (row, col) pair "
            f"of index arrays or a scipy sparse matrix, got {type(g).__name__}"
        )
    row = _indices("row", row)
    col = _indices("col", col)
    if row.shape != col.shape:
        raise ValueError(f"row and col must have equal length, got {len(row)} and {len(col)}")
    if row.dtype != col.dtype:
        row, col = row.astype(np.int64), col.astype(np.int64)
    if carried is not None:
        carried = node_count(carried)
        if n is not None and node_count(n) != carried:
            raise ValueError(f"n = {n} differs from the graph's own node count {carried}")
        n = carried
    elif n is not None:
        n = node_count(n)
    return row, col, n


def graph_arrays(g, n, need_n=True):
    """(row, col, n) of a graph in any accepted form, n known: given, carried, or with `need_n` False
    one more than the largest index; ValueError where it is needed and neither given nor carried."""
    row, col, n = edge_arrays(g, n)
    if n is None:
        if need_n:
            raise ValueError("n is needed: a (row, col) pair or dict does not say how many nodes the graph has")
        n = int(max(row.max(), col.max())) + 1 if len(row) else 0
    return row, col, n


def native_call(count, *arguments):
    """A native call on a graph, whose refusal of a self-loop or repeat says how to drop them."""
    try:
        return count(*arguments)
    except ValueError as error:
        if "self-loop" in str(error) or "more than once" in str(error):
            raise ValueError(f"{error}: stats.simple(graph) drops self-loops and repeats") from None
        raise


class Counts:
    """The native counts of one checked graph, with the statistics derived from them."""

    def __init__(self, g, n, workers, triangles):
        self.row, self.col, self.n = graph_arrays(g, n)
        self.workers = check_workers(workers)
        # The counts, and the derived per-node arrays of clustering, against the memory there is.
        needed = _stats_native.graph_stats_bytes(self.n, len(self.row), triangles, self.workers) + 24.0 * self.n
        check_memory(needed, f"counting a graph of {self.n:,} nodes and {len(self.row):,} edges")
        found = native_call(_stats_native.graph_stats, self.row, self.col, self.n, triangles, self.workers)
        self.out_degree = found["out_degree"]
        self.in_degree = found["in_degree"]
        self.mutual_degree = found["mutual_degree"]
        self.census = found.get("census")
        self.triangle_weight = found.get("triangle_weight")

    @property
    def edges(self):
        return len(self.row)

    def reciprocal_pairs(self):
        return int(self.mutual_degree.sum()) // 2

    def triad_census(self):
        counts = [int(c) for c in self.census]
        counts[0] = math.comb(self.n, 3) - sum(counts[1:])
        return dict(zip(TRIAD_NAMES, counts))

    def simplex_counts(self, max_dim):
        """Simplices up to max_dim (None: all): from the triad census up to dimension 2, else counted."""
        if max_dim is not None and max_dim <= 2 and self.census is not None:
            census = self.triad_census()
            counts = [self.n, self.edges, sum(k * census[name] for name, k in _TRIAD_SIMPLICES.items())]
            return counts[: max_dim + 1]
        return native_call(
            _stats_native.simplex_counts, self.row, self.col, self.n, -1 if max_dim is None else max_dim, self.workers
        )

    def clustering(self):
        if self.n == 0:
            return float("nan")
        total = self.out_degree + self.in_degree
        # Pairs of a node's neighbours, counted per direction of each dyad.
        possible = total * (total - 1) - 2 * self.mutual_degree
        closed = self.triangle_weight > 0
        coefficients = self.triangle_weight[closed] / possible[closed]
        return math.fsum(coefficients.tolist()) / self.n


def simple(g, n=None):
    """(row, col): the graph's edges without self-loops and with each repeated edge once, in order of
    (row, col), for the functions here, which refuse both. Warns with what was dropped."""
    row, col, n = graph_arrays(g, n, need_n=False)
    row = row.astype(np.int64)
    col = col.astype(np.int64)
    if len(row) and n == 0:
        raise ValueError(f"the graph has no nodes (n = 0), so it has no edges, but {len(row)} are given")
    if len(row) and (min(row.min(), col.min()) < 0 or max(row.max(), col.max()) >= n):
        raise ValueError(node_index_error(row, col, n))
    loops = row == col
    # row * n + col in unsigned 64 bits: below n² <= 2^64 for every n up to 2^32.
    width = np.uint64(max(n, 1))
    keys = np.unique(row[~loops].astype(np.uint64) * width + col[~loops].astype(np.uint64))
    repeated = int((~loops).sum()) - len(keys)
    if loops.any() or repeated:
        warn(f"dropped {int(loops.sum())} self-loops and {repeated} repeated edges")
    return (keys // width).astype(np.int64), (keys % width).astype(np.int64)


def reciprocal_pairs(g, n=None, *, workers=None):
    """The number of unordered pairs {u, v} joined both ways, u -> v and v -> u."""
    row, col, n = graph_arrays(g, n, need_n=False)
    return Counts((row, col), n, workers, False).reciprocal_pairs()


def degrees(g, n=None, *, workers=None):
    """(out, in): each node's out-degree and in-degree as int64 arrays of length n."""
    counts = Counts(g, n, workers, False)
    return counts.out_degree, counts.in_degree


def degree_moments(sequence):
    """Mean, standard deviation, skewness (both of the population), maximum and histogram of a degree
    sequence; histogram[k] is the number of nodes of degree k."""
    values = np.asarray(sequence, np.int64)
    if values.size == 0:
        return {
            "mean": float("nan"),
            "sd": float("nan"),
            "skewness": float("nan"),
            "max": 0,
            "histogram": np.zeros(0, np.int64),
        }
    mean = float(values.mean())
    centred = values - mean
    sd = float(np.sqrt(np.mean(centred * centred)))
    skewness = float(np.mean(centred**3) / sd**3) if sd > 0 else float("nan")
    return {"mean": mean, "sd": sd, "skewness": skewness, "max": int(values.max()), "histogram": np.bincount(values)}


def ks_distance(first, second):
    """Kolmogorov-Smirnov distance of two distributions given as histograms over 0, 1, 2, ..."""
    size = max(len(first), len(second))
    a = np.zeros(size)
    b = np.zeros(size)
    a[: len(first)] = first
    b[: len(second)] = second
    if a.sum() == 0 or b.sum() == 0:
        return float("nan")
    return float(np.max(np.abs(np.cumsum(a) / a.sum() - np.cumsum(b) / b.sum())))


def triad_census(g, n=None, *, workers=None):
    """Counts of the 16 triad classes, keyed by name in the order of TRIAD_NAMES; they sum to C(n, 3)."""
    return Counts(g, n, workers, True).triad_census()


def motifs(g, n=None, *, workers=None):
    """Counts of the 13 connected 3-node subgraph classes (the triads with at least two connected
    dyads), keyed by their triad names (MOTIF_NAMES)."""
    census = triad_census(g, n, workers=workers)
    return {name: census[name] for name in MOTIF_NAMES}


def _max_dim(max_dim):
    if max_dim is None:
        return None
    if isinstance(max_dim, bool) or not isinstance(max_dim, (int, np.integer)):
        raise TypeError(f"max_dim must be an integer or None, got {type(max_dim).__name__}")
    if max_dim < 0:
        raise ValueError(f"max_dim must not be negative, got {max_dim}")
    return int(max_dim)


def simplex_counts(g, max_dim=None, *, n=None, workers=None):
    """The number of directed simplices of each dimension (see the module's text), as a list:
    entry k counts the k-simplices, for k = 0 .. max_dim, or up to the largest dimension that occurs
    when max_dim is None (so [n] for a graph without edges).

    Counted from each simplex's first node, on worker threads with the
    interpreter lock released; Ctrl-C stops it. Its cost grows with the
    number of simplices found, which in a dense graph can be vast: max_dim
    bounds it.
    """
    max_dim = _max_dim(max_dim)
    row, col, n = graph_arrays(g, n)
    return native_call(
        _stats_native.simplex_counts, row, col, n, -1 if max_dim is None else max_dim, check_workers(workers)
    )


def clustering(g, n=None, *, workers=None):
    """Average directed clustering coefficient over all n nodes (NaN for n = 0).

    A node's coefficient counts the triangles through it, each weighted by
    the number of edges (1 or 2) in each of its three dyads, over the most
    there could be: d(d - 1) - 2 m for total degree d and m reciprocated
    neighbours.
    """
    return Counts(g, n, workers, True).clustering()


@dataclass(frozen=True)
class DistanceProfile:
    """Connection probability against distance.

    Bin k holds the distances d with edges[k] <= d < edges[k + 1] (the last
    bin also d = edges[-1]); `pairs` counts the ordered node pairs in each bin,
    `connected` the edges, `probability` their ratio (NaN for an empty bin).
    """

    edges: np.ndarray
    pairs: np.ndarray
    connected: np.ndarray
    probability: np.ndarray

    @property
    def centres(self):
        return 0.5 * (self.edges[1:] + self.edges[:-1])


def distance_bin_edges(points, bins):
    """The bin edges of `bins` over checked positions: a count of equal bins from 0 to the diagonal of their
    bounding box, or the edges themselves, checked."""
    if isinstance(bins, (int, np.integer)) and not isinstance(bins, bool):
        if bins < 1:
            raise ValueError(f"bins must be at least 1, got {bins}")
        extent = points.max(axis=0) - points.min(axis=0) if len(points) else np.zeros(3)
        diameter = float(np.sqrt(np.sum(extent * extent)))
        # Widened a little so that the computed distance of the farthest pair falls inside.
        return np.linspace(0.0, diameter * (1.0 + 1e-9) if diameter > 0 else 1.0, int(bins) + 1)
    edges = np.ascontiguousarray(bins, dtype=np.float64)
    if edges.ndim != 1 or len(edges) < 2 or not np.all(np.isfinite(edges)) or np.any(np.diff(edges) <= 0):
        raise ValueError("bins must be a count or at least two finite, increasing bin edges")
    return edges


def _edge_distance_counts(points, row, col, edges):
    """Edges per bin, each distance computed as the pair counts compute it."""
    first, second = points[row], points[col]
    dx = first[:, 0] - second[:, 0]
    dy = first[:, 1] - second[:, 1]
    dz = first[:, 2] - second[:, 2]
    distance = np.sqrt(dx * dx + dy * dy + dz * dz)
    bins = len(edges) - 1
    index = np.searchsorted(edges, distance, side="right") - 1
    index[distance == edges[-1]] = bins - 1
    return np.bincount(index[(index >= 0) & (index < bins)], minlength=bins).astype(np.int64)


class PairDistances:
    """The ordered pair counts per distance bin of one set of positions, for many graphs on them."""

    def __init__(self, xyz, n, bins, workers):
        self.points = check_positions(xyz, n)
        self.edges = distance_bin_edges(self.points, bins)
        self.pairs = 2 * _stats_native.pair_distance_counts(self.points, self.edges, check_workers(workers))

    def profile(self, row, col):
        connected = _edge_distance_counts(self.points, row, col, self.edges)
        with np.errstate(invalid="ignore", divide="ignore"):
            probability = np.where(self.pairs > 0, connected / np.maximum(self.pairs, 1), np.nan)
        return DistanceProfile(self.edges, self.pairs, connected, probability)


def distance_profile(g, xyz, bins=DEFAULT_BINS, *, n=None, workers=None):
    """Connection probability against the distance of the nodes' positions `xyz` ((n, 3)).

    bins: a count of equal bins from 0 to the diagonal of the positions'
    bounding box, or the bin edges themselves. Counting the pairs takes
    O(n²) time, spread over the workers.
    """
    counts = Counts(g, n, workers, False)
    return PairDistances(xyz, counts.n, bins, counts.workers).profile(counts.row, counts.col)


@dataclass(frozen=True)
class BlockDensity:
    """Edge density per ordered type pair: `edges[s, t]` edges from type types[s] to type types[t] among
    `pairs[s, t]` ordered pairs of distinct nodes; `density` their ratio (NaN where there are no pairs)."""

    types: tuple
    edges: np.ndarray
    pairs: np.ndarray
    density: np.ndarray


class TypeBlocks:
    """The type codes and ordered pair counts of one type per node, for the block densities of many graphs."""

    def __init__(self, mtypes, n, types=None):
        labels = np.asarray(mtypes)
        if labels.ndim != 1 or len(labels) != n:
            raise ValueError(f"mtypes must be 1-D with one type per node (n = {n}), got shape {labels.shape}")
        if types is None:
            names, self.codes = np.unique(labels, return_inverse=True)
        else:
            names = np.asarray(types)
            if len(np.unique(names)) != len(names):
                raise ValueError("types must not repeat")
            if len(names) == 0 and len(labels):
                raise ValueError(
                    f"types lists no types, but the nodes have types (such as {labels[0].item()!r}); "
                    "list every type, in the order wanted, or leave types out"
                )
            order = np.argsort(names, kind="stable")
            position = np.searchsorted(names, labels, sorter=order)
            position = np.minimum(position, len(names) - 1)
            self.codes = order[position]
            unknown = names[self.codes] != labels if len(names) else np.ones(len(labels), bool)
            if np.any(unknown):
                raise ValueError(f"mtypes holds {labels[np.flatnonzero(unknown)[0]].item()!r}, which is not in types")
        self.types = tuple(name.item() if hasattr(name, "item") else name for name in names)
        sizes = np.bincount(self.codes, minlength=len(names)).astype(np.int64)
        self.pairs = np.outer(sizes, sizes) - np.diag(sizes)

    def density(self, row, col):
        count = len(self.types)
        edges = np.bincount(self.codes[row] * count + self.codes[col], minlength=count * count)
        edges = edges.reshape(count, count).astype(np.int64)
        with np.errstate(invalid="ignore", divide="ignore"):
            density = np.where(self.pairs > 0, edges / np.maximum(self.pairs, 1), np.nan)
        return BlockDensity(self.types, edges, self.pairs, density)


def block_density(g, mtypes, *, n=None, types=None, workers=None):
    """Edge density per ordered pair of node types.

    mtypes: one type per node, of any kind numpy sorts (integers, strings,
    categories' values); the types are taken in sorted order, or in the
    order of `types` when given.
    """
    counts = Counts(g, n, workers, False)
    return TypeBlocks(mtypes, counts.n, types).density(counts.row, counts.col)


def _summary(counts, pair_distances=None, type_blocks=None, simplex_dim=DEFAULT_SIMPLEX_DIM):
    n, m = counts.n, counts.edges
    reciprocal = counts.reciprocal_pairs()
    census = counts.triad_census()
    result = {
        "nodes": n,
        "edges": m,
        "density": m / (n * (n - 1)) if n > 1 else float("nan"),
        "reciprocal_pairs": reciprocal,
        "reciprocity": 2 * reciprocal / m if m else float("nan"),
        "out_degree": {**degree_moments(counts.out_degree), "sequence": counts.out_degree},
        "in_degree": {**degree_moments(counts.in_degree), "sequence": counts.in_degree},
        "triad_census": census,
        "motifs": {name: census[name] for name in MOTIF_NAMES},
        "clustering": counts.clustering(),
        "simplex_counts": counts.simplex_counts(simplex_dim),
    }
    if pair_distances is not None:
        result["distance_profile"] = pair_distances.profile(counts.row, counts.col)
    if type_blocks is not None:
        result["block_density"] = type_blocks.density(counts.row, counts.col)
    return result


def summary(
    g, n=None, *, xyz=None, mtypes=None, types=None, bins=DEFAULT_BINS, simplex_dim=DEFAULT_SIMPLEX_DIM, workers=None
):
    """Every statistic the node data allows, in one pass over the graph.

    A dict with "nodes", "edges", "density" (edges over n(n - 1)),
    "reciprocal_pairs", "reciprocity" (the share of edges that are
    reciprocated), "out_degree" and "in_degree" (degree_moments with the
    "sequence"), "triad_census", "motifs", "clustering", "simplex_counts"
    (simplex_counts up to dimension `simplex_dim`, None for all: up to 2
    they follow from the triad census at no cost, higher ones are counted),
    and with positions "distance_profile", with types "block_density".
    """
    simplex_dim = _max_dim(simplex_dim)
    counts = Counts(g, n, workers, True)
    pair_distances = None if xyz is None else PairDistances(xyz, counts.n, bins, counts.workers)
    type_blocks = None if mtypes is None else TypeBlocks(mtypes, counts.n, types)
    return _summary(counts, pair_distances, type_blocks, simplex_dim)
