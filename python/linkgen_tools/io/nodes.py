"""Reading nodes from files: CSV, Parquet or JSON (a list of records, or an object of columns).

Node i is row i; the columns x, y, z, depth and mtype are read where the
model needs them, under other names if `--columns` maps them. An id column
(`identity`) lets edge files name the nodes by id instead of by row.
"""

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .. import catalog
from .fileio import PathLike, existing, load_json, reading
from ..errors import InputError
from ..extras import require
from .identity import ID_ROLE, NodeIds, read_ids

COLUMN_ROLES = ("x", "y", "z", "depth", "mtype")


def parse_columns(text: str | None) -> dict[str, str]:
    """Map column roles to file column names from "x,y,z,depth,mtype" or "depth=layer,mtype=type".

    "id=NAME" names the id column, "id=" says there is none; without it the
    id column is looked for by its name (`identity.id_column`).
    """
    mapping = {role: role for role in COLUMN_ROLES}
    if not text:
        return mapping
    items = [item.strip() for item in text.split(",")]
    if any("=" in item for item in items):
        for item in items:
            role, sep, name = item.partition("=")
            role, name = role.strip(), name.strip()
            if not sep or role not in (*COLUMN_ROLES, ID_ROLE) or not (name or role == ID_ROLE):
                raise InputError(
                    f"bad --columns item {item!r}: use ROLE=NAME with ROLE one of {', '.join((*COLUMN_ROLES, ID_ROLE))}"
                )
            mapping[role] = name
        return mapping
    if len(items) > len(COLUMN_ROLES):
        raise InputError(f"--columns names at most {len(COLUMN_ROLES)} columns (x,y,z,depth,mtype)")
    for role, name in zip(COLUMN_ROLES, items):
        if name:
            mapping[role] = name
    return mapping


def read_columns(path: PathLike) -> dict[str, np.ndarray]:
    """All columns of a node file as {name: numpy array}."""
    path = existing(path)
    suffix = path.suffix.lower()
    if suffix == ".json":
        data = load_json(path)
        if isinstance(data, list):
            if not all(isinstance(record, dict) for record in data):
                raise InputError(f"{path}: a JSON node file is a list of objects or an object of columns")
            names = list(data[0]) if data else []
            data = {name: [record.get(name) for record in data] for name in names}
        if not isinstance(data, dict):
            raise InputError(f"{path}: a JSON node file is a list of objects or an object of columns")
        return {name: _json_array(_json_column(path, name, values)) for name, values in data.items()}
    if suffix == ".csv":
        csv = require("pyarrow.csv", "cli")
        with reading(path):
            table = csv.read_csv(path)
    elif suffix in (".parquet", ".pq"):
        parquet = require("pyarrow.parquet", "cli")
        with reading(path):
            table = parquet.read_table(path)
    else:
        raise InputError(f"{path}: node files are .csv, .parquet or .json, not {suffix or 'no suffix'}")
    names = table.column_names
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        raise InputError(f"{path}: the column name {twice[0]!r} appears more than once; name each column once")
    return {name: table.column(name).to_numpy() for name in names}


def _json_array(values: list[Any]) -> np.ndarray:
    """A JSON column as an array: numbers with null (or a missing field) as NaN, anything else as it is."""

    def number(value: object) -> bool:
        return isinstance(value, int | float) and not isinstance(value, bool)

    if any(value is None for value in values) and all(value is None or number(value) for value in values):
        return np.array([np.nan if value is None else value for value in values], dtype=np.float64)
    try:
        return np.asarray(values)
    except (ValueError, OverflowError):
        return np.asarray(values, dtype=object)


def _json_column(path: PathLike, name: str, values: Any) -> list[Any]:
    """A column as a list: a list as it is, or an object keyed by node index, as pandas' to_json() writes."""
    if isinstance(values, list):
        return values
    if isinstance(values, dict):
        try:
            order = sorted((int(key), key) for key in values)
        except ValueError:
            raise InputError(f"{path}: column {name!r} is an object whose keys are not node indices") from None
        if [index for index, _ in order] != list(range(len(order))):
            raise InputError(f"{path}: column {name!r} is keyed by node index, but not by 0 to {len(order) - 1}")
        return [values[key] for _, key in order]
    raise InputError(f"{path}: column {name!r} is a single value; a column is a list or an object keyed by node index")


