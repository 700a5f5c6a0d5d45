"""The `linkgen` command: from a measured graph to its controls, and graphs sampled from files.

    linkgen demo [--n N] [--out DIR]
    linkgen report EDGES --nodes FILE [--out report.png]
    linkgen fit MODEL --edges EDGES --nodes FILE [--out params.json] [--plot fit.png]
    linkgen compare PARAMS PARAMS ...
    linkgen compare --controls RECORD RECORD ... [--out models.md] [--plot models.png]
    linkgen controls --params FILE --nodes FILE --edges EDGES --count K [--method skip]
                     [--out controls.json --out controls.md] [--plot controls.png]
    linkgen compare-graphs A B --nodes FILE [--model DD2_block] [--count K] [--out table.md]
    linkgen sample MODEL --nodes FILE [--columns ...] [--param NAME=VALUE ...]
                   [--pathways FILE | --params FILE] --shares T [--seed1 S --seed2 S]
                   [--count K] [--workers W] [--scheduler ADDRESS] --out PATH
    linkgen clean PATH ...

Files
-----
Nodes: CSV, Parquet or JSON with one row per node; the columns x, y, z,
depth and mtype are read where the model needs them (rename them with
--columns); types may be whole numbers 0 to 255 or names. Node i is row i,
and edge files name nodes by that row index, counted from 0, unless the
table has an id column (--columns id=NAME, or a column named id, node or
node_id): edge files without a record of their nodes then name them by id.

Params file (written by `linkgen fit`, read by `linkgen sample --params`):

    {"model": "DD2", "params": {"a": 0.3, "b": 0.005}}

"model" is the model name, "params" maps each parameter name of that model
to its value: numbers for p, a, b, a1, b1, a2, b2, and for the typed models
the table "pathways" as nested lists: T x T probabilities
[[p00, p01], [p10, p11]], one [a, b] per source type [[a0, b0], [a1, b1]],
or one [a, b] per (source, target) type pair
[[[a00, b00], [a01, b01]], [[a10, b10], [a11, b11]]], as the model's table
kind in `linkgen_tools.catalog` declares. Any other top-level
key (fit statistics, say) is ignored by `sample`. `linkgen_tools.io.params`
has `write_params` and `read_params` for this form.

Outputs: a path ending in .npz or .csv is one file; any other path is a
Parquet dataset folder (see `linkgen_tools.shards`). Nothing is left at the
output path unless the command succeeds.

Errors in the input print one line on stderr and exit with status 2.
"""

import argparse
import contextlib
import os
import signal
import sys
import threading
import warnings
from collections.abc import Iterator, Sequence

from .. import catalog
from ..errors import InputError
from ..io.provenance import versions
from . import clean, compare, compare_graphs, controls, demo, fit, report, sample
from .common import EXIT_INPUT, Parser, formatter


class _Version(argparse.Action):
    # Looked up only when asked for: reading package metadata takes a while.
    def __call__(self, parser, namespace, values, option_string=None):
        found = versions()
        print(
            f"linkgen {found.get('linkgen', '?')} ("
            + ", ".join(f"{k} {v}" for k, v in found.items() if k != "linkgen")
            + ")"
        )
        parser.exit(0)


def build_parser() -> Parser:
    parser = Parser(
        prog="linkgen",
        formatter_class=formatter,
        description="Random control graphs for measured networks: fit connectivity models to a graph, compare\n"
        "it with controls drawn from a fit, and sample graphs from the models, reproducibly from seeds.",
        epilog="Run 'linkgen COMMAND --help' for the options of each command. "
        "Models: " + ", ".join(catalog.MODELS) + ".",
    )
    parser.add_argument("--version", action=_Version, nargs=0, help="show the installed versions and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)
    # In the order of the work: try it, look at the graph, fit, compare the fits, draw controls,
    # set two measured graphs side by side, sample more graphs, tidy up.
    for command in (demo, report, fit, compare, controls, compare_graphs, sample, clean):
        command.add_command(commands)
    return parser


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: unwind as for Ctrl-C, so that temporary outputs are removed."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _terminate(signum: int, frame: object) -> None:
    # A second signal must not cut short the cleanup that the first starts.
    for name in ("SIGTERM", "SIGHUP"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_IGN)
    raise Terminated(signum)


@contextlib.contextmanager
def _stopping_signals() -> Iterator[None]:
    """SIGTERM and SIGHUP raise `Terminated` in the main thread while a command runs."""
    names = [name for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name)]
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {name: signal.signal(getattr(signal, name), _terminate) for name in names}
    try:
        yield
    finally:
        for name, handler in previous.items():
            signal.signal(getattr(signal, name), handler)


def _show_warning(
    message: Warning | str,
    category: type[Warning],
    filename: str,
    lineno: int,
    file: object = None,
    line: str | None = None,
) -> None:
    print(f"linkgen: warning: {' '.join(str(message).split())}", file=sys.stderr)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with _stopping_signals(), warnings.catch_warnings():
            # Warnings as one line each, like the errors, and shown as a run
            # from the shell shows them whatever filters the calling process set.
            warnings.showwarning = _show_warning
            warnings.simplefilter("default", UserWarning)
            return args.run(args)
    except KeyboardInterrupt:
        print("linkgen: interrupted", file=sys.stderr)
        return 130
    except Terminated as stop:
        print(f"linkgen: stopped by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum
    except BrokenPipeError:
        # The reader of stdout went away (linkgen ... | head): stop quietly,
        # and keep the interpreter from reporting the same at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except MemoryError:
        print("linkgen: error: not enough memory for this command", file=sys.stderr)
        return EXIT_INPUT
    except (InputError, ValueError, TypeError, OSError, ImportError, RuntimeError) as error:
        message = " ".join(str(error).split()) or type(error).__name__
        print(f"linkgen: error: {message}", file=sys.stderr)
        return EXIT_INPUT
