"""`linkgen compare`: the AIC table of fits of one graph, or one table of the graph against every model's controls.

linkgen compare dd2.json dd3.json block.json
linkgen compare --controls er-controls.json dd2-controls.json block-controls.json
                [--out models.md] [--plot models.png] [--value z]
"""

from pathlib import Path
from types import SimpleNamespace

from .. import catalog
from ..errors import InputError
from ..extras import require
from ..io.fileio import existing, load_json
from ..io.result_tables import TABLE_SUFFIXES
from .common import formatter
from .controls import check_outputs

_FIGURES = ("loglik", "n_params", "n_nodes", "n_pairs", "n_edges")

COMPARE_EPILOG = """\
With params files: the fits of one graph by AIC, best first, each with its
warnings beside it (a fit whose rule misses the shape of its edges over
distance, or its totals, says so there: its AIC alone would not). A fit of
a model's p1 variant ('linkgen fit MODEL --degrees --reciprocity') shows
beside its AIC the likelihood-ratio test against its base model: the
statistic 2·(log-likelihood − the base model's), its degrees of freedom
(the parameters the variant adds) and the chi-square p-value, marked †
where a parameter lies at the boundary (a node without out- or in-edges has
its propensity at −inf), where the chi-square law is approximate.

With --controls: the records 'linkgen controls --out FILE.json' writes for
the controls of several models of one measured graph, and of the graph
rewired ('linkgen controls --rewire'), as one table: rows statistics,
columns nulls (each fit's label, else its model; "rewired (KEEP ...)" for
the rewired graph), each cell the
effect size of the measured value against that model's controls (--value z
for z), marked * where that model's adjusted p lies at or below its level.
Records of different measured graphs (by the fingerprint of their edges) are
refused. --out writes the table (.csv, .md, .tex), --plot the figure (.png).

examples:
  linkgen compare dd2.json dd3.json dd2_block.json
  linkgen compare --controls er.json dd2.json block.json --out models.md --plot models.png
"""


def add_command(commands):
    command = commands.add_parser(
        "compare",
        formatter_class=formatter,
        help="compare fits of one graph by AIC, or the graph against the controls of every model",
        description="Print the log-likelihood and AIC of the fits in the params files written by\n"
        "'linkgen fit', best first, with each fit's label (else its file name) and warnings, and for a\n"
        "p1 variant the likelihood-ratio test against its base model; or, with\n"
        "--controls, one table of the measured graph against the controls of every model.",
        epilog=COMPARE_EPILOG,
    )
    command.add_argument("params", nargs="*", metavar="PARAMS", help="params files written by 'linkgen fit'")
    command.add_argument(
        "--controls", nargs="+", metavar="RECORD", help="records written by 'linkgen controls --out FILE.json'"
    )
    command.add_argument(
        "--value", choices=("effect", "z"), default="effect", help="what a cell shows (default effect)"
    )
    command.add_argument(
        "--out", action="append", default=[], metavar="FILE", help="the table as .csv, .md or .tex (with --controls)"
    )
    command.add_argument("--plot", metavar="FILE", help="PNG of the table (with --controls)")
    command.add_argument("--force", action="store_true", help="replace an existing --out or --plot")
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
    warnings = figures.get("warnings") or []
    if not isinstance(warnings, list) or not all(isinstance(w, str) for w in warnings):
        raise InputError(f'{path}: "fit" "warnings" must be a list of texts')
    graph = data.get("graph")
    if graph is not None and not (isinstance(graph, dict) and isinstance(graph.get("sha256"), str)):
        raise InputError(f'{path}: "graph" is not the fingerprint of a graph')
    arrays = (data.get("nodes") or {}).get("arrays") if isinstance(data.get("nodes"), dict) else None
    return SimpleNamespace(
        **_base_figures(path, figures),
        model=model,
        label=label,
        aic=2.0 * figures["n_params"] - 2.0 * figures["loglik"],
        warnings=warnings,
        graph=graph,
        node_arrays=arrays if isinstance(arrays, dict) else {},
        **{k: figures[k] for k in _FIGURES},
    )


def _base_figures(path, figures):
    """The base model's log-likelihood and parameter count of a variant's fit (None for a fit without
    a nested base model), and whether a parameter lies at the boundary."""
    base = {key: figures.get(key) for key in ("base_loglik", "base_n_params")}
    if all(value is None for value in base.values()):
        return {"base_loglik": None, "base_n_params": None, "at_boundary": False}
    if any(not isinstance(value, (int, float)) or isinstance(value, bool) for value in base.values()):
        raise InputError(f'{path}: "fit" "base_loglik" and "base_n_params" must be numbers')
    test = figures.get("likelihood_ratio")
    return {**base, "at_boundary": bool(test.get("boundary")) if isinstance(test, dict) else False}


def run_compare(args):
    if args.controls:
        return _compare_controls(args)
    if not args.params:
        raise InputError("give the params files of the fits to compare, or --controls RECORD ...")
    if args.out or args.plot:
        raise InputError("--out and --plot go with --controls")
    from ..fit import compare

    fits = [read_fit(path) for path in args.params]
    try:
        table = compare(fits)
    except ValueError as error:
        raise InputError(str(error)) from None
    print(table)
    return 0


def _compare_controls(args):
    from ..model_table import compare

    if args.params:
        raise InputError("give either params files or --controls records, not both")
    outputs = [("--out", path, TABLE_SUFFIXES) for path in args.out]
    if args.plot:
        outputs.append(("--plot", args.plot, (".png",)))
    check_outputs(args, outputs, **{f"controls {k}": path for k, path in enumerate(args.controls)})
    if args.plot:
        require("matplotlib", "plot")
    for path in args.controls:
        existing(path)
    try:
        table = compare(*args.controls, value=args.value)
    except (TypeError, ValueError) as error:
        raise InputError(str(error)) from None
    print(table)
    for path in args.out:
        table.write(path, replace=args.force)
        print(f"{path}: the table of {len(table.statistics)} statistics against {len(table.columns)} models")
    if args.plot:
        table.plot(args.plot)
        print(f"{args.plot}: the figure of the table")
    return 0
