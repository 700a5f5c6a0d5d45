"""The observed graph and its node data as the fits take them.

Observed edges may be anything with `.row` and `.col` (and optionally `.n`),
a dict with "row" and "col", a pair (row, col) of index sequences, or a square
scipy sparse matrix whose nonzero entries are the edges. Self-loops, which no
model produces, and repeated edges are dropped with a warning and counted in
`FitResult.dropped`.

Type columns may hold integers 0 .. 255 (their own codes) or names (strings,
a pandas categorical), which map to 0 .. T−1 in sorted order, a
categorical's order, or the order `types=` gives.
"""

import numpy as np

from ..errors import warn
from ..validation import node_index_error
from ..io.provenance import graph_fingerprint
from ..validation import check_span
from .result import plain_name


def observed_edges(edges, n, node_count):
    """(row, col, n, dropped, graph) from any accepted form of the observed edges; `graph` is the
    fingerprint of the graph fitted (`provenance.graph_fingerprint`)."""
    edge_n = None
    if hasattr(edges, "tocoo") and hasattr(edges, "shape"):
        coo = edges.tocoo()
        if coo.shape[0] != coo.shape[1]:
            raise ValueError(f"an adjacency matrix must be square, got shape {coo.shape}")
        keep = coo.data != 0
        row, col, edge_n = coo.row[keep], coo.col[keep], coo.shape[0]
    elif hasattr(edges, "row") and hasattr(edges, "col"):
        row, col, edge_n = edges.row, edges.col, getattr(edges, "n", None)
    elif isinstance(edges, dict):
        row, col = edges["row"], edges["col"]
    elif isinstance(edges, (tuple, list)) and len(edges) == 2:
        row, col = edges
    else:
        raise TypeError(
            "edges must be an Edges object, a dict with 'row' and 'col', "
            "a (row, col) pair of index arrays or a scipy sparse matrix"
        )
    row = np.asarray(row)
    col = np.asarray(col)
    if row.ndim != 1 or row.shape != col.shape:
        raise ValueError(f"row and col must be 1-D and of equal length, got {row.shape} and {col.shape}")
    if row.size and (row.dtype.kind not in "iu" or col.dtype.kind not in "iu"):
        raise ValueError("row and col must hold integer node indices")
    if n is None:
        n = edge_n if edge_n is not None else node_count
    if n is None:
        raise ValueError("the number of nodes is not known from these edges: pass n=")
    n = int(n)
    if node_count is not None and node_count < n:
        raise ValueError(f"the node data has {node_count} entries, but n is {n}")
    row = row.astype(np.int64)
    col = col.astype(np.int64)
    if row.size and (min(row.min(), col.min()) < 0 or max(row.max(), col.max()) >= n):
        raise ValueError(node_index_error(row, col, n))
    dropped = {"self_loops": 0, "duplicate_edges": 0}
    loops = row == col
    if np.any(loops):
        dropped["self_loops"] = int(loops.sum())
        row, col = row[~loops], col[~loops]
    # row * n + col in unsigned 64 bits, which hold it for every n up to 2^32.
    width = np.uint64(max(n, 1))
    key = np.sort(row.astype(np.uint64) * width + col.astype(np.uint64))
    repeated = key[1:] == key[:-1]
    if np.any(repeated):
        key = key[np.concatenate(([True], ~repeated))]
        dropped["duplicate_edges"] = int(len(row) - len(key))
        row, col = (key // width).astype(np.int64), (key % width).astype(np.int64)
    if any(dropped.values()):
        warn(
            f"observed edges: dropped {dropped['self_loops']} self-loops and "
            f"{dropped['duplicate_edges']} repeated edges"
        )
    return row, col, n, dropped, graph_fingerprint(row, col, n, sorted_keys=key)


def positions(xyz, n):
    xyz = np.asarray(xyz, np.float64)
    if xyz.ndim != 2 or xyz.shape[1] != 3:
        raise ValueError(f"xyz must have shape (n, 3), got {xyz.shape}")
    xyz = xyz[:n]
    if not np.all(np.isfinite(xyz)):
        raise ValueError("xyz holds non-finite coordinates; a fit needs finite positions")
    check_span(xyz)
    return xyz


def coded_types(mtypes, n, types=None):
    """(type codes, type names) of the first n nodes.

    Integer types are their own codes (names None). Any other column (strings,
    a pandas categorical) maps its values to 0 .. T−1: in the order `types`
    gives, else in a categorical's order, else sorted.
    """
    names = None
    if hasattr(mtypes, "cat") or (hasattr(mtypes, "categories") and hasattr(mtypes, "codes")):
        categorical = mtypes.cat if hasattr(mtypes, "cat") else mtypes
        codes = np.asarray(categorical.codes)[:n].astype(np.int64)
        names = list(categorical.categories)
        if types is not None:
            values = np.asarray(names, dtype=object)[np.maximum(codes, 0)]
            codes, names = _named_codes(values, types), list(types)
        elif np.any(codes < 0):
            raise ValueError("mtypes holds missing values; every node needs a type")
    else:
        values = np.asarray(mtypes)
        if values.ndim != 1:
            raise ValueError("mtypes must be a 1-D sequence of types")
        values = values[:n]
        if types is not None:
            codes, names = _named_codes(values, types), list(types)
        elif values.size and values.dtype.kind in "iu":
            codes = values.astype(np.int64)
            if codes.min() < 0 or codes.max() > 255:
                raise ValueError("mtypes must lie in 0 .. 255")
        elif values.size and values.dtype.kind in "fc":
            raise ValueError("mtypes must be a 1-D sequence of integer types or of names")
        else:
            try:
                names, codes = np.unique(values, return_inverse=True)
            except TypeError:
                raise ValueError(
                    "the type names in mtypes cannot be sorted; give their order with types=[...]"
                ) from None
            names, codes = list(names), codes.astype(np.int64)
    if names is not None and len(names) > 256:
        raise ValueError(f"mtypes holds {len(names)} types; the models take at most 256")
    return codes, None if names is None else tuple(plain_name(v) for v in names)


def type_codes(mtypes, types=None):
    """(codes as uint8, names) of a type column, mapped as the fits map it:
    integers are their own codes (names None); names go to 0 .. T−1 in the
    order `types` gives, else a categorical's order, else sorted."""
    codes, names = coded_types(mtypes, len(mtypes), types)
    return codes.astype(np.uint8), names


def _named_codes(values, types):
    order = list(types)
    if len(set(order)) != len(order):
        raise ValueError("types lists a name more than once")
    if len(order) > 256:
        raise ValueError(f"types lists {len(order)} names; the models take at most 256")
    position = {name: code for code, name in enumerate(order)}
    unique, inverse = np.unique(np.asarray(values, dtype=object), return_inverse=True)
    missing = [v for v in unique if v not in position]
    if missing:
        raise ValueError(f"mtypes holds types that types= does not list: {missing[:5]}")
    return np.array([position[v] for v in unique], np.int64)[inverse]


def size_of(data):
    return None if data is None else len(data)


def type_count(codes, names):
    if names is not None:
        return len(names)
    return int(codes.max()) + 1 if len(codes) else 1
