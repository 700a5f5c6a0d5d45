"""Reading nodes, tables and parameters from files, and writing edges to them.

Nodes come from CSV, Parquet or JSON (a list of records, or an object of
columns). Tables come from CSV or JSON. Parameters come from a params file:

    {"model": "DD2", "params": {"a": 0.3, "b": 0.005}}

with tables as nested lists under "pathways" (T x T probabilities for SBM,
T pairs [a, b] for DD2_block_pre, T x T pairs [a, b] for DD2_block). Other
top-level keys are kept for people and ignored here.

Edges go to a Parquet dataset (see `linkgen_tools.shards`), a NumPy `.npz`
file (arrays "row", "col" and "metadata", a JSON string) or a CSV file with
the header "row,col". Every file is written under a temporary name and
renamed when complete, so a failed run leaves nothing that looks finished.
"""

import contextlib
import hashlib
import json
import os
import platform
import sys
import tempfile
from importlib import metadata as package_metadata
from pathlib import Path

import numpy as np

from . import catalog

COLUMN_ROLES = ("x", "y", "z", "depth", "mtype")


class InputError(ValueError):
    """Input that cannot be used as it is; the message says what and where."""


def require(module, extra):
    """Import `module`, or say which extra of linkgen brings it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(
            f"{module.split('.')[0]} is needed for this; install it with pip install 'linkgen[{extra}]'"
        ) from None


# ---------------------------------------------------------------- nodes


def parse_columns(text):
    """Map column roles to file column names from "x,y,z,depth,mtype" or "depth=layer,mtype=type"."""
    mapping = {role: role for role in COLUMN_ROLES}
    if not text:
        return mapping
    items = [item.strip() for item in text.split(",")]
    if any("=" in item for item in items):
        for item in items:
            role, sep, name = item.partition("=")
            role, name = role.strip(), name.strip()
            if not sep or role not in COLUMN_ROLES or not name:
                raise InputError(
                    f"bad --columns item {item!r}: use ROLE=NAME with ROLE one of {', '.join(COLUMN_ROLES)}"
                )
            mapping[role] = name
        return mapping
    if len(items) > len(COLUMN_ROLES):
        raise InputError(f"--columns names at most {len(COLUMN_ROLES)} columns (x,y,z,depth,mtype)")
    for role, name in zip(COLUMN_ROLES, items):
        if name:
            mapping[role] = name
    return mapping


def read_columns(path):
    """All columns of a node file as {name: numpy array}."""
    path = _existing(path)
    suffix = path.suffix.lower()
    if suffix == ".json":
        data = _load_json(path)
        if isinstance(data, list):
            if not all(isinstance(record, dict) for record in data):
                raise InputError(f"{path}: a JSON node file is a list of objects or an object of columns")
            names = list(data[0]) if data else []
            data = {name: [record.get(name) for record in data] for name in names}
        if not isinstance(data, dict):
            raise InputError(f"{path}: a JSON node file is a list of objects or an object of columns")
        return {name: np.asarray(values) for name, values in data.items()}
    if suffix == ".csv":
        csv = require("pyarrow.csv", "cli")
        with _reading(path):
            table = csv.read_csv(path)
    elif suffix in (".parquet", ".pq"):
        parquet = require("pyarrow.parquet", "cli")
        with _reading(path):
            table = parquet.read_table(path)
    else:
        raise InputError(f"{path}: node files are .csv, .parquet or .json, not {suffix or 'no suffix'}")
    return {name: table.column(name).to_numpy() for name in table.column_names}


def read_nodes(path, model, columns=None):
    """(n, {"xyz": ..., "depths": ..., "mtypes": ...}) with the arrays that `model` reads."""
    mapping = columns if isinstance(columns, dict) else parse_columns(columns)
    table = read_columns(path)
    n = len(next(iter(table.values()))) if table else 0

    def column(role, why):
        name = mapping[role]
        if name not in table:
            have = ", ".join(table) or "none"
            raise InputError(
                f"{path} has no column {name!r} (the {role} of each node, needed by {why}); "
                f"its columns: {have}; choose others with --columns"
            )
        return table[name]

    nodes = {}
    for array in catalog.node_arrays(model):
        roles, dtype = catalog.NODE_ARRAYS[array]
        values = [column(role, model) for role in roles]
        if array == "mtypes":
            nodes[array] = _types(values[0], path, mapping["mtype"])
            continue
        try:
            stacked = np.column_stack([np.asarray(v, dtype=np.float64) for v in values])
        except (TypeError, ValueError):
            raise InputError(f"{path}: columns {', '.join(mapping[r] for r in roles)} must be numbers") from None
        nodes[array] = stacked if array == "xyz" else stacked[:, 0].copy()
    return n, nodes


def _types(values, path, name):
    values = np.asarray(values)
    if values.dtype.kind not in "iu":
        if values.dtype.kind == "f" and np.all(np.isfinite(values)) and np.all(values == np.round(values)):
            values = values.astype(np.int64)
        else:
            raise InputError(f"{path}: column {name!r} must hold whole numbers 0 to 255 (node types)")
    if len(values) and (values.min() < 0 or values.max() > 255):
        raise InputError(f"{path}: column {name!r} holds {values.min()} to {values.max()}, but types are 0 to 255")
    return values.astype(np.uint8)


# ---------------------------------------------------------------- tables and params


def read_table(path, model):
    """The model's table from a JSON file (nested lists, or a params file) or a CSV file.

    CSV forms: for SBM, T rows of T probabilities; for DD2_block_pre, T rows
    "a,b"; for DD2_block, T rows of 2T values (a and b for each target
    type in turn). A long form with a header is accepted too: columns
    source,target,p (SBM), source,a,b (DD2_block_pre), source,target,a,b
    (DD2_block), one line per entry.
    """
    path = _existing(path)
    suffix = path.suffix.lower()
    if suffix == ".json":
        data = _load_json(path)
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


def _table_from_csv(path, model):
    with _reading(path):
        lines = [line.strip() for line in path.read_text().splitlines() if line.strip()]
    rows = [[cell.strip() for cell in line.split(",")] for line in lines]
    if not rows:
        raise InputError(f"{path}: the table is empty")
    header = rows[0]
    if not all(_is_number(cell) for cell in header):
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
    if model == "DD2_block":
        if array.shape[1] != 2 * array.shape[0]:
            raise InputError(
                f"{path}: DD2_block needs T rows of 2T values (a, b per target type), got {array.shape}"
            )
        array = array.reshape(array.shape[0], array.shape[0], 2)
    return array


def _long_table(path, model, header, rows):
    keys = {"SBM": ("source", "target", "p"), "DD2_block_pre": ("source", "a", "b"),
            "DD2_block": ("source", "target", "a", "b")}[model]
    missing = [key for key in keys if key not in header]
    if missing:
        raise InputError(f"{path}: a table with a header needs the columns {','.join(keys)}")
    index = {key: header.index(key) for key in keys}
    entries = {}
    try:
        for row in rows:
            types = tuple(int(row[index[k]]) for k in keys if k in ("source", "target"))
            entries[types] = [float(row[index[k]]) for k in keys if k not in ("source", "target")]
    except (ValueError, IndexError):
        raise InputError(f"{path}: every line needs {len(keys)} numbers, types as whole numbers") from None
    types = 1 + max((max(t) for t in entries), default=-1)
    if types == 0 or min(min(t) for t in entries) < 0:
        raise InputError(f"{path}: no usable entries (types are 0 or more)")
    shape = tuple(types if s == "T" else s for s in catalog.TABLE_SHAPES[model])
    table = np.empty(shape)
    for key in np.ndindex(*shape[: 2 if "target" in keys else 1]):
        if key not in entries:
            names = ", ".join(f"{k} {v}" for k, v in zip(("source", "target"), key))
            raise InputError(f"{path}: no entry for {names}")
        table[key] = entries[key][0] if model == "SBM" else entries[key]
    return table


def read_params(path):
    """(model, params) from a params file; tables as float arrays."""
    path = _existing(path)
    data = _load_json(path)
    if not isinstance(data, dict) or not isinstance(data.get("params"), dict) or "model" not in data:
        raise InputError(f'{path}: a params file is {{"model": NAME, "params": {{...}}}}')
    try:
        model = catalog.model_name(data["model"])
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None
    params = dict(data["params"])
    if "pathways" in params and catalog.has_table(model):
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], None)
        except ValueError as error:
            raise InputError(f"{path}: {error}") from None
    return model, params


def params_document(model, params, **extra):
    """The params file content for `model` and `params`, extra keys after them."""
    body = {"model": model, "params": {k: _plain(v) for k, v in params.items()}}
    body.update({k: _plain(v) for k, v in extra.items()})
    return body


def write_params(path, model, params, **extra):
    """Write a params file that `read_params` and `linkgen sample --params` read."""
    text = json.dumps(params_document(model, params, **extra), indent=2) + "\n"
    with atomic_path(path) as temporary:
        Path(temporary).write_text(text)


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _existing(path):
    path = Path(path)
    if not path.is_file():
        raise InputError(f"{path}: no such file")
    return path


def _load_json(path):
    with _reading(path):
        return json.loads(path.read_text())


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


@contextlib.contextmanager
def _reading(path):
    try:
        yield
    except json.JSONDecodeError as error:
        raise InputError(f"{path}: not valid JSON ({error.msg}, line {error.lineno})") from None
    except UnicodeDecodeError:
        raise InputError(f"{path}: not a text file") from None
    except OSError as error:
        raise InputError(f"{path}: {error.strerror or error}") from None
    except Exception as error:
        if type(error).__module__.startswith("pyarrow"):
            raise InputError(f"{path}: {str(error).splitlines()[0]}") from None
        raise


# ---------------------------------------------------------------- metadata


def describe(model, n, params, nodes, shares, seed1, seed2, method="scan"):
    """Metadata that identifies a sampled graph: model, parameters, inputs, seeds, versions.

    A graph drawn with method "skip" says so under "method"; without the key
    the graph is the scan's.
    """
    info = {
        "model": model,
        "n": int(n),
        "params": {k: _plain(v) for k, v in params.items()},
        "inputs": {name: fingerprint(name, array, n) for name, array in nodes.items()},
        "shares": int(shares),
        "seed1": int(seed1),
        "seed2": int(seed2),
        "versions": versions(),
    }
    if method != "scan":
        info["method"] = method
    return info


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


# ---------------------------------------------------------------- edges


@contextlib.contextmanager
def atomic_path(path):
    """A temporary path beside `path` that becomes `path` when the block succeeds."""
    path = Path(path)
    parent = path.parent
    if not parent.is_dir():
        raise InputError(f"{parent}: no such folder for the output")
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".partial", dir=parent)
    os.close(handle)
    try:
        yield temporary
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def output_kind(path):
    """"npz", "csv" or "parquet" (a dataset folder) by the output path's suffix."""
    suffix = Path(path).suffix.lower()
    return {".npz": "npz", ".csv": "csv"}.get(suffix, "parquet")


