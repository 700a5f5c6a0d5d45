"""Temporary names beside an output, and the removal of those left by runs that died.

An output is written under a temporary name beside it (a staging folder for
a dataset or a folder of graphs, a file for .npz, .csv, .json and .png) and
renamed into place when complete; an output it replaces (with --force) is
first moved aside under a temporary name (see `outputs`). A run that
fails or is stopped by a signal it can catch removes them; one that is
killed outright cannot. So each name says which process made it:

    .NAME.linkgen-PID-HOST-TOKEN.partial     being written
    .NAME.linkgen-PID-HOST-TOKEN.old         a replaced output, being removed

(HOST is a short hash of the host name). The next run to the same output,
and `linkgen clean`, remove those of processes on this host that no longer
run. Names of processes still running, or on other hosts (a folder that a
cluster shares), are left alone: whether those still run cannot be told here.
"""

import contextlib
import hashlib
import json
import os
import re
import socket
import sys
import uuid
from pathlib import Path

PathLike = str | os.PathLike[str]

METADATA_NAME = "_linkgen.json"
_HOST = hashlib.sha256(socket.gethostname().encode()).hexdigest()[:8]
_PATTERN = re.compile(
    r"^\.(?P<name>.+)\.linkgen-(?P<pid>\d+)-(?P<host>[0-9a-f]{8})-(?P<token>[0-9a-z_]+)"
    r"\.(?P<kind>partial|old)$"
)


def owner_prefix(path: PathLike) -> str:
    """The start of a temporary name beside `path` that says which process made it."""
    return f".{Path(path).name}.linkgen-{os.getpid()}-{_HOST}-"


def temporary_path(path: PathLike, kind: str) -> Path:
    """A fresh temporary name beside `path`; `kind` is "partial" or "old"."""
    path = Path(path)
    return path.parent / f"{owner_prefix(path)}{uuid.uuid4().hex[:12]}.{kind}"


def owner(entry: PathLike) -> tuple[int, str] | None:
    """(pid, host hash) of a temporary name, or None if it is not one of them."""
    found = _PATTERN.match(Path(entry).name)
    return (int(found["pid"]), found["host"]) if found else None


def _running(pid: int) -> bool:
    if sys.platform == "win32":
        return True  # no harmless way to ask; keep it
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def leftovers(path: PathLike) -> tuple[list[Path], list[Path]]:
    """(stale, kept): the temporary names beside `path`, split by whether their process is gone."""
    path = Path(path)
    stale: list[Path] = []
    kept: list[Path] = []
    if not path.parent.is_dir():
        return stale, kept
    for entry in sorted(path.parent.glob(f".{glob_escape(path.name)}.linkgen-*")):
        found = _PATTERN.match(entry.name)
        if not found or found["name"] != path.name:
            continue
        dead = found["host"] == _HOST and not _running(int(found["pid"]))
        (stale if dead else kept).append(entry)
    return stale, kept


def glob_escape(name: str) -> str:
    return re.sub(r"([*?\[])", r"[\1]", name)


def remove_stale(path: PathLike) -> tuple[list[Path], list[Path]]:
    """Remove the temporary names beside `path` of processes that are gone; (removed, kept)."""
    stale, kept = leftovers(path)
    removed = []
    for entry in stale:
        if remove_own(entry):
            removed.append(entry)
        else:
            kept.append(entry)
    return removed, kept


# What the writers of this package put in a staging folder: part files, graph
# files and the records of datasets and folders of graphs, temporary files
# (".NAME....partial"); and folders: a graph's dataset and nested staging folders.
_OWN_FILE = re.compile(r"part-\d+\.parquet|graph-\d+\.(npz|csv)|_linkgen\.json|graphs\.json|\..+\.partial")
_OWN_FOLDER = re.compile(r"graph-\d+|" + _PATTERN.pattern.strip("^$"))


def remove_own(entry: PathLike) -> bool:
    """Remove a temporary file, or a staging or replaced folder's own files and folders (what
    this package writes there) and the folder itself; True when nothing is left. Other files
    in such a folder are kept, and so is the folder then."""
    entry = Path(entry)
    if entry.is_symlink() or not entry.is_dir():
        with contextlib.suppress(FileNotFoundError):
            entry.unlink()
        return True
    try:
        listed = {Path(part["name"]).name for part in json.loads((entry / METADATA_NAME).read_text())["files"]}
    except (OSError, ValueError, KeyError, TypeError):
        listed = set()
    for child in list(entry.iterdir()):
        if child.is_dir() and not child.is_symlink():
            if _OWN_FOLDER.fullmatch(child.name):
                remove_own(child)
        elif child.name in listed or _OWN_FILE.fullmatch(child.name):
            # A file that cannot go keeps its folder, which a later run retries.
            with contextlib.suppress(OSError):
                child.unlink()
    try:
        entry.rmdir()
    except FileNotFoundError:
        pass
    except OSError:
        return False
    return True
