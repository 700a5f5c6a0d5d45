"""`linkgen controls`: a measured graph against controls drawn from a fitted model.

    linkgen controls --params fit.json --nodes nodes.csv --edges measured.csv
                     --count 100 [--seed1 S] [--method skip] [--out controls.json --out controls.md]
                     [--plot controls.png]

The model and its parameters come from the params file (as `linkgen fit`
writes it), the node data from the node table it was fitted on (refused if
its fingerprint differs, as `linkgen sample --params` does). The statistics
read every node column the table has (positions, types), whether or not the
model does, so that the controls of every model fill one table. The
comparison is `linkgen_tools.controls`; its table is printed and written as
the record (.json) or as tables (.csv, .md, .tex).
"""

from pathlib import Path
from types import SimpleNamespace

from .. import catalog, evidence
from ..adjust import ADJUSTMENTS
from ..controls import DEFAULT_ALPHA, OUTPUT_SUFFIXES, STATISTICS_NODES
from ..errors import InputError
from ..io.edgefiles import parse_edge_columns, read_edges
from ..io.fileio import existing, load_json
from ..io.nodes import COLUMN_ROLES, node_array, parse_columns, read_columns
from ..io.params import fit_record, read_method, read_variant
from ..validation import METHODS, check_seed
from .common import (
    COLUMNS_HELP,
    EDGE_COLUMNS_HELP,
    add_progress_option,
    claim_output,
    formatter,
    graph_node_count,
    measured_edges,
    need,
    refuse_inputs_as_output,
    say_how_nodes_are_named,
    show_progress,
)
from .sample import gather_nodes, gather_params

