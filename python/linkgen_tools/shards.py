"""A sampled graph as a Parquet dataset: one file per run of consecutive shares.

Layout of a dataset folder:

    part-00000.parquet   columns row, col (uint32): the edges of shares 0 ... k-1
    part-00001.parquet   the next run of shares, and so on in share order
    _linkgen.json        what the graph is: model, parameters, n, shares, seeds,
                         versions, and for every part file its shares and edges

File order is share order, so reading the parts in name order gives the edges
in exactly the order of the in-process result. The metadata file is written
last, and the whole folder is assembled under a temporary name and renamed
into place only when complete: a folder with that name and a metadata file
whose counts match its files is a whole graph. Readers here check that.
Other Parquet readers see an ordinary dataset (names starting with "_" or
"." are skipped by them).
"""

import contextlib
import json
import os
import shutil
import uuid
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path
from typing import Any

import numpy as np

from . import _inputs, catalog
from ._fileio import PathLike
from .errors import InputError
from .extras import require
from .provenance import describe

METADATA_NAME = "_linkgen.json"
FORMAT = "linkgen-edges"
FORMAT_VERSION = 1


def draw_seeds(seed1: int | None = None, seed2: int | None = None) -> tuple[int, int]:
    """Explicit seeds: each None replaced by a value from the OS entropy source, as the samplers do."""
    return _inputs.seed("seed1", seed1), _inputs.seed("seed2", seed2)


def share_runs(shares: int, runs: int) -> list[tuple[int, int]]:
    """`runs` runs of consecutive shares, as even as possible, covering 0 ... shares-1."""
    shares, runs = int(shares), int(runs)
    if shares < 1:
        raise ValueError(f"shares must be at least 1, got {shares}")
    runs = max(1, min(runs, shares))
    bounds = [shares * i // runs for i in range(runs + 1)]
    return [(bounds[i], bounds[i + 1]) for i in range(runs)]


def part_name(index: int, count: int) -> str:
    return f"part-{index:0{max(5, len(str(count - 1)))}d}.parquet"


def checked_inputs(
    model: str, args: Sequence[Any], shares: int, seed1: int, seed2: int, method: str = "scan"
) -> tuple[int, dict[str, Any], dict[str, Any]]:
    """(n, params, nodes) of a sampler call, converted and checked as the sampler does.

    An empty share range converts and checks every input and samples
    nothing, so bad input fails here, before any run starts. Node arrays are
    cut to the n entries that are read.
    """
    import linkgen_tools

    catalog.split_arguments(model, args)
    checked = getattr(linkgen_tools, model)(*args, shares, seed1, seed2, workers=1, share_range=(0, 0),
                                            method=method)
    params = {name: checked.params[name] for name in catalog.MODEL_PARAMETERS[model]
              if name not in catalog.NODE_ARRAYS}
    nodes = {name: checked.params[name][: checked.n] for name in catalog.node_arrays(model)}
    return checked.n, params, nodes


def sample_run(
    model: str, args: Sequence[Any], shares: int, seed1: int, seed2: int, share_range: Sequence[int],
    workers: int | None = None, method: str = "scan",
) -> tuple[np.ndarray, np.ndarray]:
    """The edges (row, col) of shares first ... last-1 of one graph."""
    import linkgen_tools

    sampler = getattr(linkgen_tools, model)
    edges = sampler(*args, shares, seed1, seed2, workers=workers, share_range=tuple(share_range),
                    method=method)
    return edges.row, edges.col


def write_part(folder: PathLike, name: str, row: Any, col: Any, note: dict[str, Any]) -> dict[str, Any]:
    """Write one part file (temporary name, then rename); returns its entry for the metadata."""
    pa = require("pyarrow", "cli")
    parquet = require("pyarrow.parquet", "cli")
    folder = Path(folder)
    table = pa.table(
        {"row": pa.array(np.asarray(row, dtype=np.uint32)), "col": pa.array(np.asarray(col, dtype=np.uint32))}
    ).replace_schema_metadata({"linkgen": json.dumps(note)})
    temporary = folder / f".{name}.{uuid.uuid4().hex}.partial"
    try:
        parquet.write_table(table, temporary, compression="zstd")
        os.replace(temporary, folder / name)
    except BaseException:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise
    return {"name": name, "shares": list(note["shares"]), "edges": int(len(row))}


def write_run(
    folder: PathLike, index: int, count: int, model: str, args: Sequence[Any], shares: int, seed1: int, seed2: int,
    share_range: Sequence[int], workers: int | None = None, method: str = "scan",
) -> dict[str, Any]:
    """Sample one run of shares and write it as part `index` of `count`; the part's entry."""
    row, col = sample_run(model, args, shares, seed1, seed2, share_range, workers, method)
    note = {"model": model, "shares": list(share_range), "of": int(shares), "seed1": seed1, "seed2": seed2}
    if method != "scan":
        note["method"] = method
    return write_part(folder, part_name(index, count), row, col, note)


@contextlib.contextmanager
def staged(path: PathLike, overwrite: bool = False) -> Iterator[Path]:
    """A staging folder that `finish` turns into the dataset at `path`; removed on failure."""
    path = Path(path)
    if path.exists() and not overwrite:
        raise InputError(f"{path} exists already; remove it or choose another output")
    if path.exists() and not (path / METADATA_NAME).is_file():
        raise InputError(f"{path} exists and is not a linkgen dataset; not replacing it")
    if not path.parent.is_dir():
        raise InputError(f"{path.parent}: no such folder for the output")
    staging = path.parent / f".{path.name}.{uuid.uuid4().hex[:12]}.partial"
    staging.mkdir()
    try:
        yield staging
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def finish(staging: PathLike, path: PathLike, info: dict[str, Any], parts: list[dict[str, Any]]) -> dict[str, Any]:
    """Check the parts, write the metadata file last, move the dataset into place."""
    staging, path = Path(staging), Path(path)
    for leftover in staging.glob(".*.partial"):
        leftover.unlink()
    parts = sorted(parts, key=lambda part: part["shares"][0])
    expected_start = 0
    for part in parts:
        if part["shares"][0] != expected_start or not (staging / part["name"]).is_file():
            raise RuntimeError(f"part {part['name']} is missing or out of order; dataset not written "
                               "(with a cluster: is the output on storage that the workers share?)")
        expected_start = part["shares"][1]
    if expected_start != info["shares"]:
        raise RuntimeError("the parts do not cover every share; dataset not written")
    document = dict(info, format=FORMAT, format_version=FORMAT_VERSION,
                    edges=sum(part["edges"] for part in parts), files=parts)
    metadata = staging / METADATA_NAME
    temporary = staging / f".{METADATA_NAME}.partial"
    temporary.write_text(json.dumps(document, indent=1) + "\n")
    os.replace(temporary, metadata)
    if path.exists():
        retired = path.parent / f".{path.name}.{uuid.uuid4().hex[:12]}.old"
        os.rename(path, retired)
        os.rename(staging, path)
        shutil.rmtree(retired, ignore_errors=True)
    else:
        os.rename(staging, path)
    return document


def write_dataset(
    path: PathLike, model: str, args: Sequence[Any], shares: int, seed1: int | None = None, seed2: int | None = None,
    *, runs: int | None = None, workers: int | None = None, overwrite: bool = False,
    on_part: Callable[[dict[str, Any]], object] | None = None, method: str = "scan",
) -> dict[str, Any]:
    """Sample a graph in this process into a Parquet dataset, run by run; its metadata.

    `runs` (default: one per share, at most 64) sets how many part files;
    `workers` threads (default: the CPUs this process may use) each sample
    and write one run at a time, so memory holds about `workers` runs'
    edges. `on_part(entry)` is called, on this thread, as each part is done.
    `method` is the sampler's ("scan" or "skip"), recorded in the metadata.
    """
    model = catalog.model_name(model)
    seed1, seed2 = draw_seeds(seed1, seed2)
    n, params, nodes = checked_inputs(model, args, shares, seed1, seed2, method)
    args = catalog.sampler_arguments(model, n, params, nodes)
    info = describe(model, n, params, nodes, shares, seed1, seed2, method)
    plan = share_runs(shares, runs if runs is not None else min(int(shares), 64))
    threads = min(_inputs.workers(workers), len(plan))
    parts = []
    with staged(path, overwrite) as staging:
        pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="linkgen-part")
        try:
            pending = [pool.submit(write_run, staging, index, len(plan), model, args, shares, seed1, seed2,
                                   share_range, 1, method)
                       for index, share_range in enumerate(plan)]
            for future in as_completed(pending):
                parts.append(future.result())
                if on_part is not None:
                    on_part(parts[-1])
        finally:
            # On failure the runs not yet started are dropped and the running
            # ones finish before the staging folder goes.
            pool.shutdown(wait=True, cancel_futures=True)
        return finish(staging, path, info, parts)


