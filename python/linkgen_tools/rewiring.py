"""Controls drawn from a measured graph itself: degree-preserving rewiring.

    from linkgen_tools import rewire
    control = rewire((row, col), n=n, keep="distance", xyz=xyz, seed1=7, seed2=0)
    control.row, control.col         # the rewired graph; control.row is the input's row
    control.accepted, control.changed

The rewired graph is a step of a Markov chain on the simple directed graphs
(no self-loop, no edge twice) on the same nodes in which every node keeps
its in- and out-degree exactly. Its moves:

- double-edge swaps: two edges a -> b and c -> d become a -> d and c -> b;
- triangle reversals: a directed cycle a -> b -> c -> a becomes
  a -> c -> b -> a (without them, some graphs of a degree sequence cannot
  reach others: a 3-cycle never becomes its reverse by swaps).

Each step proposes one move, as likely as the move that undoes it, and
takes it only when the result is simple and keeps everything asked for;
otherwise the graph stays as it is for that step. The chain is thus
uniform, at equilibrium, over the graphs it can reach from the input: with
nothing more kept, every simple digraph of the input's degrees; with `keep`,
those that also keep

- "distance": the edge count of every distance bin (the bins of
  `stats.distance_profile`: `bins` equal bins from 0 to the diagonal of the
  positions' bounding box, or the bin edges given), each edge length
  computed as the statistics compute it; a swap is taken only when the two
  new edges' bins are those of the two edges they replace, so the length
  histogram is kept bin by bin exactly;
- "types": the edge count of every ordered pair of node types;
- "reciprocity": the number of reciprocal pairs (node pairs joined both
  ways): a move that would change it is refused, which keeps the chain's
  moves symmetric, so its law stays uniform over the graphs of that count.

`keep` may name several of them. Every move keeps each edge's source, so
`row` is returned as given and only targets change.

The number of steps defaults to DEFAULT_SWAPS_PER_EDGE times the edges
when only degrees are kept, DEFAULT_SWAPS_PER_EDGE_KEPT times when more is
kept. `make bench-stats` measures where the mean reciprocal pairs and
triad census of rewired graphs of the demo's measured graph stop moving
(within three standard errors of their means after 100 swaps per edge):
by 3 swaps per edge with degrees alone, by 50 to 70 keeping reciprocity or
types; keeping distances, the counts of the rarer triads still drift by 1
to 3 % between 50 and 100, since swaps that keep lengths move edges between
nearby sources only: pass more swaps where those matter. The steps are
proposals: `accepted` says how many were taken, and `changed` which share
of the input's edges is gone from the result.

The chain is one sequence of steps, run on one thread with the interpreter
lock released (Ctrl-C stops it); `workers` only shares the setup, the
checks and the copying out, so the same seeds give the same graph for any
`workers`. Independent controls are independent chains: run them in
parallel, each from its own seeds. The result depends on the input's edge
set, what is kept, the seeds and the steps alone, not on the input's edge
order. A seed left as None is drawn from the operating system and recorded
on the result; the two seeds are mixed before use, so that nearby seeds
(seed2 = 0, 1, 2, ... for a series of controls) give unrelated chains.
"""

import operator

import numpy as np

from linkgen_tools import _rewire_native, stats
from linkgen_tools.validation import check_positions, check_seed, check_workers

__all__ = [
    "KEEPS",
    "DEFAULT_SWAPS_PER_EDGE",
    "DEFAULT_SWAPS_PER_EDGE_KEPT",
    "Rewired",
    "RewireNull",
    "rewire",
    "rewire_null",
]

KEEPS = ("distance", "types", "reciprocity")
DEFAULT_SWAPS_PER_EDGE = 10
DEFAULT_SWAPS_PER_EDGE_KEPT = 100
# What each keep= keeps, in words.
_KEPT = {"distance": "distance bins", "types": "type pairs", "reciprocity": "reciprocal pairs"}
_FLAGS = {
    "distance": _rewire_native.KEEP_DISTANCE,
    "types": _rewire_native.KEEP_TYPES,
    "reciprocity": _rewire_native.KEEP_RECIPROCITY,
}


def _keep(keep):
    if keep is None:
        return ()
    names = (keep,) if isinstance(keep, str) else tuple(keep)
    for name in names:
        if name not in KEEPS:
            raise ValueError(f"keep must be among {list(KEEPS)} (or None), got {name!r}")
    return tuple(name for name in KEEPS if name in names)