def write_edges(path, row, col, info):
    """Write a whole graph to an `.npz` or `.csv` file (Parquet datasets: `shards`)."""
    kind = output_kind(path)
    row = np.asarray(row, dtype=np.uint32)
    col = np.asarray(col, dtype=np.uint32)
    with atomic_path(path) as temporary:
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


def read_edges(path):
    """(row, col, metadata) from a Parquet dataset or file, an `.npz` or a `.csv` file.

    metadata is None where the file carries none (CSV, plain Parquet).
    """
    from . import shards

    path = Path(path)
    if path.is_dir():
        return shards.read_dataset(path)
    if not path.is_file():
        raise InputError(f"{path}: no such file or dataset")
    kind = output_kind(path)
    if kind == "npz":
        with _reading(path):
            with np.load(path, allow_pickle=False) as data:
                if "row" not in data or "col" not in data:
                    raise InputError(f"{path}: an edge .npz file holds arrays 'row' and 'col'")
                info = json.loads(str(data["metadata"])) if "metadata" in data else None
                return data["row"].astype(np.uint32), data["col"].astype(np.uint32), info
    if kind == "csv":
        table = read_columns(path)
    else:
        parquet = require("pyarrow.parquet", "cli")
        with _reading(path):
            loaded = parquet.read_table(path)
        table = {name: loaded.column(name).to_numpy() for name in loaded.column_names}
    if "row" not in table or "col" not in table:
        raise InputError(f"{path}: an edge file has the columns 'row' and 'col'")
    return _indices(table["row"], path), _indices(table["col"], path), None


def _indices(values, path):
    values = np.asarray(values)
    if values.dtype.kind not in "iu" or (len(values) and (values.min() < 0 or values.max() >= 2**32)):
        raise InputError(f"{path}: edge columns must hold node indices (whole numbers from 0)")
    return values.astype(np.uint32)
