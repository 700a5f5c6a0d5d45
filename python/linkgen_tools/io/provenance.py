"""What identifies a sampled graph: model, parameters, inputs, seeds and versions."""

import contextlib
import hashlib
import platform
import sys
from collections.abc import Mapping
from importlib import metadata as package_metadata
from typing import Any

import numpy as np

from .. import catalog
from .fileio import plain


def describe(
    model: str,
    n: int,
    params: Mapping[str, Any],
    nodes: Mapping[str, Any],
    shares: int,
    seed1: int,
    seed2: int,
    method: str = "scan",
) -> dict[str, Any]:
    """Metadata that identifies a sampled graph: model, parameters, inputs, seeds, versions.

    A graph drawn with method "skip" says so under "method"; without the key
    the graph is the scan's.
    """
    info = {
        "model": model,
        "n": int(n),
        "params": {k: plain(v) for k, v in params.items()},
        "inputs": {name: fingerprint(name, array, n) for name, array in nodes.items()},
        "shares": int(shares),
        "seed1": int(seed1),
        "seed2": int(seed2),
        "versions": versions(),
    }
    if method != "scan":
        info["method"] = method
    return info


def fingerprint(name: str, array: Any, n: int) -> dict[str, Any]:
    """Shape, dtype and SHA-256 of the first n entries of node array `name`, as sampled."""
    array = np.ascontiguousarray(np.asarray(array)[: max(int(n), 0)], dtype=catalog.NODE_ARRAYS[name][1])
    digest = hashlib.sha256(array.tobytes()).hexdigest()
    return {"shape": list(array.shape), "dtype": str(array.dtype), "sha256": digest}


def versions() -> dict[str, str]:
    found = {"python": platform.python_version()}
    for name in ("linkgen", "numpy", "pyarrow", "dask", "distributed"):
        if name in ("dask", "distributed") and name not in sys.modules:
            continue
        with contextlib.suppress(package_metadata.PackageNotFoundError):
            found[name] = package_metadata.version(name)
    return found
