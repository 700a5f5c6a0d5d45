"""Node ids: a node table's id column, by which edge files may name their nodes.

Without an id column, node i is row i of the node table and an edge file
names nodes by that row index, counted from 0. With one (`--columns
id=NAME`, or a column named "id", "node" or "node_id", found by itself), an
edge file that carries no record of its own nodes names them by id: whole
numbers (body ids, say) or text, mapped to the rows that hold them. The
graph is then the same whatever the order of the table's rows. Files that
linkgen samples record their nodes and hold row indices, with the id
column's name and fingerprint in their record (`record`).
"""

import hashlib
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..errors import InputError
from .fileio import PathLike

ID_ROLE = "id"
# Names that mark a column as the nodes' ids without --columns id=NAME.
ID_COLUMNS = ("id", "node", "node_id")


@dataclass(frozen=True)
class NodeIds:
    """The id of each row of a node table, from its column `column`.

    `values` are int64 (whole numbers) or str (text), one per row, no two
    alike.
    """

    column: str
    values: np.ndarray

    def __len__(self) -> int:
        return len(self.values)

    def rows(self, named: Any, path: PathLike, what: str) -> np.ndarray:
        """The rows (int64) of the nodes that `named` names by id; InputError naming the first unknown one.

        `what` says where the ids come from in `path` ("column 'pre'", say).
        """
        named = _comparable(np.asarray(named), self.values, path, what)
        order = np.argsort(self.values, kind="stable")
        ordered = self.values[order]
        where = np.searchsorted(ordered, named)
        found = where < len(ordered)
        found[found] = ordered[where[found]] == named[found]
        if not found.all():
            first = int(np.flatnonzero(~found)[0])
            raise InputError(
                f"{path}: {what} names node {named[first].item()!r} (edge {first}), which is not in the id "
                f"column {self.column!r} of the node table; every node an edge names needs a row there"
            )
        return order[where].astype(np.int64)

    def of_rows(self, rows: Any) -> np.ndarray:
        """The ids of rows `rows`."""
        return self.values[np.asarray(rows, dtype=np.int64)]

    def record(self) -> dict[str, Any]:
        """What a file records of the ids: the column's name, its length, type and SHA-256."""
        if self.values.dtype.kind == "U":
            data = "\0".join(self.values.tolist()).encode()
        else:
            data = np.ascontiguousarray(self.values, dtype=np.int64).tobytes()
        kind = "text" if self.values.dtype.kind == "U" else "int64"
        return {"column": self.column, "n": len(self), "dtype": kind, "sha256": hashlib.sha256(data).hexdigest()}


def id_column(table: Mapping[str, Any], path: PathLike, mapping: Mapping[str, str]) -> str | None:
    """The name of the id column: the one `mapping` names (an empty name for none), else a column
    called "id", "node" or "node_id"; None where there is none."""
    if ID_ROLE in mapping:
        name = mapping[ID_ROLE]
        if name and name not in table:
            have = ", ".join(table) or "none"
            raise InputError(
                f"{path} has no column {name!r} (the id of each node, from --columns id={name}); its columns: {have}"
            )
        return name or None
    found = [name for name in ID_COLUMNS if name in table]
    if len(found) > 1:
        raise InputError(
            f"{path} has the columns {' and '.join(repr(name) for name in found)}, either of which could be the "
            f"nodes' ids; name it with --columns id=NAME (or --columns id= for none)"
        )
    return found[0] if found else None


def read_ids(table: Mapping[str, Any], path: PathLike, mapping: Mapping[str, str]) -> NodeIds | None:
    """The node ids of a node table's columns `table`, or None where it has no id column."""
    column = id_column(table, path, mapping)
    if column is None:
        return None
    values = np.asarray(table[column])
    how = "the nodes' ids (name another column with --columns id=NAME, or none with --columns id=)"
    missing = _missing(values)
    if missing is not None:
        raise InputError(f"{path}: column {column!r} has no value in row {missing}; as {how}, every row needs one")
    if values.dtype.kind in "iu":
        if values.dtype.kind == "u" and len(values) and values.max() > np.iinfo(np.int64).max:
            raise InputError(f"{path}: column {column!r} holds ids beyond 2^63 - 1")
        values = values.astype(np.int64)
    elif values.dtype.kind == "f" and np.all(values == np.round(values)) and np.all(np.abs(values) < 2**53):
        values = values.astype(np.int64)
    elif values.dtype.kind in "OUS" and all(isinstance(value, str) for value in values.tolist()):
        values = values.astype(str)
    else:
        raise InputError(f"{path}: column {column!r} must hold whole numbers or text to serve as {how}")
    order = np.argsort(values, kind="stable")
    repeated = np.flatnonzero(values[order][1:] == values[order][:-1])
    if len(repeated):
        first, second = sorted(int(row) for row in order[repeated[0] : repeated[0] + 2])
        raise InputError(
            f"{path}: the id {values[first].item()!r} of column {column!r} is in rows {first} and {second}; as {how}, "
            "each id names one node"
        )
    return NodeIds(column, values)


def _missing(values: np.ndarray) -> int | None:
    """The first row without a value (None, NaN), or None."""
    if values.dtype.kind == "f":
        empty = np.isnan(values)
    elif values.dtype.kind == "O":
        empty = np.array([value is None for value in values.tolist()], dtype=bool)
    else:
        return None
    return int(np.flatnonzero(empty)[0]) if empty.any() else None


def _comparable(named: np.ndarray, ids: np.ndarray, path: PathLike, what: str) -> np.ndarray:
    """The ids an edge file gives, in the type of the id column: whole numbers as int64, text as str."""
    missing = _missing(named)
    if missing is not None:
        raise InputError(f"{path}: {what} has no value in edge {missing}; every edge names two nodes")
    if named.dtype.kind == "f":
        whole = np.isfinite(named) & (named == np.round(named))
        if not whole.all():
            first = int(np.flatnonzero(~whole)[0])
            raise InputError(
                f"{path}: {what} names node {named[first].item()!r} (edge {first}); ids are whole numbers or text"
            )
        named = named.astype(np.int64)
    if named.dtype.kind in "iu":
        named = named.astype(np.int64)
        return named if ids.dtype.kind != "U" else named.astype(str)
    if named.dtype.kind in "OUS" and all(isinstance(value, str) for value in named.tolist()):
        named = np.char.strip(named.astype(str))
        if ids.dtype.kind == "U":
            return named
        # Whole-number ids written as text.
        numbers = [_integer_text(text) for text in named.tolist()]
        if not all(numbers):
            first = numbers.index(False)
            raise InputError(
                f"{path}: {what} names node {named[first].item()!r} (edge {first}), but the ids of the node table "
                "are whole numbers"
            )
        return named.astype(np.int64)
    raise InputError(f"{path}: {what} must hold node ids, whole numbers or text")


def _integer_text(text: str) -> bool:
    try:
        int(text)
    except ValueError:
        return False
    return True
