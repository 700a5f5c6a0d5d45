"""The `linkgen` console script: the command line, or one line on what to install for it.

It imports nothing beyond the standard library before it has checked that
the command line's extras are there, so that `pip install .` without them
gives a command that says what is missing instead of a traceback.
"""

import importlib
import sys

# The packages that every command needs; the rest are imported when a command uses them.
NEEDED = ("numpy", "pyarrow")


def main(argv=None):
    missing = []
    for name in NEEDED:
        try:
            importlib.import_module(name)
        except ImportError:
            missing.append(name)
    if missing:
        print(f'linkgen: the command line needs {" and ".join(missing)}: pip install "linkgen[cli]"', file=sys.stderr)
        return 2
    from .cli import main as run

    return run(argv)
