"""What identifies a sampled graph: model, parameters, inputs, seeds and versions."""

import contextlib
import hashlib
import platform
import sys
from importlib import metadata as package_metadata

import numpy as np

from . import catalog
from ._fileio import plain


def describe(model, n, params, nodes, shares, seed1, seed2):
    """Metadata that identifies a sampled graph: model, parameters, inputs, seeds, versions."""
    return {
        "model": model,
        "n": int(n),
        "params": {k: plain(v) for k, v in params.items()},
        "inputs": {name: fingerprint(name, array, n) for name, array in nodes.items()},
        "shares": int(shares),
        "seed1": int(seed1),
        "seed2": int(seed2),
        "versions": versions(),
    }


def fingerprint(name, array, n):
    """Shape, dtype and SHA-256 of the first n entries of node array `name`, as sampled."""
    array = np.ascontiguousarray(np.asarray(array)[: max(int(n), 0)], dtype=catalog.NODE_ARRAYS[name][1])
    digest = hashlib.sha256(array.tobytes()).hexdigest()
    return {"shape": list(array.shape), "dtype": str(array.dtype), "sha256": digest}


def versions():
    found = {"python": platform.python_version()}
    for name in ("linkgen", "numpy", "pyarrow", "dask", "distributed"):
        if name in ("dask", "distributed") and name not in sys.modules:
            continue
        with contextlib.suppress(package_metadata.PackageNotFoundError):
            found[name] = package_metadata.version(name)
    return found
