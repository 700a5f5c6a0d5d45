"""`linkgen controls`: a measured graph against controls drawn from a fitted model.

    linkgen controls --params fit.json --nodes nodes.csv --edges measured.csv
                     --count 100 [--seed1 S] [--out controls.json] [--plot controls.png]

The model and its parameters come from the params file (as `linkgen fit`
writes it), the node data from the node table it was fitted on (refused if
its fingerprint differs, as `linkgen sample --params` does). The comparison
is `linkgen_tools.controls`; its table is printed and written as JSON.
"""

import json
from pathlib import Path
from types import SimpleNamespace

from .. import catalog
from ..io.fileio import atomic_path
from ..io.edgefiles import read_edges
from ..errors import InputError
from ..extras import require
from ..io.params import fit_record
from ..validation import check_seed
from .common import formatter, graph_node_count, refuse_inputs_as_output
from .sample import gather_nodes, gather_params

CONTROLS_EPILOG = """\
Control k is the model's graph for the seeds (seed1, k) and the --shares
shares: the JSON lists every control's seeds, so each one can be drawn again
with 'linkgen sample MODEL --params FIT --shares T --seed1 S1 --seed2 K'.
For one value per graph (edges, reciprocal pairs, triads, clustering, the
connection probability per distance bin, the density per type pair) the
table gives the measured value, the controls' mean and sd, the z-score and
the empirical two-sided p ((1 + k) / (count + 1)); for the out- and in-degree
distributions the measured value is the Kolmogorov-Smirnov distance from the
pooled controls, with the share of controls at least as far as p and
scipy's KS p-value as ks_p.

The JSON: {"model", "params", "n", "count", "shares", "seeds": [[seed1,
seed2], ...], "statistics": [{"statistic", "measured", "mean", "sd", "z",
"p", "kind", "ks_p"}, ...]}, with null where a value is not defined or infinite.

example:
  linkgen fit DD2 --edges measured.csv --nodes nodes.csv --out dd2.json
  linkgen controls --params dd2.json --nodes nodes.csv --edges measured.csv --count 100 \\
      --out controls.json --plot controls.png
"""


def add_command(commands):
    command = commands.add_parser(
        "controls",
        formatter_class=formatter,
        help="compare a measured graph with controls drawn from a fitted model",
        description="Draw --count controls from the model in --params on the nodes in --nodes, compute\n"
        "their statistics and compare them with the measured graph in --edges.",
        epilog=CONTROLS_EPILOG,
    )
    command.add_argument("--params", required=True, metavar="FILE", help="params file written by 'linkgen fit'")
    command.add_argument("--nodes", metavar="FILE", help="the node file the model was fitted on")
    command.add_argument(
        "--columns", metavar="COLS", help="node columns, as for linkgen sample --columns (default: those of the fit)"
    )
    command.add_argument(
        "--edges",
        required=True,
        metavar="EDGES",
        help="the measured graph: .parquet, .npz or .csv (row,col) or a Parquet dataset folder",
    )
    command.add_argument(
        "--other-nodes",
        action="store_true",
        help="draw the controls on nodes other than those the params file was fitted on",
    )
    command.add_argument("--count", type=int, required=True, metavar="K", help="number of controls")
    command.add_argument(
        "--shares",
        type=int,
        metavar="T",
        help="shares each control is drawn with (default: by the graph's size, one per 2^22 ordered pairs, 1 to 64)",
    )
    command.add_argument("--seed1", type=int, metavar="S", help="first seed of every control (default: random)")
    command.add_argument("--workers", type=int, metavar="W", help="threads in all (default: all CPUs)")
    command.add_argument("--out", metavar="FILE", help="JSON file for the table and the seeds")
    command.add_argument("--plot", metavar="FILE", help="PNG of the measured graph against the controls")
    command.add_argument("--distance-unit", metavar="UNIT", help="the unit of the positions, for the plot (e.g. µm)")
    command.add_argument("--force", action="store_true", help="replace an existing --out or --plot")
    # The parts of 'linkgen sample' that read the parameters and nodes look for these too.
    command.set_defaults(run=run_controls, n=None, param=[], pathways=None)
    return command


def run_controls(args):
    from ..controls import controls

    if args.count < 1:
        raise InputError(f"--count must be at least 1, got {args.count}")
    if args.shares is not None and args.shares < 1:
        raise InputError(f"--shares must be at least 1, got {args.shares}")
    if args.workers is not None and args.workers < 1:
        raise InputError(f"--workers must be at least 1, got {args.workers}")
    if args.seed1 is not None:
        check_seed("--seed1", args.seed1, command_line=True)
    require("scipy", "scipy")
    for option, path, suffix in (("--out", args.out, ".json"), ("--plot", args.plot, ".png")):
        if path is None:
            continue
        path = Path(path)
        if path.suffix.lower() != suffix:
            raise InputError(f"{option} {path}: write a {suffix} file")
        refuse_inputs_as_output(path, option, params=args.params, nodes=args.nodes, edges=args.edges)
        if path.exists() and not args.force:
            raise InputError(f"{path} exists already; remove it, choose another {option}, or add --force")
        if not path.parent.is_dir():
            raise InputError(f"{path.parent}: no such folder for {option}")
    if args.plot:
        require("matplotlib", "plot")

    model = _model_of(args.params)
    params = gather_params(model, args)
    record = fit_record(args.params)
    row, col, document = read_edges(args.edges)
    if args.nodes is None and not catalog.node_arrays(model):
        # A model without node data needs only the node count, from the fit or the graph.
        args.n = (record["nodes"] or {}).get("n") or (document or {}).get("n")
    rows, nodes = gather_nodes(model, args, record)
    n = graph_node_count(document, rows, args.nodes or args.edges, nodes)
    if n != rows:
        raise InputError(f"{args.edges} has {n} nodes, the model {rows}")
    if row.size and max(int(row.max()), int(col.max())) >= n:
        raise InputError(f"{args.edges} has a node index beyond the {n} nodes")
    if "pathways" in params:
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], nodes.get("mtypes"))
        except ValueError as error:
            raise InputError(str(error)) from None
    described = SimpleNamespace(model=model, params=params, nodes=dict(nodes, n=rows), type_names=record["types"])
    try:
        result = controls(
            described, (row, col), args.count, seed1=args.seed1, workers=args.workers, n=rows, shares=args.shares
        )
    except MemoryError:
        raise InputError("not enough memory for the controls; try --workers 1 or fewer nodes") from None
    print(result)
    if args.out:
        with atomic_path(args.out) as temporary:
            Path(temporary).write_text(json.dumps(result.to_json(), indent=1, allow_nan=False) + "\n")
        print(f"{args.out}: the table and the seeds of the {args.count} controls")
    if args.plot:
        result.plot(args.plot, distance_unit=args.distance_unit)
        print(f"{args.plot}: the measured graph against the controls")
    return 0


def _model_of(path):
    from ..io.params import read_params

    return read_params(path)[0]
