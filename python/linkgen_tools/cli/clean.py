"""`linkgen clean`: remove what runs that were killed left beside their outputs."""

import argparse
from pathlib import Path
from typing import Any

from ..io import leftovers
from .common import formatter


def add_command(commands: Any) -> None:
    clean = commands.add_parser(
        "clean",
        formatter_class=formatter,
        help="remove the temporary files that killed runs left beside an output",
        description=(
            "A run writes its output under a temporary name beside it (.NAME.linkgen-....partial) and\n"
            "renames it when complete; an output it replaces is moved aside first (....old). A run that\n"
            "is killed cannot remove these. This removes those beside each PATH whose process on this\n"
            "host no longer runs, and names the others it keeps. The next run to PATH does the same."
        ),
    )
    clean.add_argument("paths", nargs="+", metavar="PATH", help="an output path, as given to --out")
    clean.set_defaults(run=run_clean)


def run_clean(args: argparse.Namespace) -> int:
    for text in args.paths:
        path = Path(text)
        removed, kept = leftovers.remove_stale(path)
        for entry in removed:
            print(f"removed {entry}")
        for entry in kept:
            print(f"kept {entry}: its process still runs, runs on another host, or it holds other files")
        if not removed and not kept:
            print(f"{path}: nothing left over")
    return 0
