"""Optional dependencies, imported when first needed, and the progress bars that one of them draws.

Each optional package comes with the extras of linkgen that name what it
is for (`pip install "linkgen[fit]"`, say); the command line's `[cli]`
brings every one its commands use.
"""

import importlib
import sys
from types import ModuleType
from typing import Any


def install_hint(module: str, extra: str) -> str:
    """The one line that says what to install for `module`."""
    return f'{module.split(".")[0]} is needed for this; install it with pip install "linkgen[{extra}]"'


def require(module: str, extra: str) -> ModuleType:
    """Import `module`, or say in one line which extra of linkgen brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(install_hint(module, extra)) from None


def progress_bar(total: int, unit: str, description: str | None = None, extra: str = "progress") -> Any:
    """A tqdm bar on stderr over `total` steps of `unit`, gone when closed."""
    tqdm = require("tqdm", extra)
    return tqdm.tqdm(
        total=total, unit=unit, desc=description, file=sys.stderr, dynamic_ncols=True, leave=False, unit_scale=True
    )