CONTROLS_EPILOG = f"""\
Control k is the model's graph for the seeds derived from --seed1, --seed2
and k (linkgen_tools.seeding.derive_seeds(seed1, seed2, "controls", MODEL,
k): a strong mix, so that the controls come from unrelated streams), the
--shares shares and the sampler --method: the record lists every control's
seeds, so each one can be drawn again with 'linkgen sample MODEL --params
FIT --shares T --seed1 S1 --seed2 S2 --method M'. --method defaults to the
params file's "method", else scan; skip draws from the same law in time
proportional to the edges, recommended for many controls of a large graph.

The statistics: edges, reciprocal pairs, degree moments, the triad census,
clustering, and where the node table has the columns (whether or not the
model reads them; --columns names them) the connection probability per
distance bin and the density per type pair. For one value per graph the
table gives the measured value, the controls' mean and sd, z (undefined
where the controls' sd is 0), an effect size that stays finite on rare
counts (log((measured + 1/2)/(mean + 1/2)) for counts and rates as counts of
edges, the log ratio for positive measures) and the two-sided Monte Carlo
p = {evidence.TWO_SIDED_P}, k the controls at least as far out on the
measured value's side: it is never below 2/(count + 1). For the out- and
in-degree distributions the measured value is the Kolmogorov-Smirnov
distance from the pooled controls, p = (1 + k)/(count + 1) the one-sided
share of controls at least as far from the others, and ks_p scipy's KS
p-value. Every p is adjusted across the table by Holm (p_holm) and by
Benjamini-Hochberg (p_bh); --adjust picks the one whose p at or below
--alpha marks a row (*). With few controls no adjusted p can reach --alpha:
the printout says how many it takes.

The record (.json): model, label, params, n, method, count, shares, the
user's seed1 and seed2 with the "seed_path" ["controls", MODEL], seeds,
groups of statistics, distance bins, type names, adjust, alpha, p floors,
versions, the fingerprints of the measured edges and the node data, the
input files, "ids" (the id column and a fingerprint of the ids) where the
nodes have ids, and every row under "statistics" (null where a value is not
defined). .csv, .md and .tex hold the table to read or paste. The measured
graph is taken as by 'linkgen fit': indices from 0, or ids where the node
table has an id column; self-loops and repeated edges dropped with a warning.

example:
  linkgen fit DD2 --edges measured.csv --nodes nodes.csv --out dd2.json
  linkgen controls --params dd2.json --nodes nodes.csv --edges measured.csv --count 200 \\
      --method skip --out controls.json --out controls.md --plot controls.png
  linkgen compare --controls controls.json block-controls.json --plot models.png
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
        "--columns",
        metavar="COLS",
        help=COLUMNS_HELP + " (default: those of the fit, then x, y, z, depth, mtype); they feed the model and "
        "the statistics",
    )
    command.add_argument(
        "--edges",
        required=True,
        metavar="EDGES",
        help="the measured graph: .parquet, .npz or .csv (row,col) or a Parquet dataset folder",
    )
    command.add_argument("--edge-columns", metavar="COLS", help=EDGE_COLUMNS_HELP)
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
    command.add_argument(
        "--seed1", type=int, metavar="S", help="first seed the controls' seeds are derived from (default: random)"
    )
    command.add_argument(
        "--seed2", type=int, default=0, metavar="S", help="second seed the controls' seeds are derived from (default 0)"
    )
    command.add_argument(
        "--method", choices=METHODS, help="the sampler: scan or skip (default: the params file's, else scan)"
    )
    command.add_argument(
        "--adjust",
        choices=tuple(ADJUSTMENTS),
        default="bh",
        help="the adjustment across the table that marks rows: bh (Benjamini-Hochberg, default) or holm",
    )
    command.add_argument(
        "--alpha", type=float, default=DEFAULT_ALPHA, metavar="A", help=f"level of the mark (default {DEFAULT_ALPHA})"
    )
    command.add_argument("--workers", type=int, metavar="W", help="threads in all (default: all CPUs)")
    command.add_argument(
        "--out",
        action="append",
        default=[],
        metavar="FILE",
        help="the record (.json) or the table (.csv, .md, .tex); give it once per file",
    )
    command.add_argument("--plot", metavar="FILE", help="PNG of the measured graph against the controls")
    command.add_argument(
        "--distance-unit", metavar="UNIT", help="the unit of the positions, for the table and the plot (e.g. µm)"
    )
    command.add_argument("--force", action="store_true", help="replace an existing --out or --plot")
    add_progress_option(command)
    # The parts of 'linkgen sample' that read the parameters and nodes look for these too.
    command.set_defaults(run=run_controls, n=None, param=[], pathways=None)
    return command


def check_outputs(args, outputs, **inputs):
    """Refuse outputs of another kind, one given twice and the inputs themselves; claim the others
    (refused where something is there already, unless --force): {path as given: its claim}."""
    seen = set()
    claims = {}
    for option, given, suffixes in outputs:
        path = Path(given)
        if path.suffix.lower() not in suffixes:
            raise InputError(f"{option} {path}: write a {', '.join(suffixes)} file")
        if path.resolve() in seen:
            raise InputError(f"{option} {path} is given twice")
        seen.add(path.resolve())
        refuse_inputs_as_output(path, option, **inputs)
        claims[given] = claim_output(path, option, args.force)
    return claims


def statistics_nodes(args, model, mapping, nodes):
    """The node arrays the statistics read besides the model's (positions, types) where the node table has
    their columns.

    A column that --columns names must be there; the default names are read where present.
    """
    if args.nodes is None:
        return {}
    named = set()
    if args.columns:
        items = [item.strip() for item in args.columns.split(",")]
        named = (
            {item.partition("=")[0].strip() for item in items}
            if any("=" in item for item in items)
            else {role for role, item in zip(COLUMN_ROLES, items) if item}
        )
    table = read_columns(args.nodes)
    extra = {}
    for name in STATISTICS_NODES:
        roles = catalog.NODE_ARRAYS[name][0]
        if name in nodes:
            continue
        if all(mapping[role] in table for role in roles) or named & set(roles):
            extra[name] = node_array(table, args.nodes, name, mapping, "the statistics", named_types=True)
    return extra


def run_controls(args):
    from ..controls import controls

    if args.count < 1:
        raise InputError(f"--count must be at least 1, got {args.count}")
    if args.shares is not None and args.shares < 1:
        raise InputError(f"--shares must be at least 1, got {args.shares}")
    if args.workers is not None and args.workers < 1:
        raise InputError(f"--workers must be at least 1, got {args.workers}")
    if not 0 < args.alpha < 1:
        raise InputError(f"--alpha must lie between 0 and 1, got {args.alpha}")
    if args.seed1 is not None:
        check_seed("--seed1", args.seed1, command_line=True)
    check_seed("--seed2", args.seed2, command_line=True)
    need("scipy")
    outputs = [("--out", path, OUTPUT_SUFFIXES) for path in args.out]
    if args.plot:
        outputs.append(("--plot", args.plot, (".png",)))
    claims = check_outputs(args, outputs, params=args.params, nodes=args.nodes, edges=args.edges)
    if args.plot:
        need("matplotlib")
    show = show_progress(args)
    if show:
        need("tqdm")

    model = _model_of(args.params)
    params = gather_params(model, args)
    record = fit_record(args.params)
    method = args.method or read_method(args.params)
    edge_columns = parse_edge_columns(args.edge_columns)
    if args.nodes is None and not catalog.node_arrays(model):
        # A model without node data needs only the node count, from the fit or the graph.
        args.n = (record["nodes"] or {}).get("n")
        if args.n is None:
            args.n = (read_edges(args.edges, edge_columns)[2] or {}).get("n")
    table = gather_nodes(model, args, record)
    rows, nodes = table.n, table.arrays
    row, col, document = read_edges(args.edges, edge_columns, table.ids)
    n = graph_node_count(document, rows, args.nodes or args.edges, nodes, ids=table.ids)
    if n != rows:
        raise InputError(f"{args.edges} has {n} nodes, the model {rows}")
    say_how_nodes_are_named(args.edges, document, table.ids, args.nodes)
    row, col = measured_edges(row, col, n, args.edges)
    if "pathways" in params:
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], nodes.get("mtypes"))
        except ValueError as error:
            raise InputError(str(error)) from None
    fitted_columns = (record["nodes"] or {}).get("columns") or {}
    mapping = parse_columns(args.columns) if args.columns else {**parse_columns(None), **fitted_columns}
    extra = {name: array[:n] for name, array in statistics_nodes(args, model, mapping, nodes).items()}
    label = load_json(existing(args.params)).get("label")
    described = SimpleNamespace(
        model=model,
        params=params,
        nodes=dict(nodes, n=rows),
        type_names=record["types"] or table.type_names,
        label=label,
        variant=read_variant(args.params),
    )
    try:
        result = controls(
            described,
            (row, col),
            args.count,
            seed1=args.seed1,
            seed2=args.seed2,
            workers=args.workers,
            progress=show,
            n=rows,
            shares=args.shares,
            nodes=extra or None,
            method=method,
            adjust=args.adjust,
            alpha=args.alpha,
        )
    except MemoryError:
        raise InputError("not enough memory for the controls; try --workers 1 or fewer nodes") from None
    except ValueError as error:
        raise InputError(str(error)) from None
    result.inputs = {"params": str(args.params), "nodes": args.nodes and str(args.nodes), "edges": str(args.edges)}
    if table.ids is not None:
        result.ids = table.ids.record()
    print(result)
    if args.distance_unit and result.distance_bins:
        print(f"  distance_profile bins in {args.distance_unit}")
    for path in args.out:
        result.write(claims[path])
        what = "the record: table, seeds, versions and fingerprints" if path.endswith(".json") else "the table"
        print(f"{path}: {what} of the {args.count} controls")
    if args.plot:
        result.plot(claims[args.plot], distance_unit=args.distance_unit)
        print(f"{args.plot}: the measured graph against the controls")
    return 0


def _model_of(path):
    from ..io.params import read_params

    return read_params(path)[0]
