"""`linkgen report`: degree, distance and type-pair plots of a sampled graph."""

import sys
from pathlib import Path

from .. import catalog, shards
from ..io import provenance
from ..io.edgefiles import read_edges
from ..extras import require
from ..io.nodes import node_array, parse_columns, read_columns
from .common import formatter, graph_node_count, claim_output, refuse_inputs_as_output


def add_command(commands):
    report = commands.add_parser(
        "report",
        formatter_class=formatter,
        help="draw degree, distance and type-pair plots of a sampled graph",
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
    report.add_argument("--columns", metavar="COLS", help="node columns, as for linkgen sample --columns")
    report.add_argument("--out", default="report.png", metavar="FILE", help="PNG to write (default report.png)")
    report.add_argument("--force", action="store_true", help="replace an existing --out")
    report.add_argument("--title", help="figure title (default: model, nodes, edges, density)")
    report.add_argument(
        "--verify",
        action="store_true",
        help="check every byte of a dataset's part files against their recorded checksums before "
        "drawing anything (each part is checked as it is read in any case)",
    )
    report.set_defaults(run=run_report)


def run_report(args):
    from .. import report

    require("matplotlib", "plot")
    out = Path(args.out)
    refuse_inputs_as_output(out, "--out", edges=args.edges, nodes=args.nodes)
    target = claim_output(out, "--out", args.force)
    mapping = parse_columns(args.columns)
    table = read_columns(args.nodes)
    rows = len(next(iter(table.values()))) if table else 0
    # Each panel reads the node columns it draws from, where the file has them.
    nodes = {}
    for name, (roles, _) in catalog.NODE_ARRAYS.items():
        if all(mapping[role] in table for role in roles):
            nodes[name] = node_array(table, args.nodes, name, mapping, "the report")
    edges = Path(args.edges)
    if edges.is_dir():
        document = shards.open_dataset(edges, full=args.verify)
        chunks = ((row, col) for _, row, col in shards.iter_parts(edges, document))
    else:
        row, col, document = read_edges(edges)
        chunks = [(row, col)]
    n = graph_node_count(document, rows, args.nodes, nodes)
    nodes = {name: array[:n] for name, array in nodes.items()}
    if document and not _same_nodes(document, nodes):
        print(
            f"linkgen: warning: {args.nodes} differs from the nodes the graph was sampled on; no model curve",
            file=sys.stderr,
        )
        document = dict(document, params=None)
    summary = report.report(chunks, n, nodes, target, info=document, title=args.title)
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
