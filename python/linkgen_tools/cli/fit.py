"""`linkgen fit`: fit a model to an observed graph and write a params file.

    linkgen fit MODEL --edges EDGES --nodes FILE [--columns ...] [--out params.json]
                [--plot fit.png] [--bins B] [--workers W]

The params file is the one `linkgen sample --params` reads,
{"model": ..., "params": {...}}, with the fit's statistics under "fit", the
type names under "types" and the node columns used with a fingerprint of
the node table under "nodes", so that fit → sample is two commands and
`sample` takes the same columns and refuses other nodes.
"""

import os
import sys
import warnings
from pathlib import Path

import numpy as np

from .. import catalog, fit
from ..io.edgefiles import parse_edge_columns, read_edges
from ..errors import InputError
from ..fit import DEFAULT_BINS
from ..fit.histograms import MAX_BINS
from ..io.nodes import parse_columns, read_node_table
from ..io.params import write_fit
from .common import (
    COLUMNS_HELP,
    EDGE_COLUMNS_HELP,
    Steps,
    add_progress_option,
    check_node_indices,
    claim_output,
    formatter,
    need,
    graph_node_count,
    refuse_inputs_as_output,
    say_how_nodes_are_named,
    show_progress,
)

FIT_EPILOG = """\
The fit is maximum likelihood over all ordered pairs of the graph's nodes (see
linkgen_tools.fit). It prints the estimates with 95% intervals (a table with
the type names for the typed models), observed against expected edges for
every entry, the log-likelihood and AIC, any type entries that had too few
pairs to be fitted freely, and warnings where a maximum lies on a boundary or
the model does not describe an entry. Type columns may hold names.

The edge file names nodes by row of the node table, counted from 0, or by
id where the node table has an id column (--columns id=NAME, or a column
called id, node or node_id); --edge-columns names its source and target
columns. Self-loops and repeated edges are dropped with a warning.

examples:
  linkgen fit DD2 --edges measured.csv --nodes nodes.csv --out dd2.json --plot dd2.png
  linkgen sample DD2 --nodes nodes.csv --params dd2.json --shares 16 --out control.npz
  linkgen fit SBM --edges measured.npz --nodes cells.parquet --columns mtype=cell_type --out sbm.json
  linkgen fit DD2_block --edges synapses.csv --edge-columns row=pre,col=post --nodes cells.csv \\
      --columns id=body_id,mtype=cell_type --distance-unit µm --out block.json
"""


def add_command(commands):
    command = commands.add_parser(
        "fit",
        formatter_class=formatter,
        help="fit a model to an observed graph and write a params file",
        description=(
            "Fit MODEL to the graph in EDGES on the nodes in FILE, print the estimates and write them\n"
            "as a params file that 'linkgen sample --params' reads."
        ),
        epilog=FIT_EPILOG,
    )
    command.add_argument("model", metavar="MODEL", help=catalog.listing(catalog.MODELS, "or"))
    command.add_argument(
        "--edges",
        required=True,
        metavar="EDGES",
        help="the observed graph: a Parquet dataset folder, .parquet, .npz or .csv (row,col)",
    )
    command.add_argument(
        "--nodes", metavar="FILE", help="node file (x, y, z, depth, mtype as the model needs); for ER it gives n"
    )
    command.add_argument("--columns", metavar="COLS", help=COLUMNS_HELP)
    command.add_argument("--edge-columns", metavar="COLS", help=EDGE_COLUMNS_HELP)
    command.add_argument(
        "--n",
        type=int,
        metavar="N",
        help="number of nodes (default: the edge file's record, else the node file's rows)",
    )
    command.add_argument("--out", metavar="FILE", help="params file to write (JSON)")
    command.add_argument("--plot", metavar="FILE", help="PNG of the fit (needs linkgen[plot])")
    command.add_argument("--force", action="store_true", help="replace an existing --out or --plot")
    command.add_argument(
        "--bins",
        type=int,
        default=DEFAULT_BINS,
        metavar="B",
        help=f"distance bins of the distance models (default {DEFAULT_BINS})",
    )
    command.add_argument("--workers", type=int, metavar="W", help="threads for the pair histograms (default: all CPUs)")
    command.add_argument(
        "--degrees", action="store_true", help="fit the p1 variant's out- and in-propensity of every node too"
    )
    command.add_argument(
        "--reciprocity",
        nargs="?",
        const="one",
        choices=("one", "types"),
        help="fit the p1 variant's reciprocity too: one number, or 'types' for one per type pair",
    )
    command.add_argument("--label", metavar="TEXT", help="a name for this fit, shown by 'linkgen compare'")
    command.add_argument(
        "--depth-tolerance",
        type=float,
        metavar="T",
        help=f"DD3: {catalog.DEPTH_TOLERANCE.doc}; recorded in the params file for sample and controls",
    )
    command.add_argument(
        "--distance-unit", metavar="UNIT", help="the unit of the positions, for the printout and the plot (e.g. µm)"
    )
    add_progress_option(command)
    command.set_defaults(run=run_fit)
    return command


