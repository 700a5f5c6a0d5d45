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
import hashlib
import json
import os
import uuid
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path
from typing import Any

import numpy as np

from . import catalog
from .call import ModelCall
from .io import leftovers, outputs
from .io.fileio import PathLike
from .errors import InputError
from .extras import require
from .io.provenance import SeedOrigin, describe
from .validation import check_seed, check_workers

METADATA_NAME = "_linkgen.json"
FORMAT = "linkgen-edges"
FORMAT_VERSION = 2
# Version 1 had no checksums and no column types; they are read all the same.
READABLE_VERSIONS = (1, 2)
COLUMNS = {"row": "uint32", "col": "uint32"}


# What the note of every part file repeats of the metadata, as a digest: the
# graph's identity, by which a description edited after the parts were written
# is found out.
IDENTITY_KEYS = ("model", "n", "params", "inputs", "shares", "seed1", "seed2", "method", "variant", "seed_origin")


def identity_digest(info: dict[str, Any]) -> str:
    """SHA-256 of the canonical JSON of what identifies the graph of a dataset (`IDENTITY_KEYS`)."""
    body = {key: info[key] for key in IDENTITY_KEYS if key in info}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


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


def sample_run(
    call: ModelCall,
    shares: int,
    seed1: int,
    seed2: int,
    share_range: Sequence[int],
    workers: int | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """The edges (row, col) of shares first ... last-1 of one graph."""
    edges = call.sample(shares, seed1, seed2, workers=workers, share_range=share_range)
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
        digests = file_digests(temporary, full=True)
        os.replace(temporary, folder / name)
    except BaseException:
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise
    return {"name": name, "shares": list(note["shares"]), "edges": int(len(row)), **digests}


def file_digests(file: PathLike, full: bool = False) -> dict[str, Any]:
    """A part file's size and the SHA-256 of its Parquet footer (and, with `full`, of all of it).

    The footer holds the file's schema, the position, size and statistics of
    every column chunk: a file written again differs there even at the same
    row count, and it is read in one small request, so this is the check
    made by default. Only the full checksum finds a change inside the data.
    """
    with open(file, "rb") as stream:
        size = os.fstat(stream.fileno()).st_size
        tail = b""
        if size >= 12:
            stream.seek(size - 8)
            end = stream.read(8)
            footer = int.from_bytes(end[:4], "little")
            if end[4:] == b"PAR1" and footer + 8 <= size:
                stream.seek(size - 8 - footer)
                tail = stream.read(footer + 8)
        digests = {"bytes": size, "footer_sha256": hashlib.sha256(tail).hexdigest()}
        if full:
            stream.seek(0)
            digests["sha256"] = hashlib.file_digest(stream, "sha256").hexdigest()
    return digests


def write_run(
    folder: PathLike,
    index: int,
    count: int,
    identity: str,
    call: ModelCall,
    shares: int,
    seed1: int,
    seed2: int,
    share_range: Sequence[int],
    workers: int | None = None,
) -> dict[str, Any]:
    """Sample one run of shares and write it as part `index` of `count`; the part's entry. Its note
    carries the `identity` of the graph (`identity_digest` of the metadata)."""
    row, col = sample_run(call, shares, seed1, seed2, share_range, workers)
    note = {
        "model": call.model,
        "shares": list(share_range),
        "of": int(shares),
        "seed1": seed1,
        "seed2": seed2,
        "identity": identity,
    }
    if call.method != "scan":
        note["method"] = call.method
    return write_part(folder, part_name(index, count), row, col, note)


@contextlib.contextmanager
def staged(path: PathLike | outputs.Claim, overwrite: bool = False) -> Iterator[tuple[Path, outputs.Claim]]:
    """A staging folder that `finish` turns into the dataset at `path`, and the claim on `path` (taken
    here unless given: see `outputs.claim`); the staging folder is removed on failure."""
    target = path if isinstance(path, outputs.Claim) else outputs.claim(path, "dataset", overwrite)
    staging = leftovers.temporary_path(target.path, "partial")
    # Made inside the block that removes it: a signal right after cannot leave it behind.
    try:
        staging.mkdir()
        yield staging, target
    finally:
        if staging.exists():
            leftovers.remove_own(staging)


def finish(
    staging: PathLike,
    target: outputs.Claim,
    info: dict[str, Any],
    parts: list[dict[str, Any]],
) -> dict[str, Any]:
    """Check the parts, write the metadata file last, move the dataset into place (`outputs.publish`)."""
    staging = Path(staging)
    for leftover in staging.glob(".*.partial"):
        leftover.unlink()
    parts = sorted(parts, key=lambda part: part["shares"][0])
    expected_start = 0
    for part in parts:
        if part["shares"][0] != expected_start or not (staging / part["name"]).is_file():
            raise RuntimeError(
                f"part {part['name']} is missing or out of order; dataset not written "
                "(with a cluster: is the output on storage that the workers share?)"
            )
        expected_start = part["shares"][1]
    if expected_start != info["shares"]:
        raise RuntimeError("the parts do not cover every share; dataset not written")
    document = dict(
        info,
        format=FORMAT,
        format_version=FORMAT_VERSION,
        columns=COLUMNS,
        edges=sum(part["edges"] for part in parts),
        files=parts,
    )
    metadata = staging / METADATA_NAME
    temporary = staging / f".{METADATA_NAME}.partial"
    temporary.write_text(json.dumps(document, indent=1) + "\n")
    os.replace(temporary, metadata)
    outputs.publish(staging, target)
    return document


def write_dataset(
    path: PathLike,
    model: str,
    args: Sequence[Any],
    shares: int,
    seed1: int | None = None,
    seed2: int | None = None,
    *,
    method: str = "scan",
    out_propensity: Any = None,
    in_propensity: Any = None,
    reciprocity: Any = None,
    **options: Any,
) -> dict[str, Any]:
    """Sample the graph `model(*args, shares, seed1, seed2)` in this process into a Parquet dataset.

    `args` are the sampler's arguments before `shares` (for DD2: n, a, b,
    xyz); `method` is the sampler's ("scan" or "skip") and `out_propensity`,
    `in_propensity`, `reciprocity` its p1 variant (see linkgen_tools.ER),
    both recorded in the metadata. The `options` are those of `write_call`:
    `runs`, `workers`, `overwrite` and `on_part`.
    """
    variant = {"out_propensity": out_propensity, "in_propensity": in_propensity, "reciprocity": reciprocity}
    return write_call(path, ModelCall.of(model, args, method, variant), shares, seed1, seed2, **options)


def write_call(
    path: PathLike | outputs.Claim,
    call: ModelCall,
    shares: int,
    seed1: int | None = None,
    seed2: int | None = None,
    *,
    runs: int | None = None,
    workers: int | None = None,
    overwrite: bool = False,
    on_part: Callable[[dict[str, Any]], object] | None = None,
    origin: SeedOrigin | None = None,
) -> dict[str, Any]:
    """Sample the graph of `call` in this process into a Parquet dataset, run by run; its metadata.

    `runs` (default: one per share, at most 64) sets how many part files;
    `workers` threads (default: the CPUs this process may use) each sample
    and write one run at a time, so memory holds about `workers` runs'
    edges. `on_part(entry)` is called, on this thread, as each part is done.
    `origin`: what the seeds were derived from, for the metadata (see
    `provenance.describe`). `path` may be an `outputs.Claim` taken earlier;
    else it is claimed here, with `overwrite` as its `force`.
    """
    seed1, seed2 = check_seed("seed1", seed1), check_seed("seed2", seed2)
    call = call.checked(shares, seed1, seed2)
    info = describe(call, shares, seed1, seed2, origin)
    plan = share_runs(shares, runs if runs is not None else min(int(shares), 64))
    threads = min(check_workers(workers), len(plan))
    parts = []
    with staged(path, overwrite) as (staging, target):
        pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="linkgen-part")
        try:
            pending = [
                pool.submit(
                    write_run,
                    staging,
                    index,
                    len(plan),
                    identity_digest(info),
                    call,
                    shares,
                    seed1,
                    seed2,
                    share_range,
                    1,
                )
                for index, share_range in enumerate(plan)
            ]
            for future in as_completed(pending):
                parts.append(future.result())
                if on_part is not None:
                    on_part(parts[-1])
        finally:
            # On failure the runs not yet started are dropped and the running
            # ones finish before the staging folder goes.
            pool.shutdown(wait=True, cancel_futures=True)
        return finish(staging, target, info, parts)