def _swaps(swaps, edges, keep):
    if swaps is None:
        return (DEFAULT_SWAPS_PER_EDGE_KEPT if keep else DEFAULT_SWAPS_PER_EDGE) * edges
    if isinstance(swaps, bool):
        raise TypeError("swaps must be an integer, got bool")
    try:
        swaps = operator.index(swaps)
    except TypeError:
        raise TypeError(f"swaps must be an integer, got {type(swaps).__name__}") from None
    if not 0 <= swaps < 2**64:
        raise ValueError(f"swaps must lie between 0 and 2**64 - 1, got {swaps}")
    return swaps


class Rewired:
    """One rewired graph: edge j runs from row[j] to col[j] (numpy uint32; row is the input's).

    `swaps` steps were tried from the seeds seed1, seed2, `accepted` of them
    taken (`triangles_reversed` of those triangle reversals); `changed` is
    the share of the input's edges that are not in this graph. It is a graph
    for every function of linkgen_tools.stats.
    """

    __slots__ = (
        "row",
        "col",
        "n",
        "seed1",
        "seed2",
        "swaps",
        "accepted",
        "triangles_reversed",
        "changed",
        "keep",
        "bin_edges",
    )

    def __init__(self, row, col, n, seed1, seed2, swaps, accepted, triangles_reversed, changed, keep, bin_edges):
        self.row = row
        self.col = col
        self.n = n
        self.seed1 = seed1
        self.seed2 = seed2
        self.swaps = swaps
        self.accepted = accepted
        self.triangles_reversed = triangles_reversed
        self.changed = changed
        self.keep = keep
        self.bin_edges = bin_edges

    def __len__(self):
        return len(self.row)

    def __repr__(self):
        kept = ", ".join(self.keep) if self.keep else "degrees"
        return (
            f"<Rewired n={self.n} edges={len(self)} keeps {kept}: {self.accepted:,} of {self.swaps:,} swaps "
            f"accepted, {self.changed:.1%} of the edges changed, seed1={self.seed1} seed2={self.seed2}>"
        )


