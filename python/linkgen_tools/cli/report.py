"""`linkgen report`: degree, distance and type-pair plots of a graph, sampled or measured."""

import sys
from pathlib import Path

from .. import catalog, shards
from ..io import provenance
from ..io.edgefiles import parse_edge_columns, read_edges
from ..errors import InputError
from ..extras import require
from ..io.identity import read_ids
from ..io.nodes import node_array, parse_columns, read_columns
from .common import (
    COLUMNS_HELP,
    EDGE_COLUMNS_HELP,
    add_progress_option,
    claim_output,
    formatter,
    graph_node_count,
    measured_edges,
    refuse_inputs_as_output,
    say_how_nodes_are_named,
    show_progress,
)


def add_command(commands):
    report = commands.add_parser(
        "report",
        formatter_class=formatter,
        help="draw degree, distance and type-pair plots of a graph",
        description=(
            "Draw a one-page report of a graph: out- and in-degree histograms, the share of connected\n"
            "pairs against distance with 95% binomial (Wilson) intervals and, when the edges carry their\n"
            "model and parameters, the model's curve; and the edge density of each type pair.\n"
            "Parquet datasets are read one part file at a time. Needs linkgen[plot]."
        ),
    )
    report.add_argument("edges", metavar="EDGES", help="a Parquet dataset folder, .parquet, .npz or .csv file")
    report.add_argument(
        "--nodes",
        required=True,
        metavar="FILE",
        help="the node file the graph was sampled on (x, y, z, depth, mtype where present)",
    )
    report.add_argument("--columns", metavar="COLS", help=COLUMNS_HELP)
    report.add_argument("--edge-columns", metavar="COLS", help=EDGE_COLUMNS_HELP)
    report.add_argument(
        "--distance-unit", metavar="UNIT", help="the unit of the positions, for the distance axis (e.g. µm)"
    )
    report.add_argument("--out", default="report.png", metavar="FILE", help="PNG to write (default report.png)")
    report.add_argument("--force", action="store_true", help="replace an existing --out")
    report.add_argument("--title", help="figure title (default: model, nodes, edges, density)")
    report.add_argument(
        "--verify",
        action="store_true",
        help="check every byte of a dataset's part files against their recorded checksums before "
        "drawing anything (each part is checked as it is read in any case)",
    )
    add_progress_option(report)
    report.set_defaults(run=run_report)


def run_report(args):
    from .. import report
    from ..fit import type_codes

    require("matplotlib", "cli")
    out = Path(args.out)
    refuse_inputs_as_output(out, "--out", edges=args.edges, nodes=args.nodes)
    target = claim_output(out, "--out", args.force)
    mapping = parse_columns(args.columns)
    table = read_columns(args.nodes)
    rows = len(next(iter(table.values()))) if table else 0
    ids = read_ids(table, args.nodes, mapping)
    # Each panel reads the node columns it draws from, where the file has them.
    nodes = {}
    for name, (roles, _) in catalog.NODE_ARRAYS.items():
        if all(mapping[role] in table for role in roles):
            nodes[name] = node_array(table, args.nodes, name, mapping, "the report", named_types=True)
    edges = Path(args.edges)
    if edges.is_dir():
        if args.edge_columns:
            raise InputError(f"{edges}: a dataset's edges are in its columns row and col; leave out --edge-columns")
        document = shards.open_dataset(edges, full=args.verify)
        chunks = ((row, col) for _, row, col in shards.iter_parts(edges, document))
    else:
        row, col, document = read_edges(edges, parse_edge_columns(args.edge_columns), ids)
        chunks = None
    type_names = None
    if "mtypes" in nodes and nodes["mtypes"].dtype.kind == "U":
        # Names map to codes as the graph's sampling mapped them, else in sorted order as the fits do.
        try:
            nodes["mtypes"], type_names = type_codes(nodes["mtypes"], types=(document or {}).get("types"))
        except ValueError as error:
            raise InputError(f"{args.nodes}: {error}") from None
    n = graph_node_count(document, rows, args.nodes, nodes, ids=ids)
    nodes = {name: array[:n] for name, array in nodes.items()}
    if chunks is None:
        say_how_nodes_are_named(args.edges, document, ids, args.nodes)
        chunks = [measured_edges(row, col, n, args.edges)]
    if document and not _same_nodes(document, nodes):
        print(
            f"linkgen: warning: {args.nodes} differs from the nodes the graph was sampled on; no model curve",
            file=sys.stderr,
        )
        document = dict(document, params=None)
    summary = report.report(
        chunks,
        n,
        nodes,
        target,
        info=document,
        title=args.title,
        type_names=type_names,
        distance_unit=args.distance_unit,
        progress=show_progress(args),
    )
    print(
        f"{out}: {summary['n']:,} nodes, {summary['edges']:,} edges, density {summary['density']:.6g}, "
        f"mean degree {summary['mean_degree']:.2f}"
    )
    return 0


def _same_nodes(document, nodes):
    inputs = document.get("inputs") or {}
    for name, fingerprint in inputs.items():
        if name in nodes and provenance.fingerprint(name, nodes[name], len(nodes[name]))["sha256"] != fingerprint.get(
            "sha256"
        ):
            return False
    return True
