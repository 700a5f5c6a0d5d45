"""`linkgen controls`: a measured graph against controls drawn from a fitted model, or from the graph rewired.

    linkgen controls --params fit.json --nodes nodes.csv --edges measured.csv
                     --count 100 [--seed1 S] [--method skip] [--out controls.json --out controls.md]
                     [--plot controls.png]
    linkgen controls --rewire [--keep distance types reciprocity] [--swaps N]
                     --nodes nodes.csv --edges measured.csv --count 100 ...

The model and its parameters come from the params file (as `linkgen fit`
writes it), the node data from the node table it was fitted on (refused if
its fingerprint differs, as `linkgen sample --params` does). With
--rewire, each control is the measured graph rewired by degree-preserving
swaps (`linkgen_tools.rewiring`), keeping what --keep names besides. The
statistics read every node column the table has (positions, types),
whether or not the null does, so that the controls of every null fill one
table. The comparison is `linkgen_tools.controls`; its table is printed and
written as the record (.json) or as tables (.csv, .md, .tex).
"""

from pathlib import Path
from types import SimpleNamespace

from .. import catalog, evidence
from ..adjust import ADJUSTMENTS
from ..controls import DEFAULT_ALPHA, OUTPUT_SUFFIXES, STATISTICS_NODES
from ..rewiring import DEFAULT_SWAPS_PER_EDGE, DEFAULT_SWAPS_PER_EDGE_KEPT, KEEPS
from ..errors import InputError
from ..io.edgefiles import parse_edge_columns, read_edges
from ..io.fileio import existing, load_json
from ..io.nodes import COLUMN_ROLES, node_array, parse_columns, read_columns, read_node_table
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