class RewireNull:
    """The rewired controls of one graph: `draw(seed1, seed2)` is one of them, as a `Rewired`.

    Made once per graph (its checks and its ordering of the edges are done
    here), it draws any number of controls, also from several threads at a
    time. `n`, `edges`, `keep`, `bin_edges` and `swaps` say what it draws;
    `nodes` holds the node data it was given ("xyz", and "mtypes" as codes
    of the types `type_names`), and `graph` the fingerprint of the edges it
    rewires. It is a null of `linkgen_tools.controls`: its controls' seeds
    come from the path `seed_path`, ("controls", "rewire", *keep), unrelated
    to those of any model's, and `describe()` says what it keeps, its swaps
    and its bins.
    """

    def __init__(
        self, graph, *, n=None, keep=None, xyz=None, mtypes=None, types=None, bins=None, swaps=None, workers=None
    ):
        row, col, self.n = stats.graph_arrays(graph, n)
        self.keep = _keep(keep)
        workers = check_workers(workers)
        flags = 0
        for name in self.keep:
            flags |= _FLAGS[name]
        self.nodes = {}
        points = None
        self.bin_edges = None
        if xyz is not None:
            points = check_positions(xyz, self.n)
            self.nodes["xyz"] = points
        if "distance" in self.keep:
            if points is None:
                raise ValueError('keep="distance" needs the nodes\' positions: xyz=')
            self.bin_edges = stats.distance_bin_edges(points, stats.DEFAULT_BINS if bins is None else bins)
        elif bins is not None:
            raise ValueError('bins= sets the distance bins of keep="distance"')
        codes, type_count = None, 0
        self.type_names = None
        if mtypes is not None:
            blocks = stats.TypeBlocks(mtypes, self.n, types)
            codes = np.ascontiguousarray(blocks.codes, dtype=np.uint32)
            type_count = len(blocks.types)
            self.nodes["mtypes"] = codes
            self.type_names = blocks.types
        if "types" in self.keep and codes is None:
            raise ValueError('keep="types" needs the nodes\' types: mtypes=')
        self._plan = stats.native_call(
            _rewire_native.Plan, row, col, self.n, flags, points, self.bin_edges, codes, type_count, workers
        )
        self._row = np.ascontiguousarray(row, dtype=np.uint32)
        self._col = np.ascontiguousarray(col, dtype=np.uint32)
        self._graph = None
        self.edges = len(self._row)
        self.swaps = _swaps(swaps, self.edges, self.keep)

    @property
    def graph(self):
        """The fingerprint of the rewired graph's edges (`io.provenance.graph_fingerprint`)."""
        if self._graph is None:
            from .io.provenance import graph_fingerprint

            self._graph = graph_fingerprint(self._row, self._col, self.n)
        return self._graph

    @property
    def seed_path(self):
        return ("controls", "rewire", *self.keep)

    @property
    def label(self):
        return "rewired" + (f" ({', '.join(self.keep)})" if self.keep else "")

    @property
    def title(self):
        kept = ["degrees", *(_KEPT[name] for name in self.keep)]
        return "the measured graph rewired, keeping " + (
            kept[0] if len(kept) == 1 else f"{', '.join(kept[:-1])} and {kept[-1]}"
        )

    @property
    def settings(self):
        per_edge = f", {self.swaps / self.edges:.4g} per edge" if self.edges else ""
        return f"{self.swaps:,} swaps each{per_edge}"

    def describe(self):
        """{"kind": "rewire", "keep", "swaps", "edges", "bins"} as plain JSON data: what the controls
        keep besides the degrees, the steps of each one's chain, the edges rewired and, keeping
        distances, the bins' edges."""
        return {
            "kind": "rewire",
            "keep": list(self.keep),
            "swaps": self.swaps,
            "edges": self.edges,
            "bins": None if self.bin_edges is None else [float(edge) for edge in self.bin_edges],
        }

    def draw(self, seed1=None, seed2=None, workers=None):
        """One rewired graph, the same for the same seeds whatever `workers`."""
        seed1 = check_seed("seed1", seed1)
        seed2 = check_seed("seed2", seed2)
        col, counts = self._plan.run(self.swaps, seed1, seed2, check_workers(workers))
        return Rewired(
            self._row,
            col,
            self.n,
            seed1,
            seed2,
            int(counts["tried"]),
            int(counts["accepted"]),
            int(counts["triangles_reversed"]),
            counts["changed"] / self.edges if self.edges else 0.0,
            self.keep,
            self.bin_edges,
        )

    def __repr__(self):
        kept = ", ".join(self.keep) if self.keep else "degrees"
        return f"<RewireNull n={self.n} edges={self.edges} keeps {kept}, {self.swaps:,} swaps>"


def rewire_null(graph, *, n=None, keep=None, xyz=None, mtypes=None, types=None, bins=None, swaps=None, workers=None):
    """The rewired controls of `graph`, drawn one at a time with `.draw(seed1, seed2)`; see `rewire`."""
    return RewireNull(
        graph, n=n, keep=keep, xyz=xyz, mtypes=mtypes, types=types, bins=bins, swaps=swaps, workers=workers
    )


def rewire(
    graph,
    swaps=None,
    seed1=None,
    seed2=None,
    keep=None,
    xyz=None,
    mtypes=None,
    workers=None,
    bins=None,
    *,
    n=None,
    types=None,
):
    """`graph` rewired by `swaps` steps of the degree-preserving chain (see the module's text).

    graph: any form linkgen_tools.stats takes (with `n=` for a (row, col)
        pair or dict); simple, or ValueError names the first self-loop or
        repeated edge.
    swaps: steps of the chain (default DEFAULT_SWAPS_PER_EDGE per edge, or
        DEFAULT_SWAPS_PER_EDGE_KEPT with anything kept besides degrees).
    seed1, seed2: 0 to 2**64 - 2; None draws one, recorded on the result.
    keep: None (degrees only), or one or more of "distance", "types",
        "reciprocity".
    xyz: (n, 3) positions, for keep="distance"; bins: its bins (a count of
        equal bins, default 20, or the bin edges), as stats.distance_profile.
    mtypes: a type per node, for keep="types" (any labels numpy sorts;
        `types` fixes their order).
    workers: threads for the setup and the checks (the chain is one thread).

    Returns a `Rewired`.
    """
    null = RewireNull(
        graph, n=n, keep=keep, xyz=xyz, mtypes=mtypes, types=types, bins=bins, swaps=swaps, workers=workers
    )
    return null.draw(seed1, seed2, workers)