def open_dataset(path: PathLike, full: bool = False) -> dict[str, Any]:
    """The metadata of a complete dataset at `path`, after checking its files against it.

    Each part file must have the recorded row count, column types, size and
    footer checksum, and statistics that keep its node indices within
    0 ... n-1; with `full`, its whole content must match the recorded
    checksum too (a read of every byte).
    """
    parquet = require("pyarrow.parquet", "cli")
    path = Path(path)
    metadata = path / METADATA_NAME
    if not metadata.is_file():
        raise InputError(f"{path}: no {METADATA_NAME}, so not a complete linkgen dataset")
    try:
        document = json.loads(metadata.read_text())
    except (OSError, ValueError) as error:
        raise InputError(f"{metadata}: unreadable ({error})") from None
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise InputError(f"{metadata}: not a linkgen dataset description")
    _check_document(document, metadata)
    identity = identity_digest(document)
    start = 0
    for part in document["files"]:
        file = path / part["name"]
        if not file.is_file():
            raise InputError(f"{path}: {part['name']} is missing; the dataset is incomplete")
        _check_digests(file, part, full)
        with _reading_part(file):
            footer = parquet.read_metadata(file)
        if footer.num_rows != part["edges"] or part["shares"][0] != start:
            raise InputError(f"{path}: {part['name']} does not match {METADATA_NAME}; the dataset is damaged")
        _check_columns(file, footer, document["n"])
        _check_note(metadata, document, identity, part, footer)
        start = part["shares"][1]
    if start != document["shares"]:
        raise InputError(f"{path}: the files do not cover all {document['shares']} shares")
    return document


