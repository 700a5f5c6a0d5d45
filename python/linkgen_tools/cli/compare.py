"""`linkgen compare`: the AIC table of fits of one graph, from their params files."""

from pathlib import Path
from types import SimpleNamespace

from .. import catalog
from ..io.fileio import existing, load_json
from ..errors import InputError
from .common import formatter

_FIGURES = ("loglik", "n_params", "n_nodes", "n_pairs", "n_edges")


def add_command(commands):
    command = commands.add_parser(
        "compare",
        formatter_class=formatter,
        help="compare fits of one graph by AIC",
        description="Print the log-likelihood and AIC of the fits in the params files written by\n"
        "'linkgen fit', best first, with each fit's label (else its file name).",
        epilog="example:\n  linkgen compare dd2.json dd3.json dd2_block.json",
    )
    command.add_argument("params", nargs="+", metavar="PARAMS", help="params files written by 'linkgen fit'")
    command.set_defaults(run=run_compare)
    return command


def read_fit(path):
    """A fit's figures from its params file, in the form `fit.compare` takes."""
    data = load_json(existing(path))
    figures = data.get("fit") if isinstance(data, dict) else None
    if not isinstance(figures, dict) or any(not isinstance(figures.get(k), (int, float)) for k in _FIGURES):
        raise InputError(f"{path}: no fit statistics in it (write it with 'linkgen fit --out')")
    try:
        model = catalog.model_name(data.get("model"))
    except (TypeError, ValueError) as error:
        raise InputError(f"{path}: {error}") from None
    label = figures.get("label") or data.get("label") or Path(path).name
    graph = data.get("graph")
    if graph is not None and not (isinstance(graph, dict) and isinstance(graph.get("sha256"), str)):
        raise InputError(f'{path}: "graph" is not the fingerprint of a graph')
    arrays = (data.get("nodes") or {}).get("arrays") if isinstance(data.get("nodes"), dict) else None
    return SimpleNamespace(
        model=model,
        label=label,
        aic=2.0 * figures["n_params"] - 2.0 * figures["loglik"],
        graph=graph,
        node_arrays=arrays if isinstance(arrays, dict) else {},
        **{k: figures[k] for k in _FIGURES},
    )


def run_compare(args):
    from ..fit import compare

    fits = [read_fit(path) for path in args.params]
    try:
        table = compare(fits)
    except ValueError as error:
        raise InputError(str(error)) from None
    print(table)
    return 0
