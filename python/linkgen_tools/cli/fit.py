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

import numpy as np

from .. import catalog, fit
from ..io.edgefiles import read_edges
from ..errors import InputError
from ..extras import require
from ..fit import DEFAULT_BINS
from ..fit.histograms import MAX_BINS
from ..io.nodes import parse_columns, read_nodes
from ..io.params import write_fit
from .common import formatter, graph_node_count, claim_output, refuse_inputs_as_output

FIT_EPILOG = """\
The fit is maximum likelihood over all ordered pairs of the graph's nodes (see
linkgen_tools.fit). It prints the estimates with 95% intervals (a table with
the type names for the typed models), observed against expected edges for
every entry, the log-likelihood and AIC, any type entries that had too few
pairs to be fitted freely, and warnings where a maximum lies on a boundary or
the model does not describe an entry. Type columns may hold names.

examples:
  linkgen fit DD2 --edges measured.csv --nodes nodes.csv --out dd2.json --plot dd2.png
  linkgen sample DD2 --nodes nodes.csv --params dd2.json --shares 16 --out control.npz
  linkgen fit SBM --edges measured.npz --nodes cells.parquet --columns mtype=cell_type --out sbm.json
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
    command.add_argument("--columns", metavar="COLS", help="node columns, as for linkgen sample --columns")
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
    command.add_argument("--label", metavar="TEXT", help="a name for this fit, shown by 'linkgen compare'")
    command.add_argument("--distance-unit", metavar="UNIT", help="the unit of the positions, for the plot (e.g. µm)")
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
    if args.plot:
        require("matplotlib", "plot")
    if args.out and args.plot and os.path.abspath(args.out) == os.path.abspath(args.plot):
        raise InputError(f"--out and --plot are both {args.out}; give each its own file")
    claims = {}
    for option, path in (("--out", args.out), ("--plot", args.plot)):
        if path:
            refuse_inputs_as_output(path, option, edges=args.edges, nodes=args.nodes)
            claims[option] = claim_output(path, option, args.force)

    row, col, document = read_edges(args.edges)
    mapping = parse_columns(args.columns)
    rows, nodes = read_nodes(args.nodes, model, mapping, named_types=True) if args.nodes else (None, {})
    n = graph_node_count(document, rows, args.nodes, nodes, explicit=args.n)
    if n is None:
        raise InputError("ER needs the number of nodes: --n N or --nodes FILE")
    observed = (row.astype(np.int64), col.astype(np.int64))
    node_data = [nodes[name] for name in arrays]
    keywords = {"n": n, "label": args.label}
    if "xyz" in arrays:
        keywords.update(bins=args.bins, workers=args.workers)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fitter(observed, *node_data, **keywords)
    # The fit's warnings, one line each, without the Python source line.
    for warning in caught:
        print(f"linkgen: warning: {warning.message}", file=sys.stderr)

    print(result)
    if args.out:
        write_fit(claims["--out"], result, mapping)
        print(
            f"{args.out}: parameters of {model}; sample controls with 'linkgen sample {model} --params {args.out} ...'"
        )
    if args.plot:
        result.plot(claims["--plot"], distance_unit=args.distance_unit)
        print(f"{args.plot}: plot of the fit")
    return 0
