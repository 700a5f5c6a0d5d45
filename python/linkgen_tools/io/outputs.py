"""What a run may replace at its output path, and how it puts its finished output there.

A run takes its output path when it starts (`claim`). Without `force` the
path must be free. With it, what is there must be a regular file, or a
folder that linkgen wrote and whose record lists everything in it: a
dataset's `_linkgen.json` (its part files), or a folder of graphs'
`graphs.json` (its graph files and datasets). The claim remembers what it
found there.

The output is written under a temporary name beside the path (see
`leftovers`) and put in place by `publish`, which replaces nothing but what
the claim found: whatever appeared at the path while the run ran, or what
changed there (another run's output, a file added to the folder), is kept,
and the new output is discarded with an error that says so. What the claim
found is moved aside first and removed once the new output is in place; of
a folder, only the entries its record lists and the record itself.
"""

import contextlib
import json
import os
import stat
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

from ..errors import warn
from ..errors import InputError
from . import leftovers, rename

PathLike = str | os.PathLike[str]
DATASET_RECORD = leftovers.METADATA_NAME
GRAPH_LIST = "graphs.json"
# What an output is: one file, a dataset folder, or a folder of graphs (`linkgen sample --count`).
Kind = Literal["file", "dataset", "graphs"]
_WHAT = {
    "file": "a file",
    "dataset": "a linkgen dataset",
    "graphs": "a folder of graphs written by --count",
}


@dataclass(frozen=True)
class Claim:
    """An output path as a run found it when it started: `found` is None where the path was free,
    else the identity of what `force` lets the run replace."""

    path: Path
    kind: Kind
    found: tuple[Any, ...] | None


def target_path(path: "PathLike | Claim") -> Path:
    """The path an output goes to, whether given as a path or as the `Claim` taken on it."""
    return path.path if isinstance(path, Claim) else Path(path)


def identity(path: PathLike) -> tuple[Any, ...] | None:
    """What tells the entry at `path` from another or from itself changed; None if there is none.

    A file: its device, inode, size and modification time. A folder: its
    device and inode, the names in it, and the identity of its records.
    """
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return None
    kind = stat.S_IFMT(found.st_mode)
    if not stat.S_ISDIR(found.st_mode):
        return (found.st_dev, found.st_ino, kind, found.st_size, found.st_mtime_ns)
    try:
        names = tuple(sorted(os.listdir(path)))
    except OSError:
        names = ()
    records = tuple(identity(Path(path) / name) for name in (DATASET_RECORD, GRAPH_LIST) if name in names)
    return (found.st_dev, found.st_ino, kind, names, records)


def _plain_name(name: object) -> bool:
    return isinstance(name, str) and Path(name).name == name and name not in ("", ".", "..")


def recorded(folder: PathLike, kind: Kind) -> set[str] | None:
    """The names that the record of a dataset or a folder of graphs lists, with the record's own;
    None if the folder has no readable record of that kind."""
    folder = Path(folder)
    record, listing, key = (DATASET_RECORD, "files", "name") if kind == "dataset" else (GRAPH_LIST, "graphs", "file")
    try:
        document = json.loads((folder / record).read_text())
        entries = document[listing]
        names = {entry[key] for entry in entries}
    except (OSError, ValueError, KeyError, TypeError):
        return None
    if not isinstance(document, dict) or not all(_plain_name(name) for name in names):
        return None
    if kind == "dataset" and document.get("format") != "linkgen-edges":
        return None
    return names | {record}


def foreign_entries(folder: PathLike, kind: Kind) -> list[str] | None:
    """What a linkgen folder holds that its record does not list (paths relative to it), or None if it
    has no record of that kind. A listed graph that is a folder must be a dataset with nothing else."""
    folder = Path(folder)
    names = recorded(folder, kind)
    if names is None:
        return None
    foreign = []
    for entry in sorted(folder.iterdir(), key=lambda entry: entry.name):
        if entry.name not in names or entry.is_symlink():
            foreign.append(entry.name + ("/" if entry.is_dir() and not entry.is_symlink() else ""))
        elif entry.is_dir():
            inner = foreign_entries(entry, "dataset") if kind == "graphs" else None
            if inner is None:
                foreign.append(entry.name + "/")
            else:
                foreign.extend(f"{entry.name}/{name}" for name in inner)
        elif not entry.is_file():
            foreign.append(entry.name)
    return foreign


