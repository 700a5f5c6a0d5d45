"""Helpers shared by the readers and writers of linkgen's files.

Reading turns every failure into an `InputError` that names the file;
writing goes through a temporary name that is renamed when complete, so a
failed run leaves nothing that looks finished.
"""

import contextlib
import json
import os
import secrets
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np

from . import outputs
from .leftovers import owner_prefix
from ..errors import InputError

# A file path as callers give it.
PathLike = str | os.PathLike[str]


def existing(path: PathLike) -> Path:
    path = Path(path)
    if not path.is_file():
        raise InputError(f"{path}: no such file")
    return path


def load_json(path: Path) -> Any:
    with reading(path):
        return json.loads(path.read_text(), object_pairs_hook=lambda pairs: _unique_keys(pairs, path))


def _unique_keys(pairs: list[tuple[str, Any]], path: Path) -> dict[str, Any]:
    """The object of `pairs`, refused when a key repeats (JSON would keep only its last value)."""
    result = dict(pairs)
    if len(result) != len(pairs):
        keys = [key for key, _ in pairs]
        twice = next(key for index, key in enumerate(keys) if key in keys[:index])
        raise InputError(f"{path}: the key {twice!r} appears more than once in one object")
    return result


def is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def plain(value: Any) -> Any:
    """`value` with numpy arrays and scalars turned into JSON data."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


@contextlib.contextmanager
def reading(path: PathLike) -> Iterator[None]:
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


def _names_beside(path: Path) -> Iterator[str]:
    """Fresh temporary names beside `path`, the run's own (see `owner_prefix`).

    `atomic_path` makes the file as open() does (mode 0o666 less the umask),
    so the output gets the permissions the user's other files get; mkstemp's
    0o600 would stay with the file after its rename.
    """
    while True:
        yield str(path.parent / f"{owner_prefix(path)}{secrets.token_hex(4)}.partial")


@contextlib.contextmanager
def atomic_path(path: "PathLike | outputs.Claim", replace: bool = True) -> Iterator[str]:
    """A temporary path beside `path` that becomes `path` when the block succeeds.

    `path` may be an `outputs.Claim` taken when the run started; a plain path
    is claimed now, with `replace` as its `force`. Either way nothing is
    replaced but what the claim found: a file that appears at the path, or
    changes there, while the block runs is kept, and the block's file is
    dropped with an error.
    """
    target = path if isinstance(path, outputs.Claim) else outputs.claim(path, "file", replace)
    made: str | None = None
    try:
        # Named before it is made, so that a signal right after its making is cleaned up too.
        for name in _names_beside(target.path):
            made = name
            try:
                os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
                break
            except FileExistsError:
                made = None  # another's file: never removed
                continue
        yield name
        outputs.publish(name, target)
    except BaseException:
        if made is not None:
            with contextlib.suppress(OSError):
                os.unlink(made)
        raise


def save_figure(figure: Any, path: "PathLike | outputs.Claim", dpi: float) -> None:
    """Write a matplotlib figure to `path` as `atomic_path` writes (the format by the path's suffix, PNG
    without one)."""
    target = path.path if isinstance(path, outputs.Claim) else Path(path)
    with atomic_path(path) as temporary:
        figure.savefig(temporary, format=target.suffix[1:].lower() or "png", dpi=dpi)