With --rewire instead of --params, control k is the measured graph rewired
by a chain of degree-preserving moves (double-edge swaps and triangle
reversals: every node keeps its in- and out-degree, and no self-loop or
repeated edge appears) from the seeds derive_seeds(seed1, seed2,
"controls", "rewire", *KEEP, k); --keep distance also keeps the edge count
of every distance bin (the statistics' 20 equal bins), --keep types that of
every ordered pair of types, --keep reciprocity the number of reciprocal
pairs (name several to keep them all). --swaps sets the steps of each
chain (default {DEFAULT_SWAPS_PER_EDGE} per edge with degrees alone,
{DEFAULT_SWAPS_PER_EDGE_KEPT} with anything kept). The node table is then
needed only for what is kept and for the statistics of positions and
types; the controls run as many chains at a time as there
are --workers, each from its own seeds, and each control is the same
graph for any --workers.

The statistics: edges, reciprocal pairs, degree moments, the triad census,
clustering, and where the node table has the columns (whether or not the
model reads them; --columns names them) the connection probability per
distance bin and the density per type pair; --simplex-dim D adds the
counts of directed simplices of dimensions 2 to D (D + 1 nodes with an
edge from each earlier to each later one; dimension 2 follows from the
triad census, the higher ones are counted in each control). For one value
per graph the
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

The record (.json): the null (what drew the controls: "kind" "model" with
the model, label, params, method and shares, and the "variant" of a p1
variant's fit, or "kind" "rewire" with keep,
swaps, edges and the distance bins kept), model, label, params, n, method,
count, shares (model, params, method and shares null for a rewired null),
the user's seed1 and seed2 with the "seed_path" ["controls", MODEL] or
["controls", "rewire", KEEP ...], seeds,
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
  linkgen controls --rewire --keep distance --nodes nodes.csv --edges measured.csv --count 200 \\
      --out rewired.json
  linkgen compare --controls controls.json block-controls.json rewired.json --plot models.png
"""


def add_command(commands):
    command = commands.add_parser(
        "controls",
        formatter_class=formatter,
        help="compare a measured graph with controls drawn from a fitted model, or with the graph rewired",
        description="Draw --count controls from the model in --params on the nodes in --nodes, or rewire\n"
        "the measured graph in --edges --count times (--rewire), compute their statistics and compare\n"
        "them with the measured graph's.",
        epilog=CONTROLS_EPILOG,
    )
    null = command.add_mutually_exclusive_group(required=True)
    null.add_argument("--params", metavar="FILE", help="params file written by 'linkgen fit'")
    null.add_argument(
        "--rewire", action="store_true", help="draw the controls by rewiring the measured graph, keeping its degrees"
    )
    command.add_argument(
        "--keep",
        nargs="+",
        choices=KEEPS,
        metavar="WHAT",
        help=f"with --rewire: what each control keeps besides the degrees, among {', '.join(KEEPS)}",
    )
    command.add_argument(
        "--swaps", type=int, metavar="N", help="with --rewire: the steps of each control's chain (default: see below)"
    )
    command.add_argument(
        "--nodes", metavar="FILE", help="the node file the model was fitted on, or the measured graph's"
    )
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
    command.add_argument(
        "--simplex-dim",
        type=int,
        metavar="D",
        help="add the counts of directed simplices of dimensions 2 to D to the statistics",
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
    if args.simplex_dim is not None and args.simplex_dim < 2:
        raise InputError(
            f"--simplex-dim must be at least 2 (0 and 1 are the nodes and the edges), got {args.simplex_dim}"
        )
    if args.seed1 is not None:
        check_seed("--seed1", args.seed1, command_line=True)
    check_seed("--seed2", args.seed2, command_line=True)
    if args.rewire:
        given = [option for option, value in _MODEL_OPTIONS if getattr(args, value)]
        if given:
            raise InputError(f"{given[0]} goes with --params; --rewire draws the controls by swaps")
        if args.swaps is not None and args.swaps < 0:
            raise InputError(f"--swaps must be at least 0, got {args.swaps}")
    elif args.keep or args.swaps is not None:
        raise InputError(f"{'--keep' if args.keep else '--swaps'} goes with --rewire")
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

    null, (row, col), ids, options = _rewired_null(args) if args.rewire else _fitted_null(args)
    try:
        result = controls(
            null,
            (row, col),
            args.count,
            seed1=args.seed1,
            seed2=args.seed2,
            workers=args.workers,
            progress=show,
            adjust=args.adjust,
            alpha=args.alpha,
            simplex_dim=args.simplex_dim,
            **options,
        )
    except MemoryError:
        raise InputError("not enough memory for the controls; try --workers 1 or fewer nodes") from None
    except ValueError as error:
        raise InputError(str(error)) from None
    result.inputs = {
        "params": args.params and str(args.params),
        "nodes": args.nodes and str(args.nodes),
        "edges": str(args.edges),
    }
    if ids is not None:
        result.ids = ids.record()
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


# The options of a model's controls, which a rewired graph's do not take (option, attribute).
_MODEL_OPTIONS = (("--shares", "shares"), ("--method", "method"), ("--other-nodes", "other_nodes"))


def _fitted_null(args):
    """The fit of --params as `controls` takes it, the measured edges, the node ids and the keywords of
    its controls."""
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
    options = {
        "n": rows,
        "shares": args.shares,
        "nodes": extra or None,
        "method": method,
    }
    return described, (row, col), table.ids, options


# The node data each thing kept needs, and the columns that hold it.
_KEPT_NODES = {"distance": ("xyz", "x, y, z"), "types": ("mtypes", "mtype")}


def _rewired_null(args):
    """The measured graph's rewiring null, its edges, the node ids and no keywords more for its controls."""
    from ..rewiring import rewire_null

    mapping = parse_columns(args.columns)
    table = read_node_table(args.nodes, None, mapping, named_types=True) if args.nodes else None
    rows, ids = (table.n, table.ids) if table else (None, None)
    arrays = statistics_nodes(args, None, mapping, {})
    for keep in args.keep or ():
        name, columns = _KEPT_NODES.get(keep, (None, None))
        if name is None or name in arrays:
            continue
        if args.nodes is None:
            raise InputError(f"--keep {keep} needs a node table with {columns} columns: --nodes FILE")
        arrays[name] = node_array(read_columns(args.nodes), args.nodes, name, mapping, f"--keep {keep}", True)
    row, col, document = read_edges(args.edges, parse_edge_columns(args.edge_columns), ids)
    n = graph_node_count(document, rows, args.nodes or args.edges, arrays, ids=ids)
    if n is None:
        raise InputError(f"{args.edges} does not say how many nodes the graph has: give its node table, --nodes FILE")
    say_how_nodes_are_named(args.edges, document, ids, args.nodes)
    row, col = measured_edges(row, col, n, args.edges)
    arrays = {name: array[:n] for name, array in arrays.items()}
    try:
        null = rewire_null(
            (row, col),
            n=n,
            keep=args.keep,
            xyz=arrays.get("xyz"),
            mtypes=arrays.get("mtypes"),
            swaps=args.swaps,
            workers=args.workers,
        )
    except ValueError as error:
        raise InputError(str(error)) from None
    return null, (row, col), ids, {}


def _model_of(path):
    from ..io.params import read_params

    return read_params(path)[0]