def _check_note(metadata: Path, document: dict[str, Any], identity: str, part: dict[str, Any], footer: Any) -> None:
    """The note a part was written with must say what the metadata says of the graph."""
    try:
        note = json.loads((footer.metadata or {})[b"linkgen"])
    except (KeyError, ValueError, TypeError):
        return  # a part written by another program says nothing to go by
    if not isinstance(note, dict):
        return
    recorded = {
        "model": document["model"],
        "of": document["shares"],
        "seed1": document.get("seed1"),
        "seed2": document.get("seed2"),
        "method": document.get("method", "scan"),
        "shares": part["shares"],
    }
    found = dict(note, method=note.get("method", "scan"))
    for key, value in recorded.items():
        if key in found and found[key] != value:
            what = {"of": "shares", "shares": "shares of the part"}.get(key, key)
            raise InputError(
                f"{metadata}: it records {what} {value!r}, but {part['name']} was written for {found[key]!r}; "
                "the dataset description does not match its data"
            )
    if "identity" in note and note["identity"] != identity:
        raise InputError(
            f"{metadata}: what it records of the graph (model, n, parameters, inputs, shares or seeds) is not "
            f"what {part['name']} was written for; the dataset description does not match its data"
        )


def _check_digests(file: Path, part: dict[str, Any], full: bool) -> None:
    recorded = {key: part[key] for key in ("bytes", "footer_sha256", "sha256") if key in part}
    if not recorded:
        return
    with _reading_part(file):
        found = file_digests(file, full=full and "sha256" in recorded)
    for key, what in (("bytes", "its size"), ("footer_sha256", "its footer"), ("sha256", "its checksum")):
        if key in recorded and key in found and found[key] != recorded[key]:
            raise InputError(f"{file} differs from what {METADATA_NAME} records ({what}); the dataset is damaged")


def _check_columns(file: Path, footer: Any, n: int) -> None:
    """The part's columns are row and col of uint32, their statistics within 0 ... n-1."""
    schema = footer.schema.to_arrow_schema()
    types = {name: str(schema.field(name).type) for name in COLUMNS if name in schema.names}
    if types != COLUMNS:
        raise InputError(
            f"{file}: the columns are {types or 'missing'}, not row and col of uint32; the dataset is damaged"
        )
    for group in range(footer.num_row_groups):
        for index in range(footer.num_columns):
            column = footer.row_group(group).column(index)
            stats = column.statistics
            if column.path_in_schema in COLUMNS and stats is not None and stats.has_min_max and stats.max >= n:
                raise InputError(
                    f"{file}: node index {stats.max} in column {column.path_in_schema}, "
                    f"but the graph has {n} nodes; the dataset is damaged"
                )


def _check_indices(file: Path, values: np.ndarray, n: int) -> None:
    if values.dtype != np.uint32:
        raise InputError(f"{file}: the edges are {values.dtype}, not uint32; the dataset is damaged")
    if len(values) and int(values.max()) >= n:
        raise InputError(f"{file}: node index {int(values.max())}, but the graph has {n} nodes; the dataset is damaged")


