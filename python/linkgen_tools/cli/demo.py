"""`linkgen demo`: every model sampled on a built-in population, with reports."""

from pathlib import Path

from ..errors import InputError
from .common import add_progress_option, formatter, need, show_progress


def add_command(commands):
    from ..demo import CONTROL_COUNT

    demo = commands.add_parser(
        "demo",
        formatter_class=formatter,
        help="try it all on a built-in population: sample every model, report, fit and draw controls",
        description=(
            "Sample every model on a built-in population (a layered column of tissue with eight cell\n"
            "types, the same every time), write the nodes as CSV, each graph as a Parquet dataset and a\n"
            "report picture per model into --out, and print a summary; then fit every model to one graph,\n"
            "check the fits, and compare the graph with controls of each. No input files needed."
        ),
    )
    demo.add_argument("--n", type=int, default=4000, metavar="N", help="number of nodes (default 4000)")
    demo.add_argument(
        "--out",
        default="linkgen-demo",
        metavar="DIR",
        help="folder for the outputs (default ./linkgen-demo); existing demo outputs are replaced, "
        "a nodes.csv that the demo did not write only with --force",
    )
    demo.add_argument("--force", action="store_true", help="replace a nodes.csv in DIR that is not the demo's")
    demo.add_argument("--workers", type=int, metavar="W", help="threads that sample (default: all CPUs)")
    add_progress_option(demo)
    demo.add_argument(
        "--count",
        type=int,
        metavar="K",
        help=f"controls of each fitted model in the workflow (default {CONTROL_COUNT})",
    )
    demo.set_defaults(run=run_demo)


def run_demo(args):
    from .. import demo

    if args.n < 2:
        raise InputError(f"--n must be at least 2, got {args.n}")
    if args.n >= 2**31:
        raise InputError(f"--n {args.n} is more than linkgen samples (at most 2^31 - 1)")
    show = show_progress(args)
    need("matplotlib", "pyarrow", "scipy", *(["tqdm"] if show else []))
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError(f"{out} exists and is not a folder")
    count = demo.CONTROL_COUNT if args.count is None else args.count
    if count < 1:
        raise InputError(f"--count must be at least 1, got {count}")
    demo.run(args.n, out, workers=args.workers, force=args.force, count=count, progress=show)
    return 0
