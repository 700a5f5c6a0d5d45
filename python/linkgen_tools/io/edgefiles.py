"""Edges in files: a Parquet dataset (see `linkgen_tools.shards`), a NumPy `.npz` or a CSV file.

An `.npz` file holds arrays "row", "col" and "metadata" (a JSON string); a
CSV file has the header "row,col". Every file is written under a temporary
name and renamed when complete, so a failed run leaves nothing that looks
finished.
"""

import json
from pathlib import Path
from typing import Any

import numpy as np

from . import outputs
from .fileio import PathLike, atomic_path, reading
from ..errors import InputError
from ..extras import require
from .nodes import read_columns


def output_kind(path: PathLike) -> str:
    """ "npz", "csv" or "parquet" (a dataset folder) by the output path's suffix."""
    suffix = Path(path).suffix.lower()
    return {".npz": "npz", ".csv": "csv"}.get(suffix, "parquet")


def write_edges(path: "PathLike | outputs.Claim", row: Any, col: Any, info: Any, overwrite: bool = True) -> None:
    """Write a whole graph to an `.npz` or `.csv` file (Parquet datasets: `shards`).

    With `overwrite` false, a file at `path` is never replaced; either way,
    none that appears while this writes (see `fileio.atomic_path`; `path`
    may be an `outputs.Claim`).
    """
    kind = output_kind(path.path if isinstance(path, outputs.Claim) else path)
    row = np.asarray(row, dtype=np.uint32)
    col = np.asarray(col, dtype=np.uint32)
    with atomic_path(path, replace=overwrite) as temporary:
        if kind == "npz":
            with open(temporary, "wb") as stream:
                np.savez(stream, row=row, col=col, metadata=np.array(json.dumps(info)))
        elif kind == "csv":
            with open(temporary, "w") as stream:
                stream.write("row,col\n")
                for start in range(0, len(row), 1 << 20):
                    block = np.column_stack((row[start : start + (1 << 20)], col[start : start + (1 << 20)]))
                    np.savetxt(stream, block, fmt="%d", delimiter=",")
        else:
            raise ValueError(f"write_edges writes .npz and .csv files, not {path}")


def read_edges(path: PathLike) -> tuple[np.ndarray, np.ndarray, dict[str, Any] | None]:
    """(row, col, metadata) from a Parquet dataset or file, an `.npz` or a `.csv` file.

    metadata is None where the file carries none (CSV, plain Parquet).
    """
    from .. import shards

    path = Path(path)
    if path.is_dir():
        return shards.read_dataset(path)
    if not path.is_file():
        raise InputError(f"{path}: no such file or dataset")
    kind = output_kind(path)
    if kind == "npz":
        with reading(path):
            with np.load(path, allow_pickle=False) as data:
                if "row" not in data or "col" not in data:
                    raise InputError(f"{path}: an edge .npz file holds arrays 'row' and 'col'")
                info = json.loads(str(data["metadata"])) if "metadata" in data else None
                return _indices(data["row"], path), _indices(data["col"], path), info
    if kind == "csv":
        table = read_columns(path)
    else:
        parquet = require("pyarrow.parquet", "cli")
        with reading(path):
            loaded = parquet.read_table(path)
        table = {name: loaded.column(name).to_numpy() for name in loaded.column_names}
    if "row" not in table or "col" not in table:
        raise InputError(f"{path}: an edge file has the columns 'row' and 'col'")
    return _indices(table["row"], path), _indices(table["col"], path), None


def _indices(values: Any, path: PathLike) -> np.ndarray:
    """An edge column as uint32 node indices; whatever else it holds is refused, in every format alike."""
    values = np.asarray(values)
    if values.ndim != 1:
        raise InputError(f"{path}: an edge column is one-dimensional, not of shape {values.shape}")
    if len(values) == 0:
        # A file with a header and no edges: no values to be of any type.
        return np.empty(0, np.uint32)
    if values.dtype.kind not in "iu":
        shown = values[0]
        if values.dtype.kind == "f":
            with np.errstate(invalid="ignore"):
                whole = np.isfinite(values) & (np.floor(values) == values) & (values >= 0)
            shown = values[np.argmin(whole)]
        shown = shown.item() if isinstance(shown, np.generic) else shown
        raise InputError(
            f"{path}: edge columns must hold node indices (whole numbers from 0), found {shown!r} "
            f"(a column of {values.dtype})"
        )
    if values.min() < 0 or values.max() >= 2**32:
        shown = int(values.min()) if values.min() < 0 else int(values.max())
        raise InputError(
            f"{path}: edge columns must hold node indices (whole numbers from 0 to 2^32 - 1), found {shown}"
        )
    return values.astype(np.uint32)
