"""Renames that never replace: how finished outputs are put in place.

A run checks at its start that its output path is free, but the path can be
taken while it runs (by another run, or by hand). Putting the result in place
with a rename that fails when the target exists keeps whatever appeared there.

Linux does this atomically with renameat2(RENAME_NOREPLACE). Where that call
is missing, or the file system refuses the flag, the rename runs under an
exclusive lock on the target's folder after checking the target again: that
excludes every other run of this package and leaves only a short window to
other programs. On Windows a rename never replaces, so a plain one is used.
"""

import contextlib
import ctypes
import errno
import os
import sys
from collections.abc import Iterator
from typing import Any

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
# The errors by which a kernel or file system says it cannot do the flag.
_UNSUPPORTED = {errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.ENOTSUP}


def _load_renameat2() -> Any:
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_renameat2 = _load_renameat2()


def rename_no_replace(source: str | os.PathLike[str], target: str | os.PathLike[str]) -> None:
    """Rename `source` to `target`; FileExistsError, and nothing changed, if `target` exists."""
    source, target = os.fspath(source), os.fspath(target)
    if sys.platform == "win32":
        os.rename(source, target)
        return
    if _renameat2 is not None:
        if _renameat2(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), _RENAME_NOREPLACE) == 0:
            return
        code = ctypes.get_errno()
        if code not in _UNSUPPORTED:
            raise OSError(code, os.strerror(code), source, None, target)
    with _folder_lock(os.path.dirname(os.path.abspath(target))):
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), source, None, target)
        os.rename(source, target)


@contextlib.contextmanager
def _folder_lock(folder: str) -> Iterator[None]:
    import fcntl

    handle = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX)
        yield
    finally:
        os.close(handle)