def run_fit(args):
    model = catalog.model_name(args.model)
    # Each model's fit is the function of linkgen_tools.fit named for it in lower case.
    fitter = getattr(fit, model.lower(), None)
    if fitter is None:
        raise InputError(f"linkgen fit has no fit for {model}")
    arrays = catalog.node_arrays(model)
    if arrays and not args.nodes:
        raise InputError(f"{model} needs --nodes (its nodes: {', '.join(arrays)})")
    if not 2 <= args.bins <= MAX_BINS:
        raise InputError(f"--bins must lie between 2 and {MAX_BINS}, got {args.bins}")
    need("scipy", *(["matplotlib"] if args.plot else []))
    if args.out and args.plot and os.path.abspath(args.out) == os.path.abspath(args.plot):
        raise InputError(f"--out and --plot are both {args.out}; give each its own file")
    claims = {}
    for option, path in (("--out", args.out), ("--plot", args.plot)):
        if path:
            refuse_inputs_as_output(path, option, edges=args.edges, nodes=args.nodes)
            claims[option] = claim_output(path, option, args.force)

    steps = Steps(show_progress(args), 3 if args.plot else 2)
    try:
        steps("reading the nodes and edges")
        mapping = parse_columns(args.columns)
        table = read_node_table(args.nodes, model, mapping, named_types=True) if args.nodes else None
        rows, nodes, ids = (table.n, table.arrays, table.ids) if table else (None, {}, None)
        row, col, document = read_edges(args.edges, parse_edge_columns(args.edge_columns), ids)
        n = graph_node_count(document, rows, args.nodes, nodes, explicit=args.n, ids=ids)
        if n is None:
            raise InputError("ER needs the number of nodes: --n N or --nodes FILE")
        check_node_indices(row, col, n, args.edges)
        node_data = [nodes[name] for name in arrays]
        keywords = {"n": n, "label": args.label}
        if "xyz" in arrays:
            keywords.update(bins=args.bins, workers=args.workers)
        if args.degrees or args.reciprocity:
            if args.reciprocity == "types" and "mtypes" not in arrays:
                raise InputError(f"{model} has no node types: --reciprocity types needs a model with types")
            keywords.update(
                degrees=args.degrees,
                reciprocity={None: False, "one": True, "types": "types"}[args.reciprocity],
                workers=args.workers,
            )
        if args.depth_tolerance is not None:
            if catalog.DEPTH_TOLERANCE not in catalog.REGISTRY[model].options:
                raise InputError(f"--depth-tolerance is for {catalog.DD3.name}, not {model}")
            try:
                keywords["depth_tolerance"] = catalog.DEPTH_TOLERANCE.convert("--depth-tolerance", args.depth_tolerance)
            except ValueError as error:
                raise InputError(str(error)) from None
        steps(f"fitting {model}")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = fitter((row.astype(np.int64), col.astype(np.int64)), *node_data, **keywords)
        if args.plot:
            steps("drawing the plot")
            result.plot(claims["--plot"], distance_unit=args.distance_unit, graph=Path(args.edges).name)
    finally:
        steps.close()
    say_how_nodes_are_named(args.edges, document, ids, args.nodes)
    # The fit's warnings, one line each on stderr; the printout does not repeat them.
    for warning in caught:
        print(f"linkgen: warning: {' '.join(str(warning.message).split())}", file=sys.stderr)
    print(result.summary(distance_unit=args.distance_unit, with_warnings=False))
    if args.out:
        write_fit(claims["--out"], result, mapping, ids)
        print(
            f"{args.out}: parameters of {model}; sample controls with 'linkgen sample {model} --params {args.out} ...'"
        )
    if args.plot:
        print(f"{args.plot}: plot of the fit")
    return 0
