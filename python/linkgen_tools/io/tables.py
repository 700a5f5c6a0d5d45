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
import numpy.typing as npt

from .. import catalog
from .fileio import PathLike, existing, is_number, load_json, reading
from ..errors import InputError


def read_table(path: PathLike, model: str, types: int | None = None) -> np.ndarray:
    """The model's table from a JSON file (nested lists, or a params file) or a CSV file.

    CSV forms: T rows of the table, a table by type pair of (a, b) cells
    as T rows of 2T values (a and b for each target type in turn); or a
    long form with a header, one line per entry: columns source[,target]
    and the names of the entry (source,target,p for probabilities by type
    pair, say). `types`, the number of node types in use where known, helps
    tell a header from a first row of data (see `_first_line_is_header`).
    """
    path = existing(path)
    suffix = path.suffix.lower()
    if suffix == ".json":
        data = load_json(path)
        if isinstance(data, dict):
            data = data.get("params", data)
            if not isinstance(data, dict) or "pathways" not in data:
                raise InputError(f'{path}: no "pathways" table in it')
            data = data["pathways"]
        table = data
    elif suffix == ".csv":
        table = _table_from_csv(path, model, types)
    else:
        raise InputError(f"{path}: table files are .csv or .json, not {suffix or 'no suffix'}")
    try:
        return catalog.check_table(model, table, None)
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None


HOW_TO_WRITE = (
    "write the table without a header (pandas: to_csv(path, header=False, index=False)) "
    "or with a header of names, such as {names}"
)


def _header_names(shape: tuple[Any, ...], entry: tuple[str, ...]) -> str:
    """Names for the columns of the wide CSV form, as a header could give them."""
    if shape[1] == "T":
        return ",".join(f"{name}{t}" for t in range(2) for name in entry) + ",..."
    return ",".join(entry)


def _table_from_csv(path: Path, model: str, types: int | None) -> npt.NDArray[np.float64]:
    with reading(path):
        # "utf-8-sig" drops the byte-order mark that spreadsheet programs put first.
        lines = [line.strip() for line in path.read_text(encoding="utf-8-sig").splitlines() if line.strip()]
    rows = [[cell.strip() for cell in line.split(",")] for line in lines]
    if not rows:
        raise InputError(f"{path}: the table is empty")
    kind = catalog.table_kind(model)
    how = HOW_TO_WRITE.format(names=_header_names(kind.shape, kind.entry))
    header = rows[0]
    if header[0] == "" and len(header) > 1:
        raise InputError(
            f"{path}: the first column looks like a row index (its header is empty); "
            f"write the file without it (pandas: index=False)"
        )
    if not all(is_number(cell) for cell in header):
        if "source" in header:
            return _long_table(path, model, header, rows[1:])
        rows = rows[1:]
        if not rows:
            raise InputError(f"{path}: the table has a header but no rows")
    elif _first_line_is_header(path, model, rows, types, how):
        rows = rows[1:]
    try:
        values = [[float(cell) for cell in row] for row in rows]
    except ValueError:
        raise InputError(f"{path}: every cell of the table must be a number") from None
    if len({len(row) for row in values}) != 1:
        raise InputError(f"{path}: the rows of the table differ in length")
    # Two dimensions as read, three once a table of (a, b) pairs is folded.
    array: npt.NDArray[np.float64] = np.array(values, dtype=np.float64)
    shape = catalog.TABLE_SHAPES[model]
    if not _wide_shape_fits(shape, *array.shape):
        raise InputError(
            f"{path}: {model} needs {kind.csv}, got {array.shape[0]} rows of "
            f"{array.shape[1]}; a first line of numbers other than the column numbers 0, 1, ... "
            f"is read as data: {how}"
        )
    if shape == ("T", "T", 2):
        array = array.reshape(array.shape[0], array.shape[0], 2)
    return array


def _wide_shape_fits(shape: tuple[Any, ...], rows: int, columns: int) -> bool:
    """Whether `rows` rows of `columns` values are the wide CSV form of a table of `shape`."""
    if rows < 1:
        return False
    if shape == ("T", "T"):
        return columns == rows
    if shape == ("T", "T", 2):
        return columns == 2 * rows
    return columns == shape[1]


def _first_line_is_header(path: Path, model: str, rows: list[list[str]], types: int | None, how: str) -> bool:
    """Whether a first line of numbers is a header: only when it is the column numbers 0, 1, ...
    (as pandas writes them), and only if the table's shape then fits and the other reading
    does not; where both fit, when the rest has a row for each of the `types` in use.
    Anything else that could go either way is refused."""
    first = rows[0]
    if first != [str(index) for index in range(len(first))]:
        return False
    shape = catalog.TABLE_SHAPES[model]
    as_header = _wide_shape_fits(shape, len(rows) - 1, len(first))
    as_data = _wide_shape_fits(shape, len(rows), len(first))
    if as_header != as_data:
        return as_header
    if as_header and (types is None or len(rows) - 1 >= types):
        return True
    if not as_header:
        return False  # neither fits: the shape error names the form
    raise InputError(
        f"{path}: the first line {','.join(first)} may be a header (pandas writes the column "
        f"numbers as one) over rows for {len(rows) - 1} types, or the first row of a table of "
        f"{len(rows)}, with {types} types in use; {how}"
    )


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
