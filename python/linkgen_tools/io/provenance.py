"""What identifies a sampled graph: model, parameters, inputs, seeds and versions."""

import contextlib
import hashlib
import platform
import sys
from importlib import metadata as package_metadata
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import catalog
from .fileio import plain

if TYPE_CHECKING:
    from ..call import ModelCall

# The user's two seeds and the path that a graph's seeds were derived from.
SeedOrigin = tuple[int, int, tuple[int | str, ...]]


def describe(
    call: "ModelCall", shares: int, seed1: int, seed2: int, origin: "SeedOrigin | None" = None
) -> dict[str, Any]:
    """Metadata that identifies the graph of `call` for `shares` and the seeds: model, parameters,
    inputs, seeds, versions.

    A graph drawn with method "skip" says so under "method"; without the key
    the graph is the scan's. A graph of a model's p1 variant records it under
    "variant" (see `variant_record`). The call's `node_record` adds the node ids'
    column and fingerprint ("ids") and the type names ("types") where there
    are. A graph whose seeds were derived from a user's (`origin`: the user's
    seed1, seed2 and the path of `seeding.derive_seeds`) records them under
    "seed_origin": {"seed1", "seed2", "path"}.
    """
    info = {
        "model": call.model,
        "n": int(call.n),
        "params": {k: plain(v) for k, v in call.params.items()},
        "inputs": {name: fingerprint(name, array, call.n) for name, array in call.nodes.items()},
        "shares": int(shares),
        "seed1": int(seed1),
        "seed2": int(seed2),
        "versions": versions(),
    }
    if call.method != "scan":
        info["method"] = call.method
    if call.variant is not None:
        info["variant"] = variant_record(call.variant, call.n)
    info.update({key: plain(value) for key, value in call.node_record.items()})
    if origin is not None:
        user1, user2, path = origin
        info["seed_origin"] = {"seed1": int(user1), "seed2": int(user2), "path": list(path)}
    return info


def fingerprint(name: str, array: Any, n: int) -> dict[str, Any]:
    """Shape, dtype and SHA-256 of the first n entries of node array `name`, as sampled."""
    return _digest(np.asarray(array)[: max(int(n), 0)], catalog.NODE_ARRAYS[name][1])


def _digest(array: Any, dtype: Any) -> dict[str, Any]:
    array = np.ascontiguousarray(array, dtype=dtype)
    digest = hashlib.sha256(array.tobytes()).hexdigest()
    return {"shape": list(array.shape), "dtype": str(array.dtype), "sha256": digest}


def variant_record(variant: Any, n: int) -> dict[str, Any]:
    """The p1 variant of a graph as its metadata holds it: each propensity by the shape, dtype and
    SHA-256 of its first n entries as float64 (one number per node, too many to list), the
    reciprocity as it is, a number or a table by type pair (null for −inf)."""
    record: dict[str, Any] = {}
    for name, value in variant.items():
        array = np.asarray(value, np.float64)
        if name == "reciprocity":
            values = array.astype(object)
            values[np.isneginf(array)] = None
            record[name] = values.tolist()
        else:
            record[name] = _digest(array[: max(int(n), 0)], np.float64)
    return record


GRAPH_FINGERPRINT = "linkgen-graph-1"


def graph_fingerprint(row: Any, col: Any, n: int, sorted_keys: Any = None) -> dict[str, Any]:
    """What tells one graph from another: {"n", "edges", "sha256"}.

    The SHA-256 is over canonical bytes: the text "linkgen-graph-1", n as an
    unsigned 64-bit little-endian integer, then the distinct edges as
    row * n + col in the same form, ascending. Edge order and repeated
    edges do not change it; node labels do. `sorted_keys`, the distinct
    keys already sorted, spares the sort.
    """
    n = int(n)
    if sorted_keys is None:
        row = np.asarray(row, np.uint64)
        col = np.asarray(col, np.uint64)
        sorted_keys = np.unique(row * np.uint64(n) + col)
    keys = np.ascontiguousarray(sorted_keys, dtype="<u8")
    digest = hashlib.sha256(GRAPH_FINGERPRINT.encode())
    digest.update(n.to_bytes(8, "little"))
    digest.update(keys.tobytes())
    return {"n": n, "edges": int(len(keys)), "sha256": digest.hexdigest()}


def versions() -> dict[str, str]:
    found = {"python": platform.python_version()}
    for name in ("linkgen", "numpy", "pyarrow", "dask", "distributed"):
        if name in ("dask", "distributed") and name not in sys.modules:
            continue
        with contextlib.suppress(package_metadata.PackageNotFoundError):
            found[name] = package_metadata.version(name)
    return found