def claim(path: PathLike, kind: Kind = "file", force: bool = False, option: str | None = None) -> Claim:
    """Take `path` for a run's output of `kind`, refusing what the run may not replace (see the module).

    `option` names the path as the user gave it (such as "--out"), for the
    messages; the stale temporary names of dead runs beside it are removed.
    """
    path = Path(path)
    if not path.parent.is_dir():
        raise InputError(f"{path.parent}: no such folder for {option or 'the output'}")
    leftovers.remove_stale(path)
    if not os.path.lexists(path):
        return Claim(path, kind, None)
    if not force:
        if option is None:
            raise InputError(f"{path} exists already; not replacing it")
        raise InputError(f"{path} exists already; remove it, choose another {option}, or add --force")
    if path.is_symlink() or not (path.is_file() or path.is_dir()):
        # Replacing a device such as /dev/null, a pipe or a link would replace the entry itself.
        raise InputError(
            f"{path} is a link, device or pipe, not a regular file or folder; linkgen does not replace it, "
            "even with --force"
        )
    if kind == "file":
        if not path.is_file():
            raise InputError(
                f"{path} is not a regular file; an output is written as a new file and renamed "
                "into place, so give the path of a file"
            )
        return Claim(path, kind, identity(path))
    foreign = foreign_entries(path, kind) if path.is_dir() else None
    if foreign is None:
        raise InputError(f"{path} exists and is not {_WHAT[kind]}; not replacing it")
    if foreign:
        shown = ", ".join(foreign[:3]) + (f" and {len(foreign) - 3} more" if len(foreign) > 3 else "")
        raise InputError(f"{path} holds what its record does not list ({shown}); not replacing it, even with --force")
    return Claim(path, kind, identity(path))


def publish(new: PathLike, target: Claim) -> None:
    """Move the finished output `new` to the claimed path, replacing only what the claim found there."""
    path = target.path
    try:
        rename.rename_no_replace(new, path)
        return
    except FileExistsError:
        if target.found is None:
            raise InputError(
                f"{path} was created while this run wrote its output; not replacing it (the new output is discarded)"
            ) from None
    retired = leftovers.temporary_path(path, "old")
    try:
        rename.rename_no_replace(path, retired)
    except FileNotFoundError:
        # Removed meanwhile: the path is free again, unless taken once more.
        publish(new, Claim(path, target.kind, None))
        return
    if identity(retired) != target.found:
        where = _put_back(retired, path)
        raise InputError(
            f"{path} changed while this run wrote its output; not replacing it (the new output is discarded{where})"
        )
    try:
        rename.rename_no_replace(new, path)
    except FileExistsError:
        kept = _visible_name(path)
        rename.rename_no_replace(retired, kept)
        raise InputError(
            f"{path} was created while this run replaced the output there; not replacing it "
            f"(what was there is now {kept}, the new output is discarded)"
        ) from None
    remove_replaced(retired, target.kind)


def _visible_name(path: Path) -> Path:
    """A name beside `path` that no cleanup takes for a leftover: the user still wants what goes there."""
    return path.parent / f"{path.name}.previous-{uuid.uuid4().hex[:8]}"


def _put_back(retired: Path, path: Path) -> str:
    try:
        rename.rename_no_replace(retired, path)
        return ""
    except FileExistsError:
        kept = _visible_name(path)
        rename.rename_no_replace(retired, kept)
        return f"; what was there is now {kept}"


def remove_replaced(entry: PathLike, kind: Kind) -> None:
    """Remove a replaced output: a file, or of a folder the entries its record lists and the record,
    then the folder; a folder that keeps anything is left for `linkgen clean`, with a warning."""
    entry = Path(entry)
    if kind == "file":
        with contextlib.suppress(FileNotFoundError):
            entry.unlink()
        return
    if not remove_listed(entry, kind):
        warn(f"{entry}: kept, since it holds files that could not be removed now (linkgen clean tries those again)")


def remove_listed(folder: PathLike, kind: Kind) -> bool:
    """Remove from a linkgen folder what its record lists (a listed dataset with its own listed
    files), then the record and the folder if nothing else is left; True when it is gone."""
    folder = Path(folder)
    names = recorded(folder, kind) or set()
    record = DATASET_RECORD if kind == "dataset" else GRAPH_LIST
    for name in sorted(names - {record}):
        entry = folder / name
        if entry.is_symlink() or entry.is_file():
            with contextlib.suppress(OSError):
                entry.unlink()
        elif entry.is_dir() and kind == "graphs":
            remove_listed(entry, "dataset")
    # The record goes last: while anything it lists is left, a later cleanup reads it again.
    if not any(child.name != record for child in _entries(folder)):
        with contextlib.suppress(OSError):
            (folder / record).unlink()
    try:
        folder.rmdir()
    except FileNotFoundError:
        pass
    except OSError:
        return False
    return True


def _entries(folder: Path) -> list[Path]:
    try:
        return list(folder.iterdir())
    except OSError:
        return []
