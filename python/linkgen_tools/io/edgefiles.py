"""Edges in files: a Parquet dataset (see `linkgen_tools.shards`), a NumPy `.npz` or a CSV file.

An `.npz` file holds arrays "row", "col" and "metadata" (a JSON string); a
CSV file has the header "row,col". Other columns (or arrays) can be read
instead (`parse_edge_columns`). Edges name nodes by row index, counted from
0, or by the node table's ids (`identity`) in a file without a record of its
nodes. Every file is written under a temporary name and renamed when
complete, so a failed run leaves nothing that looks finished.
"""

import csv
import json
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from . import outputs
from .fileio import PathLike, atomic_path, reading
from ..errors import InputError
from ..extras import require
from .identity import NodeIds
from .nodes import read_columns

EDGE_ROLES = ("row", "col")


def parse_edge_columns(text: str | None) -> dict[str, str]:
    """The columns of the edges' sources and targets, from "row=pre,col=post" or "pre,post"."""
    mapping = {role: role for role in EDGE_ROLES}
    if not text:
        return mapping
    items = [item.strip() for item in text.split(",")]
    if all("=" in item for item in items):
        for item in items:
            role, _, name = (part.strip() for part in item.partition("="))
            if role not in EDGE_ROLES or not name:
                raise InputError(f"bad --edge-columns item {item!r}: use row=NAME and col=NAME, e.g. row=pre,col=post")
            mapping[role] = name
        return mapping
    if len(items) != 2 or not all(items) or any("=" in item for item in items):
        raise InputError(f"bad --edge-columns {text!r}: give the source and target columns, e.g. pre,post")
    return dict(zip(EDGE_ROLES, items))


def output_kind(path: PathLike) -> str:
    """ "npz", "csv" or "parquet" (a dataset folder) by the output path's suffix."""
    suffix = Path(path).suffix.lower()
    return {".npz": "npz", ".csv": "csv"}.get(suffix, "parquet")


def write_edges(
    path: "PathLike | outputs.Claim",
    row: Any,
    col: Any,
    info: Any,
    overwrite: bool = True,
    ids: NodeIds | None = None,
) -> None:
    """Write a whole graph to an `.npz` or `.csv` file (Parquet datasets: `shards`).

    With `ids`, the node table's ids of the rows: an `.npz` file keeps them
    as the array "ids" beside its row indices, and a `.csv` file, which has
    no record of its nodes, names the nodes by them. With `overwrite` false,
    a file at `path` is never replaced; either way, none that appears while
    this writes (see `fileio.atomic_path`; `path` may be an `outputs.Claim`).
    """
    kind = output_kind(path.path if isinstance(path, outputs.Claim) else path)
    row = np.asarray(row, dtype=np.uint32)
    col = np.asarray(col, dtype=np.uint32)
    with atomic_path(path, replace=overwrite) as temporary:
        if kind == "npz":
            arrays = {"row": row, "col": col, "metadata": np.array(json.dumps(info))}
            if ids is not None:
                arrays["ids"] = ids.values
            with open(temporary, "wb") as stream:
                np.savez(stream, **arrays)
        elif kind == "csv":
            with open(temporary, "w", newline="") as stream:
                stream.write("row,col\n")
                for start in range(0, len(row), 1 << 20):
                    block = (row[start : start + (1 << 20)], col[start : start + (1 << 20)])
                    if ids is None:
                        np.savetxt(stream, np.column_stack(block), fmt="%d", delimiter=",")
                    elif ids.values.dtype.kind == "U":
                        csv.writer(stream, lineterminator="\n").writerows(
                            zip(*(ids.of_rows(b).tolist() for b in block))
                        )
                    else:
                        np.savetxt(stream, np.column_stack([ids.of_rows(b) for b in block]), fmt="%d", delimiter=",")
        else:
            raise ValueError(f"write_edges writes .npz and .csv files, not {path}")


def read_edges(
    path: PathLike, columns: Mapping[str, str] | None = None, ids: NodeIds | None = None
) -> tuple[np.ndarray, np.ndarray, dict[str, Any] | None]:
    """(row, col, metadata) from a Parquet dataset or file, an `.npz` or a `.csv` file.

    `columns` names the columns (or arrays) of the sources and targets
    (`parse_edge_columns`; "row" and "col" by default). With `ids`, a file
    without a record of its nodes names them by id; the rows of the node
    table that hold them are returned. metadata is None where the file
    carries none (CSV, plain Parquet).
    """
    from .. import shards

    columns = dict(columns or parse_edge_columns(None))
    path = Path(path)
    if path.is_dir():
        if columns != parse_edge_columns(None):
            raise InputError(f"{path}: a dataset's edges are in its columns row and col; leave out --edge-columns")
        return shards.read_dataset(path)
    if not path.is_file():
        raise InputError(f"{path}: no such file or dataset")
    source, target, info = _edge_values(path, columns)
    if ids is not None and not (info and "n" in info):
        return (
            ids.rows(source, path, f"column {columns['row']!r}").astype(np.uint32),
            ids.rows(target, path, f"column {columns['col']!r}").astype(np.uint32),
            info,
        )
    return _indices(source, path), _indices(target, path), info


def _edge_values(path: Path, columns: Mapping[str, str]) -> tuple[np.ndarray, np.ndarray, dict[str, Any] | None]:
    """The sources and targets of an edge file as they are written, and its metadata."""
    row, col = columns["row"], columns["col"]
    how = "" if (row, col) == EDGE_ROLES else " (--edge-columns)"
    if output_kind(path) == "npz":
        with reading(path):
            with np.load(path, allow_pickle=False) as data:
                if row not in data or col not in data:
                    have = ", ".join(name for name in data.files if name != "metadata") or "none"
                    raise InputError(
                        f"{path}: an edge .npz file holds arrays {row!r} and {col!r}{how}; its arrays: {have}; "
                        "name others with --edge-columns row=NAME,col=NAME"
                    )
                info = json.loads(str(data["metadata"])) if "metadata" in data else None
                return data[row], data[col], info
    if output_kind(path) == "csv":
        table = read_columns(path)
    else:
        parquet = require("pyarrow.parquet", "cli")
        with reading(path):
            loaded = parquet.read_table(path)
        table = {name: loaded.column(name).to_numpy() for name in loaded.column_names}
    if row not in table or col not in table:
        have = ", ".join(table) or "none"
        raise InputError(
            f"{path}: an edge file has the columns {row!r} and {col!r}{how}; its columns: {have}; "
            "name others with --edge-columns row=NAME,col=NAME"
        )
    return table[row], table[col], None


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
