"""`linkgen compare-graphs`: two measured graphs on one node table, side by side and each against the other's
fitted controls.

    linkgen compare-graphs A.csv B.csv --nodes nodes.csv [--model DD2_block] [--count 99]
                           [--out table.md] [--plot graphs.png]
"""

from pathlib import Path
from types import SimpleNamespace

from .. import catalog
from ..adjust import ADJUSTMENTS
from ..controls import DEFAULT_ALPHA, DEFAULT_SHARES, OUTPUT_SUFFIXES
from ..errors import InputError
from ..extras import require
from ..io.edgefiles import read_edges
from ..io.nodes import parse_columns, read_nodes
from ..validation import METHODS, check_seed
from .common import formatter, graph_node_count
from .controls import check_outputs, statistics_nodes

EPILOG = """\
Both graphs must be on the nodes of --nodes. The printout sets each
statistic of the two side by side with the effect of the second against the
first (log((B + 1/2)/(A + 1/2)) for counts, the log ratio for positive
measures) and, for the degree distributions, the KS distance between the
two. Then --model is fitted to each graph and each graph is compared with
--count controls of the other's fit, as 'linkgen controls' does: a flagged
statistic is one in which a graph differs from the other by more than the
other's fitted model varies. Each fit's warnings are shown.

example:
  linkgen compare-graphs left.csv right.csv --nodes nodes.csv --columns mtype=type \\
      --model DD2_block --count 99 --out graphs.md --plot graphs.png
"""


def add_command(commands):
    command = commands.add_parser(
        "compare-graphs",
        formatter_class=formatter,
        help="two measured graphs side by side, and each against controls of the other's fit",
        description="Compare two measured graphs on one node table: their statistics side by side,\n"
        "and each against controls of a model fitted to the other.",
        epilog=EPILOG,
    )
    command.add_argument("first", metavar="A", help="the first graph: .parquet, .npz, .csv or a dataset folder")
    command.add_argument("second", metavar="B", help="the second graph, on the same nodes")
    command.add_argument("--nodes", required=True, metavar="FILE", help="the node table of both graphs")
    command.add_argument("--columns", metavar="COLS", help="node columns, as for linkgen sample --columns")
    command.add_argument(
        "--model",
        default=catalog.DD2_BLOCK.name,
        help=f"the model fitted to each: {catalog.listing(catalog.MODELS, 'or')}",
    )
    command.add_argument("--count", type=int, default=99, metavar="K", help="controls of each fit (default 99)")
    command.add_argument("--labels", metavar="A,B", help="names of the two graphs (default: their file names)")
    command.add_argument("--seed1", type=int, metavar="S", help="first seed, from which each direction's derives")
    command.add_argument("--method", choices=METHODS, default="scan", help="the sampler (default scan)")
    command.add_argument("--adjust", choices=tuple(ADJUSTMENTS), default="bh", help="bh (default) or holm")
    command.add_argument("--alpha", type=float, default=DEFAULT_ALPHA, metavar="A", help="level of the mark")
    command.add_argument("--shares", type=int, default=DEFAULT_SHARES, metavar="T", help="shares of each control")
    command.add_argument("--workers", type=int, metavar="W", help="threads in all (default: all CPUs)")
    command.add_argument("--out", action="append", default=[], metavar="FILE", help=".json, .csv, .md or .tex")
    command.add_argument("--plot", metavar="FILE", help="PNG of the two graphs against each other's fits")
    command.add_argument("--force", action="store_true", help="replace an existing --out or --plot")
    command.set_defaults(run=run_compare_graphs)
    return command


def run_compare_graphs(args):
    from ..two_graphs import compare_graphs

    model = catalog.model_name(args.model)
    if args.count < 1:
        raise InputError(f"--count must be at least 1, got {args.count}")
    if args.shares < 1:
        raise InputError(f"--shares must be at least 1, got {args.shares}")
    if args.workers is not None and args.workers < 1:
        raise InputError(f"--workers must be at least 1, got {args.workers}")
    if not 0 < args.alpha < 1:
        raise InputError(f"--alpha must lie between 0 and 1, got {args.alpha}")
    if args.seed1 is not None:
        check_seed("--seed1", args.seed1, command_line=True)
    require("scipy", "scipy")
    labels = [Path(args.first).name, Path(args.second).name]
    if args.labels:
        labels = [label.strip() for label in args.labels.split(",")]
        if len(labels) != 2 or not all(labels) or labels[0] == labels[1]:
            raise InputError(f"--labels names the two graphs, two different names A,B; got {args.labels!r}")
    elif labels[0] == labels[1]:
        labels = [str(args.first), str(args.second)]
    outputs = [("--out", path, OUTPUT_SUFFIXES) for path in args.out]
    if args.plot:
        outputs.append(("--plot", args.plot, (".png",)))
    check_outputs(args, outputs, nodes=args.nodes, first=args.first, second=args.second)
    if args.plot:
        require("matplotlib", "plot")

    mapping = parse_columns(args.columns)
    rows, nodes = read_nodes(args.nodes, model, mapping, named_types=True)
    graphs = []
    for path in (args.first, args.second):
        row, col, document = read_edges(path)
        n = graph_node_count(document, rows, args.nodes, nodes)
        if n != rows:
            raise InputError(f"{path} has {n} nodes, {args.nodes} {rows}")
        if row.size and max(int(row.max()), int(col.max())) >= n:
            raise InputError(f"{path} has a node index beyond the {n} nodes")
        graphs.append((row, col))
    extra = statistics_nodes(SimpleNamespace(nodes=args.nodes, columns=args.columns), model, mapping, nodes)
    try:
        result = compare_graphs(
            graphs[0],
            graphs[1],
            {**nodes, **extra},
            model,
            args.count,
            n=rows,
            labels=labels,
            seed1=args.seed1,
            method=args.method,
            adjust=args.adjust,
            alpha=args.alpha,
            shares=args.shares,
            workers=args.workers,
        )
    except ValueError as error:
        raise InputError(str(error)) from None
    print(result)
    for path in args.out:
        result.write(path, replace=args.force)
        print(f"{path}: the two graphs side by side and against each other's fits")
    if args.plot:
        result.plot(args.plot)
        print(f"{args.plot}: the figure of the two graphs against each other's fits")
    return 0
