"""Fingerprints of a measured graph and of its node data, for records that must say what they describe.

The edges' fingerprint does not depend on their order: the edges are sorted
by source, then target, and the SHA-256 is taken of the sources, then the
targets, as little-endian unsigned 64-bit integers, with n and the edge
count beside it. Each node array's is that of the samplers' records
(`io.provenance.fingerprint`: shape, dtype and SHA-256 of the first n
entries as sampled).
"""

import hashlib
from collections.abc import Mapping
from typing import Any

import numpy as np

from . import catalog, stats
from .io.provenance import fingerprint as node_fingerprint

__all__ = ["fingerprint", "same_graph"]


def fingerprint(edges: Any, nodes: Mapping[str, Any], n: int | None = None) -> dict[str, Any]:
    """{"edges": {"n", "count", "sha256"}, "nodes": {name: {"shape", "dtype", "sha256"}}} of a graph in
    any form `linkgen_tools.stats` takes and its node arrays ("xyz", "depths", "mtypes" as type codes)."""
    row, col, n = stats.edge_arrays(edges, n)
    if n is None:
        raise ValueError("n is needed for the fingerprint of a (row, col) pair")
    order = np.lexsort((col, row))
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(row[order], dtype="<u8").tobytes())
    digest.update(np.ascontiguousarray(col[order], dtype="<u8").tobytes())
    return {
        "edges": {"n": int(n), "count": int(len(row)), "sha256": digest.hexdigest()},
        "nodes": {
            name: node_fingerprint(name, nodes[name], n) for name in catalog.NODE_ARRAYS if nodes.get(name) is not None
        },
    }


def same_graph(first: Mapping[str, Any] | None, second: Mapping[str, Any] | None) -> bool:
    """Whether two fingerprints are of the same edges (both known and equal)."""
    return bool(first and second and first.get("edges") == second.get("edges"))