def _check_document(document: dict[str, Any], metadata: Path) -> None:
    """Refuse a metadata document whose entries are missing or of the wrong kind."""

    def damaged(what: str) -> InputError:
        return InputError(f"{metadata}: {what}; the dataset description is damaged")

    def count(value: object, low: int = 0) -> bool:
        return isinstance(value, int) and not isinstance(value, bool) and value >= low

    version = document.get("format_version")
    if version not in READABLE_VERSIONS:
        raise InputError(
            f"{metadata}: format version {version!r}, but this linkgen reads versions "
            f"{', '.join(map(str, READABLE_VERSIONS))} (written by a newer one?)"
        )
    for key, low in (("n", 0), ("shares", 1), ("edges", 0)):
        if not count(document.get(key), low):
            raise damaged(f'"{key}" is missing or not a whole number of at least {low}')
    try:
        catalog.model_name(document.get("model"))
    except (TypeError, ValueError):
        raise damaged(f'"model" is {document.get("model")!r}, which is none of linkgen\'s models') from None
    if document.get("columns", COLUMNS) != COLUMNS:
        raise damaged(f'"columns" records {document["columns"]!r}; a linkgen dataset has row and col of uint32')
    if "params" in document and not isinstance(document["params"], dict):
        raise damaged('"params" is not an object')
    parts = document.get("files")
    if not isinstance(parts, list):
        raise damaged('"files" is missing or not a list')
    for part in parts:
        if not isinstance(part, dict):
            raise damaged('an entry of "files" is not an object')
        name, shares = part.get("name"), part.get("shares")
        if not isinstance(name, str) or Path(name).name != name or name in ("", ".", ".."):
            raise damaged(f"part name {name!r} is not a file name in the dataset folder")
        if not (
            isinstance(shares, list) and len(shares) == 2 and all(count(s) for s in shares) and shares[0] <= shares[1]
        ):
            raise damaged(f"part {name}: its shares are not a range [first, last]")
        if not count(part.get("edges")):
            raise damaged(f"part {name}: its edge count is missing or not a whole number")
    if sum(part["edges"] for part in parts) != document["edges"]:
        raise damaged(f'"edges" is {document["edges"]}, but its parts hold {sum(p["edges"] for p in parts)}')


@contextlib.contextmanager
def _reading_part(file: Path) -> Iterator[None]:
    try:
        yield
    except OSError as error:
        raise InputError(f"{file}: {error.strerror or error}") from None
    except Exception as error:
        if type(error).__module__.startswith("pyarrow"):
            raise InputError(f"{file}: not a readable part file ({str(error).splitlines()[0]})") from None
        raise


def iter_parts(
    path: PathLike, document: dict[str, Any] | None = None, full: bool = False
) -> Iterator[tuple[dict[str, Any], np.ndarray, np.ndarray]]:
    """(entry, row, col) for each part file in share order; one part in memory at a time.

    Every part is checked against its recorded checksum, and every value to
    be a node index of the graph, as it is read.
    """
    pa = require("pyarrow", "cli")
    parquet = require("pyarrow.parquet", "cli")
    document = document or open_dataset(path, full)
    for part in document["files"]:
        file = Path(path) / part["name"]
        with _reading_part(file):
            data = file.read_bytes()
        # Every byte that is read is checked against the part's checksum, where recorded.
        if "sha256" in part and hashlib.sha256(data).hexdigest() != part["sha256"]:
            raise InputError(f"{file} differs from what {METADATA_NAME} records (its checksum); the dataset is damaged")
        with _reading_part(file):
            table = parquet.read_table(pa.BufferReader(data), columns=["row", "col"])
        del data
        row, col = table.column("row").to_numpy(), table.column("col").to_numpy()
        for values in (row, col):
            _check_indices(file, values, document["n"])
        if len(row) != part["edges"]:
            raise InputError(f"{file} does not match {METADATA_NAME}; the dataset is damaged")
        yield part, row, col


def read_dataset(path: PathLike, full: bool = False) -> tuple[np.ndarray, np.ndarray, dict[str, Any]]:
    """(row, col, metadata) of a whole dataset, edges in share order (`full`: see `open_dataset`)."""
    document = open_dataset(path, full)
    row = np.empty(document["edges"], dtype=np.uint32)
    col = np.empty(document["edges"], dtype=np.uint32)
    at = 0
    for _, part_row, part_col in iter_parts(path, document):
        row[at : at + len(part_row)] = part_row
        col[at : at + len(part_col)] = part_col
        at += len(part_row)
    return row, col, document
