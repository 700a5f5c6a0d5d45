"""Reading the table of a typed model from a JSON or CSV file.

JSON: nested lists, or a params file with the table under "pathways". The
shape of each model's table and the forms of its CSV file are declared with
its kind in `catalog` (`TYPE_PAIR_TABLE`, `ROW_TYPE_TABLE`,
`TYPE_PAIR_BLOCK_TABLE`).
"""

from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import catalog
from ._fileio import PathLike, existing, is_number, load_json, reading
from .errors import InputError


def read_table(path: PathLike, model: str) -> np.ndarray:
    """The model's table from a JSON file (nested lists, or a params file) or a CSV file.

    CSV forms: T rows of the table, a table by type pair of (a, b) cells
    as T rows of 2T values (a and b for each target type in turn); or a
    long form with a header, one line per entry: columns source[,target]
    and the names of the entry (source,target,p for probabilities by type
    pair, say).
    """
    path = existing(path)
    suffix = path.suffix.lower()
    if suffix == ".json":
        data = load_json(path)
        if isinstance(data, dict):
            data = data.get("params", data)
            if not isinstance(data, dict) or "pathways" not in data:
                raise InputError(f"{path}: no \"pathways\" table in it")
            data = data["pathways"]
        table = data
    elif suffix == ".csv":
        table = _table_from_csv(path, model)
    else:
        raise InputError(f"{path}: table files are .csv or .json, not {suffix or 'no suffix'}")
    try:
        return catalog.check_table(model, table, None)
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None


def _table_from_csv(path: Path, model: str) -> Any:
    with reading(path):
        lines = [line.strip() for line in path.read_text().splitlines() if line.strip()]
    rows = [[cell.strip() for cell in line.split(",")] for line in lines]
    if not rows:
        raise InputError(f"{path}: the table is empty")
    header = rows[0]
    if not all(is_number(cell) for cell in header):
        if "source" in header:
            return _long_table(path, model, header, rows[1:])
        rows = rows[1:]
        if not rows:
            raise InputError(f"{path}: the table has a header but no rows")
    try:
        values = [[float(cell) for cell in row] for row in rows]
    except ValueError:
        raise InputError(f"{path}: every cell of the table must be a number") from None
    if len({len(row) for row in values}) != 1:
        raise InputError(f"{path}: the rows of the table differ in length")
    array = np.array(values)
    if catalog.TABLE_SHAPES[model] == ("T", "T", 2):
        if array.shape[1] != 2 * array.shape[0]:
            raise InputError(
                f"{path}: DD2_block needs T rows of 2T values (a, b per target type), got {array.shape}"
            )
        array = array.reshape(array.shape[0], array.shape[0], 2)
    return array


def _long_table(path: Path, model: str, header: list[str], rows: Sequence[list[str]]) -> np.ndarray:
    kind = catalog.table_kind(model)
    keys = kind.long_columns
    missing = [key for key in keys if key not in header]
    if missing:
        raise InputError(f"{path}: a table with a header needs the columns {','.join(keys)}")
    index = {key: header.index(key) for key in keys}
    entries: dict[tuple[int, ...], list[float]] = {}
    try:
        for row in rows:
            pair = tuple(int(row[index[k]]) for k in keys if k in ("source", "target"))
            entries[pair] = [float(row[index[k]]) for k in keys if k not in ("source", "target")]
    except (ValueError, IndexError):
        raise InputError(f"{path}: every line needs {len(keys)} numbers, types as whole numbers") from None
    types = 1 + max((max(t) for t in entries), default=-1)
    if types == 0 or min(min(t) for t in entries) < 0:
        raise InputError(f"{path}: no usable entries (types are 0 or more)")
    if types > 256:
        raise InputError(f"{path}: type {types - 1} in the table, but types are 0 to 255")
    shape = tuple(types if s == "T" else int(s) for s in catalog.TABLE_SHAPES[model])
    table = np.empty(shape)
    for key in np.ndindex(*shape[: 2 if "target" in keys else 1]):
        if key not in entries:
            names = ", ".join(f"{k} {v}" for k, v in zip(("source", "target"), key))
            raise InputError(f"{path}: no entry for {names}")
        table[key] = entries[key][0] if len(kind.entry) == 1 else entries[key]
    return table
