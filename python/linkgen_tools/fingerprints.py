"""Fingerprints of a measured graph and of its node data, for records that must say what they describe.

The edges' fingerprint is the one fits record and `compare` checks
(`io.provenance.graph_fingerprint`): it depends neither on the edges' order
nor on repeats, and has n and the count of distinct edges beside the
SHA-256. Each node array's is that of the samplers' records
(`io.provenance.fingerprint`: shape, dtype and SHA-256 of the first n
entries as sampled).
"""

from collections.abc import Mapping
from typing import Any


from . import catalog, stats
from .io.provenance import fingerprint as node_fingerprint
from .io.provenance import graph_fingerprint

__all__ = ["fingerprint", "same_graph"]


def fingerprint(edges: Any, nodes: Mapping[str, Any], n: int | None = None) -> dict[str, Any]:
    """{"edges": {"n", "edges", "sha256"}, "nodes": {name: {"shape", "dtype", "sha256"}}} of a graph in
    any form `linkgen_tools.stats` takes and its node arrays ("xyz", "depths", "mtypes" as type codes)."""
    row, col, n = stats.edge_arrays(edges, n)
    if n is None:
        raise ValueError("n is needed for the fingerprint of a (row, col) pair")
    return {
        "edges": graph_fingerprint(row, col, n),
        "nodes": {
            name: node_fingerprint(name, nodes[name], n) for name in catalog.NODE_ARRAYS if nodes.get(name) is not None
        },
    }


def same_graph(first: Mapping[str, Any] | None, second: Mapping[str, Any] | None) -> bool:
    """Whether two fingerprints are of the same edges (both known and equal)."""
    return bool(first and second and first.get("edges") == second.get("edges"))
