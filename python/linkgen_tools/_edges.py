"""Edges: one sampled graph, or one range of its shares, as two numpy arrays."""

from typing import Any

import numpy as np

from .extras import require


def _csr_parts(n, row, col):
    """(indices, indptr) of the adjacency matrix, or None if some row's edges are not contiguous.

    A sampled graph holds each row's edges in one run, by increasing column,
    since a row belongs to one share: building CSR is then moving whole runs,
    without the sort and the 64-bit copies of the general conversion.
    """
    count = len(row)
    index_dtype = np.int32 if count < 2**31 else np.int64
    if count == 0:
        return np.zeros(0, dtype=index_dtype), np.zeros(n + 1, dtype=index_dtype)
    starts = np.flatnonzero(row[1:] != row[:-1]) + 1
    starts = np.concatenate(([0], starts))
    lengths = np.diff(np.append(starts, count))
    run_rows = row[starts]
    if len(np.unique(run_rows)) != len(run_rows):
        return None
    row_lengths = np.zeros(n, dtype=np.int64)
    row_lengths[run_rows] = lengths
    indptr = np.zeros(n + 1, dtype=index_dtype)
    np.cumsum(row_lengths, out=indptr[1:])
    targets = indptr[run_rows]
    indices = np.empty(count, dtype=index_dtype)
    if len(starts) * 32 > count:
        # Short runs: one vectorised scatter beats a Python step per run.
        indices[np.repeat(targets - starts, lengths) + np.arange(count)] = col
    else:
        for start, target, length in zip(starts.tolist(), targets.tolist(), lengths.tolist()):
            indices[target : target + length] = col[start : start + length]
    return indices, indptr


class Edges:
    """The edges of a graph sampled by linkgen_tools.

    Edge j runs from node row[j] to node col[j]; both are numpy uint32 arrays,
    in linkgen's order (by share, then by row, then by column). Together with
    model, params, n, shares, seed1, seed2 and method the result says
    everything needed to draw the same graph again, with linkgen_tools or, for
    method "scan", with linkgen.
    """

    __slots__ = ("row", "col", "n", "shares", "seed1", "seed2", "model", "params", "share_range", "method")

    def __init__(self, row, col, *, n, shares, seed1, seed2, model, params, share_range, method="scan"):
        self.row = row
        self.col = col
        self.n = n
        self.shares = shares
        self.seed1 = seed1
        self.seed2 = seed2
        self.model = model
        self.params = params
        self.share_range = share_range
        self.method = method

    def __len__(self) -> int:
        return len(self.row)

    def __getattr__(self, name):
        # The model's parameters read like attributes: edges.p, edges.xyz, ...
        try:
            return object.__getattribute__(self, "params")[name]
        except (KeyError, AttributeError):
            raise AttributeError(f"'Edges' object has no attribute '{name}'") from None

    def __repr__(self) -> str:
        first, last = self.share_range
        part = "" if (first, last) == (0, self.shares) else f", share_range=({first}, {last})"
        if self.method != "scan":
            part += f" method={self.method}"
        return (
            f"<Edges {self.model} n={self.n} edges={len(self)} shares={self.shares}{part} "
            f"seed1={self.seed1} seed2={self.seed2}>"
        )

    def to_dict(self) -> dict[str, list[int]]:
        """The edges in linkgen's format: {"row": [...], "col": [...]} of Python ints."""
        return {"row": self.row.tolist(), "col": self.col.tolist()}

    def to_scipy(self, format: str = "csr", dtype: Any = np.float64) -> Any:
        """The adjacency matrix as a scipy.sparse array of shape (n, n), 1 for each edge."""
        sparse = require("scipy.sparse", "scipy")
        data = np.ones(len(self), dtype=dtype)
        csr = _csr_parts(self.n, self.row, self.col)
        if csr is None:
            matrix = sparse.coo_array((data, (self.row, self.col)), shape=(self.n, self.n))
        else:
            matrix = sparse.csr_array((data, *csr), shape=(self.n, self.n))
        return matrix.asformat(format)

    def to_networkx(self) -> Any:
        """A networkx.DiGraph with all n nodes, the isolated ones included."""
        networkx = require("networkx", "networkx")
        graph = networkx.DiGraph()
        graph.add_nodes_from(range(self.n))
        graph.add_edges_from(zip(self.row.tolist(), self.col.tolist()))
        return graph