def open_dataset(path: PathLike) -> dict[str, Any]:
    """The metadata of a complete dataset at `path`, after checking its files against it."""
    parquet = require("pyarrow.parquet", "cli")
    path = Path(path)
    metadata = path / METADATA_NAME
    if not metadata.is_file():
        raise InputError(f"{path}: no {METADATA_NAME}, so not a complete linkgen dataset")
    try:
        document = json.loads(metadata.read_text())
    except (OSError, ValueError) as error:
        raise InputError(f"{metadata}: unreadable ({error})") from None
    if document.get("format") != FORMAT:
        raise InputError(f"{metadata}: not a linkgen dataset description")
    start = 0
    for part in document["files"]:
        file = path / part["name"]
        if not file.is_file():
            raise InputError(f"{path}: {part['name']} is missing; the dataset is incomplete")
        rows = parquet.read_metadata(file).num_rows
        if rows != part["edges"] or part["shares"][0] != start:
            raise InputError(f"{path}: {part['name']} does not match {METADATA_NAME}; the dataset is damaged")
        start = part["shares"][1]
    if start != document["shares"]:
        raise InputError(f"{path}: the files do not cover all {document['shares']} shares")
    return document


def iter_parts(
    path: PathLike, document: dict[str, Any] | None = None
) -> Iterator[tuple[dict[str, Any], np.ndarray, np.ndarray]]:
    """(entry, row, col) for each part file in share order; one part in memory at a time."""
    parquet = require("pyarrow.parquet", "cli")
    document = document or open_dataset(path)
    for part in document["files"]:
        table = parquet.read_table(Path(path) / part["name"], columns=["row", "col"])
        yield part, table.column("row").to_numpy(), table.column("col").to_numpy()


def read_dataset(path: PathLike) -> tuple[np.ndarray, np.ndarray, dict[str, Any]]:
    """(row, col, metadata) of a whole dataset, edges in share order."""
    document = open_dataset(path)
    row = np.empty(document["edges"], dtype=np.uint32)
    col = np.empty(document["edges"], dtype=np.uint32)
    at = 0
    for _, part_row, part_col in iter_parts(path, document):
        row[at : at + len(part_row)] = part_row
        col[at : at + len(part_col)] = part_col
        at += len(part_row)
    return row, col, document