@dataclass(frozen=True)
class NodeTable:
    """The nodes of a node file: their number, the arrays a model reads, their ids (None without) and,
    where the types are names mapped to codes, the name of each code."""

    n: int
    arrays: dict[str, np.ndarray]
    ids: NodeIds | None
    type_names: tuple[Any, ...] | None = None


def read_node_table(
    path: PathLike,
    model: str | None,
    columns: str | Mapping[str, str] | None = None,
    named_types: bool = False,
) -> NodeTable:
    """The nodes in `path` with the arrays that `model` reads ("xyz", "depths", "mtypes") and the ids.

    With `named_types`, a type column of names (strings) is returned as it is,
    for the caller to map to type codes; without, types must be whole numbers.
    """
    mapping = dict(columns) if isinstance(columns, Mapping) else parse_columns(columns)
    table = read_columns(path)
    n = len(next(iter(table.values()))) if table else 0
    arrays = {
        array: node_array(table, path, array, mapping, model or "", named_types)
        for array in (catalog.node_arrays(model) if model else ())
    }
    return NodeTable(n, arrays, read_ids(table, path, mapping))


def read_nodes(
    path: PathLike, model: str, columns: str | dict[str, str] | None = None, named_types: bool = False
) -> tuple[int, dict[str, np.ndarray]]:
    """(n, {"xyz": ..., "depths": ..., "mtypes": ...}) with the arrays that `model` reads (see `read_node_table`)."""
    nodes = read_node_table(path, model, columns, named_types)
    return nodes.n, nodes.arrays


def node_array(
    table: Mapping[str, Any],
    path: PathLike,
    array: str,
    mapping: Mapping[str, str],
    why: str,
    named_types: bool = False,
) -> np.ndarray:
    """Node array `array` ("xyz", "depths" or "mtypes") from the columns of a node file, for `why`."""
    roles, _ = catalog.NODE_ARRAYS[array]
    values = []
    for role in roles:
        name = mapping[role]
        if name not in table:
            have = ", ".join(table) or "none"
            raise InputError(
                f"{path} has no column {name!r} (the {role} of each node, needed by {why}); "
                f"its columns: {have}; choose others with --columns"
            )
        values.append(table[name])
    if array == "mtypes":
        return _types(values[0], path, mapping["mtype"], named_types)
    for role, column_values in zip(roles, values):
        _check_numbers(column_values, path, mapping[role])
    stacked = np.column_stack([np.asarray(v, dtype=np.float64) for v in values])
    return stacked if array == "xyz" else stacked[:, 0].copy()


_KINDS = {
    "b": "true/false values",
    "M": "dates or times",
    "m": "time spans",
    "U": "text",
    "S": "text",
    "O": "text or mixed values",
    "c": "complex numbers",
}


def _check_numbers(values: Any, path: PathLike, name: str) -> None:
    """Only integer and float columns are numbers: text that spells one, dates, true/false are not."""
    values = np.asarray(values)
    if values.dtype.kind in "iuf":
        return
    what = _KINDS.get(values.dtype.kind, f"values of type {values.dtype}")
    example = (
        next(
            (
                i
                for i, value in enumerate(values.tolist())
                if not isinstance(value, int | float) or isinstance(value, bool)
            ),
            0,
        )
        if len(values)
        else None
    )
    at = f" (node {example}: {values[example]!r})" if example is not None else ""
    raise InputError(f"{path}: column {name!r} holds {what}{at}, not numbers; write plain numbers")


def _types(values: Any, path: PathLike, name: str, named_types: bool = False) -> np.ndarray:
    values = np.asarray(values)
    if named_types and values.dtype.kind in "OUS":
        if any(v is None for v in values.tolist()):
            node = next(i for i, v in enumerate(values.tolist()) if v is None)
            raise InputError(f"{path}: column {name!r} has no value for node {node}; every node needs a type")
        return values.astype(str)
    if values.dtype.kind == "f" and np.isnan(values).any():
        node = int(np.flatnonzero(np.isnan(values))[0])
        raise InputError(f"{path}: column {name!r} has no value for node {node}; every node needs a type 0 to 255")
    if values.dtype.kind not in "iu":
        if values.dtype.kind == "f" and np.all(np.isfinite(values)) and np.all(values == np.round(values)):
            values = values.astype(np.int64)
        else:
            raise InputError(f"{path}: column {name!r} must hold whole numbers 0 to 255 (node types)")
    if len(values) and (values.min() < 0 or values.max() > 255):
        raise InputError(f"{path}: column {name!r} holds {values.min()} to {values.max()}, but types are 0 to 255")
    return values.astype(np.uint8)
