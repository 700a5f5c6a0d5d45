"""The `linkgen` command: sample graphs from files, run the demo, draw reports.

    linkgen sample MODEL --nodes FILE [--columns ...] [--param NAME=VALUE ...]
                   [--pathways FILE | --params FILE] --shares T [--seed1 S --seed2 S]
                   [--workers W] [--scheduler ADDRESS] --out PATH
    linkgen demo [--n N] [--out DIR]
    linkgen report EDGES --nodes FILE [--out report.png]
    linkgen fit MODEL --edges EDGES --nodes FILE [--out params.json] [--plot fit.png]

Files
-----
Nodes: CSV, Parquet or JSON with one row per node; the columns x, y, z,
depth and mtype are read where the model needs them (rename them with
--columns). Node i is row i.

Params file (written by `linkgen fit`, read by `linkgen sample --params`):

    {"model": "DD2", "params": {"a": 0.3, "b": 0.005}}

"model" is the model name, "params" maps each parameter name of that model
to its value: numbers for p, a, b, a1, b1, a2, b2, and for the typed models
the table "pathways" as nested lists: SBM T x T probabilities
[[p00, p01], [p10, p11]], DD2_block_pre one [a, b] per source type
[[a0, b0], [a1, b1]], DD2_block one [a, b] per (source, target) type pair
[[[a00, b00], [a01, b01]], [[a10, b10], [a11, b11]]]. Any other top-level
key (fit statistics, say) is ignored by `sample`. `linkgen_tools.files`
has `write_params` and `read_params` for this form.

Outputs: a path ending in .npz or .csv is one file; any other path is a
Parquet dataset folder (see `linkgen_tools.shards`). Nothing is left at the
output path unless the command succeeds.

Errors in the input print one line on stderr and exit with status 2.
"""

import argparse
import os
import sys
import time
from pathlib import Path


from . import catalog, files, shards
from .files import InputError
from .fit.command import add_fit_command

EXIT_INPUT = 2


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors on one line like every other input error."""

    def error(self, message):
        self.exit(EXIT_INPUT, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _Version(argparse.Action):
    # Looked up only when asked for: reading package metadata takes a while.
    def __call__(self, parser, namespace, values, option_string=None):
        found = files.versions()
        parser.exit(0, f"linkgen {found.get('linkgen', '?')} (" +
                    ", ".join(f"{k} {v}" for k, v in found.items() if k != "linkgen") + ")\n")


def _formatter(prog):
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=30)


def build_parser():
    parser = Parser(
        prog="linkgen",
        formatter_class=_formatter,
        description="Sample random directed graphs from connectivity models, reproducibly from seeds.",
        epilog="Run 'linkgen COMMAND --help' for the options of each command. "
               "Models: " + ", ".join(catalog.MODELS) + ".",
    )
    parser.add_argument("--version", action=_Version, nargs=0, help="show the installed versions and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)
    add_sample_command(commands)
    add_demo_command(commands)
    add_report_command(commands)
    add_fit_command(commands, formatter_class=_formatter)
    return parser


# ---------------------------------------------------------------- sample


SAMPLE_EPILOG = """\
parameters by model:
  ER             --param p=P                       (no node file needed: --n N)
  SBM            --pathways TABLE                  nodes: mtype
  DD2            --param a=A --param b=B           nodes: x, y, z
  DD3            --param a1= b1= a2= b2=           nodes: x, y, z, depth
  DD2_block_pre  --pathways TABLE (T rows a,b)     nodes: x, y, z, mtype
  DD2_block      --pathways TABLE (T x T a,b)      nodes: x, y, z, mtype
  or all of them from a params file: --params params.json

tables: CSV (SBM: T rows of T probabilities; DD2_block_pre: T rows "a,b";
DD2_block: T rows of 2T numbers, a and b per target type; or a long form with
a header: source,target,p / source,a,b / source,target,a,b) or JSON (nested
lists, or a params file).

The graph is decided by the model, its parameters, --shares and the two
seeds: the same values give the same edges on any machine and with any
--workers or cluster. Seeds left out are drawn at random and printed.

examples:
  linkgen sample DD2 --nodes nodes.csv --param a=0.3 --param b=0.005 --shares 64 --out dd2/
  linkgen sample SBM --nodes cells.parquet --columns mtype=cell_type --pathways p.csv \\
      --shares 16 --seed1 1 --seed2 2 --out sbm.npz
  linkgen sample DD2 --nodes nodes.parquet --params fitted.json --shares 1024 \\
      --scheduler tcp://scheduler:8786 --out /shared/graphs/dd2/
"""


def add_sample_command(commands):
    sample = commands.add_parser(
        "sample",
        formatter_class=_formatter,
        help="sample one graph from node and parameter files",
        description="Sample one graph of MODEL and write its edges (row, col) to --out.",
        epilog=SAMPLE_EPILOG,
    )
    sample.add_argument("model", metavar="MODEL", help="one of " + ", ".join(catalog.MODELS))
    sample.add_argument("--nodes", metavar="FILE", help="node file: .csv, .parquet or .json, one row per node")
    sample.add_argument("--columns", metavar="COLS",
                        help="node columns to use for x,y,z,depth,mtype, in that order "
                             "(x,y,z,depth,mtype by default) or as ROLE=NAME items, e.g. mtype=cell_type")
    sample.add_argument("--n", type=int, metavar="N",
                        help="number of nodes: the first N rows of --nodes (default: all), "
                             "or the node count of an ER graph without a node file")
    sample.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                        help="a number parameter of the model (repeat for each), e.g. --param a=0.3")
    sample.add_argument("--pathways", metavar="FILE", help="the table of a typed model (.csv or .json)")
    sample.add_argument("--params", metavar="FILE",
                        help="a params file {\"model\": ..., \"params\": {...}} (as written by linkgen fit); "
                             "--param and --pathways override its entries")
    sample.add_argument("--shares", type=int, required=True, metavar="T",
                        help="number of shares: part of the graph's identity, with the seeds")
    sample.add_argument("--seed1", type=int, metavar="S", help="first seed, 0 to 2^64-2 (default: random)")
    sample.add_argument("--seed2", type=int, metavar="S", help="second seed, 0 to 2^64-2 (default: random)")
    sample.add_argument("--workers", type=int, metavar="W",
                        help="threads that sample (default: all CPUs); with --scheduler, threads per task")
    sample.add_argument("--scheduler", metavar="ADDRESS",
                        help="sample on a running Dask cluster, e.g. tcp://host:8786 (needs linkgen[dask]); "
                             "a Parquet --out must then be on storage the workers share")
    sample.add_argument("--parts", type=int, metavar="K",
                        help="Parquet part files, each a run of consecutive shares (default: min(T, 64); "
                             "with --scheduler four per cluster thread); memory holds about one part per thread")
    sample.add_argument("--method", choices=("scan", "skip"), default="scan",
                        help="scan: linkgen's graph for these seeds, one draw per pair (default); "
                             "skip: the same law in time proportional to nodes plus edges, a different graph")
    sample.add_argument("--out", required=True, metavar="PATH",
                        help="output: FILE.npz, FILE.csv, or a folder for a Parquet dataset (default kind)")
    sample.add_argument("--force", action="store_true", help="replace an existing output")
    sample.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="progress bar on stderr (default: when stderr is a terminal)")
    sample.set_defaults(run=run_sample)


def parse_param(text):
    name, sep, value = text.partition("=")
    name = name.strip()
    if not sep or not name:
        raise InputError(f"bad --param {text!r}: use NAME=VALUE, e.g. a=0.3")
    try:
        return name, float(value)
    except ValueError:
        raise InputError(f"bad --param {text!r}: {value.strip()!r} is not a number") from None


def gather_params(model, args):
    """The model's parameters from --params, --pathways and --param, checked for completeness."""
    params = {}
    if args.params:
        file_model, params = files.read_params(args.params)
        if file_model != model:
            raise InputError(f"{args.params} holds {file_model} parameters, not {model}")
    if args.pathways:
        if not catalog.has_table(model):
            raise InputError(f"{model} takes no table; --pathways is for SBM, DD2_block_pre and DD2_block")
        params["pathways"] = files.read_table(args.pathways, model)
    wanted = catalog.scalar_names(model)
    for text in args.param:
        name, value = parse_param(text)
        if name not in wanted:
            takes = ", ".join(wanted) if wanted else "no number parameters (its table: --pathways)"
            raise InputError(f"{model} has no parameter {name!r}; it takes {takes}")
        params[name] = value
    missing = [f"--param {name}=VALUE" for name in wanted if name not in params]
    if catalog.has_table(model) and "pathways" not in params:
        missing.append("--pathways FILE")
    if missing:
        raise InputError(f"{model} needs {' and '.join(missing)} (or --params FILE)")
    unknown = sorted(set(params) - set(wanted) - ({"pathways"} if catalog.has_table(model) else set()))
    if unknown:
        raise InputError(f"{args.params}: {model} has no parameter {unknown[0]!r}")
    return {name: params[name] if name == "pathways" else float(params[name]) for name in params}


def gather_nodes(model, args):
    needed = catalog.node_arrays(model)
    if args.nodes is None:
        if needed:
            raise InputError(f"{model} needs --nodes FILE (with columns for {', '.join(needed)})")
        if args.n is None:
            raise InputError("give --nodes FILE or --n N for the number of nodes")
        return args.n, {}
    n, nodes = files.read_nodes(args.nodes, model, args.columns)
    if args.n is not None:
        if not 0 <= args.n <= n:
            raise InputError(f"--n {args.n}: {args.nodes} has {n} nodes")
        n = args.n
        nodes = {name: array[:n] for name, array in nodes.items()}
    return n, nodes


def run_sample(args):
    model = catalog.model_name(args.model)
    if args.shares < 1:
        raise InputError(f"--shares must be at least 1, got {args.shares}")
    if args.workers is not None and args.workers < 1:
        raise InputError(f"--workers must be at least 1, got {args.workers}")
    if args.parts is not None and args.parts < 1:
        raise InputError(f"--parts must be at least 1, got {args.parts}")
    params = gather_params(model, args)
    n, nodes = gather_nodes(model, args)
    if n >= 2**31:
        raise InputError(f"{n} nodes is more than linkgen samples (at most 2^31 - 1)")
    if "pathways" in params:
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], nodes.get("mtypes"))
        except ValueError as error:
            raise InputError(str(error)) from None
    out = Path(args.out)
    kind = files.output_kind(out)
    if out.exists() and not args.force:
        raise InputError(f"{out} exists already; remove it, choose another --out, or add --force")
    if not out.parent.is_dir():
        raise InputError(f"{out.parent}: no such folder for --out")
    try:
        seed1, seed2 = shards.draw_seeds(args.seed1, args.seed2)
    except ValueError as error:
        raise InputError(str(error)) from None
    call = catalog.sampler_arguments(model, n, params, nodes)
    show = sys.stderr.isatty() if args.progress is None else args.progress
    started = time.perf_counter()
    if args.scheduler:
        edges = _sample_on_cluster(args, model, call, kind, out, seed1, seed2, show)
    else:
        edges = _sample_here(args, model, call, kind, out, seed1, seed2, show)
    elapsed = time.perf_counter() - started
    pairs = n * (n - 1)
    density = edges / pairs if pairs else 0.0
    print(f"{out}: {edges:,} edges, density {density:.6g}, {elapsed:.2f} s, "
          f"seeds {seed1} {seed2} ({model}, n {n:,}, shares {args.shares})")
    return 0


def _bar(show, total, unit):
    if not show:
        return None
    tqdm = files.require("tqdm", "cli")
    return tqdm.tqdm(total=total, unit=unit, file=sys.stderr, dynamic_ncols=True, leave=False)


def _sample_here(args, model, call, kind, out, seed1, seed2, show):
    if kind == "parquet":
        bar = _bar(show, args.shares, "share")
        try:
            document = shards.write_dataset(
                out, model, call, args.shares, seed1, seed2, runs=args.parts, workers=args.workers,
                overwrite=args.force, method=args.method,
                on_part=(lambda part: bar.update(part["shares"][1] - part["shares"][0])) if bar else None,
            )
        finally:
            if bar:
                bar.close()
        return document["edges"]
    import linkgen_tools

    result = getattr(linkgen_tools, model)(*call, args.shares, seed1, seed2, workers=args.workers, progress=show,
                                           method=args.method)
    info = files.describe(model, call[0], *catalog.split_arguments(model, call)[1:], args.shares, seed1, seed2,
                          args.method)
    files.write_edges(out, result.row, result.col, dict(info, edges=len(result.row)))
    return len(result.row)


def _sample_on_cluster(args, model, call, kind, out, seed1, seed2, show):
    from . import dask as on_dask

    try:
        client = on_dask.distributed.Client(
            args.scheduler, timeout=on_dask.dask.config.get("distributed.comm.timeouts.connect"))
    except (OSError, TimeoutError) as error:
        raise InputError(f"cannot reach the Dask scheduler at {args.scheduler}: {error}") from None
    try:
        workers = args.workers or 1
        if kind == "parquet":
            bar = _bar(show, args.shares, "share")
            try:
                document = on_dask.write_parquet(
                    out, model, *call, shares=args.shares, seed1=seed1, seed2=seed2, client=client,
                    runs=args.parts, task_workers=workers, overwrite=args.force, method=args.method,
                    on_part=(lambda part: bar.update(part["shares"][1] - part["shares"][0])) if bar else None,
                )
            finally:
                if bar:
                    bar.close()
            return document["edges"]
        graph = on_dask.sample(model, *call, shares=args.shares, seed1=seed1, seed2=seed2,
                               client=client, runs=args.parts, task_workers=workers, method=args.method)
        frame = graph.frame.compute()
        files.write_edges(out, frame["row"].to_numpy(), frame["col"].to_numpy(),
                          dict(graph.info, edges=len(frame)))
        return len(frame)
    finally:
        client.close()


# ---------------------------------------------------------------- demo


def add_demo_command(commands):
    demo = commands.add_parser(
        "demo",
        formatter_class=_formatter,
        help="sample every model on a built-in population and draw reports",
        description=(
            "Sample every model on a built-in population (a layered column of tissue with eight cell\n"
            "types, the same every time), write the nodes as CSV, each graph as a Parquet dataset and a\n"
            "report picture per model into --out, and print a summary. No input files needed."
        ),
    )
    demo.add_argument("--n", type=int, default=4000, metavar="N", help="number of nodes (default 4000)")
    demo.add_argument("--out", default="linkgen-demo", metavar="DIR",
                      help="folder for the outputs (default ./linkgen-demo); existing demo outputs are replaced")
    demo.add_argument("--workers", type=int, metavar="W", help="threads that sample (default: all CPUs)")
    demo.set_defaults(run=run_demo)


def run_demo(args):
    from . import demo

    if args.n < 2:
        raise InputError(f"--n must be at least 2, got {args.n}")
    if args.n >= 2**31:
        raise InputError(f"--n {args.n} is more than linkgen samples (at most 2^31 - 1)")
    files.require("matplotlib", "plot")
    files.require("pyarrow", "cli")
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise InputError(f"{out} exists and is not a folder")
    demo.run(args.n, out, workers=args.workers)
    return 0


# ---------------------------------------------------------------- report


def add_report_command(commands):
    report = commands.add_parser(
        "report",
        formatter_class=_formatter,
        help="draw degree, distance and type-pair plots of a sampled graph",
        description=(
            "Draw a one-page report of a graph: out- and in-degree histograms, the share of connected\n"
            "pairs against distance with 95% binomial (Wilson) intervals and, when the edges carry their\n"
            "model and parameters, the model's curve; and the edge density of each type pair.\n"
            "Parquet datasets are read one part file at a time. Needs linkgen[plot]."
        ),
    )
    report.add_argument("edges", metavar="EDGES", help="a Parquet dataset folder, .parquet, .npz or .csv file")
    report.add_argument("--nodes", required=True, metavar="FILE",
                        help="the node file the graph was sampled on (x, y, z, depth, mtype where present)")
    report.add_argument("--columns", metavar="COLS", help="node columns, as for linkgen sample --columns")
    report.add_argument("--out", default="report.png", metavar="FILE", help="PNG to write (default report.png)")
    report.add_argument("--title", help="figure title (default: model, nodes, edges, density)")
    report.set_defaults(run=run_report)


def run_report(args):
    from . import report

    files.require("matplotlib", "plot")
    mapping = files.parse_columns(args.columns)
    table = files.read_columns(args.nodes)
    rows = len(next(iter(table.values()))) if table else 0
    nodes = {}
    for name, (roles, _) in catalog.NODE_ARRAYS.items():
        if all(mapping[role] in table for role in roles):
            model = {"xyz": "DD2", "depths": "DD3", "mtypes": "SBM"}[name]
            nodes[name] = files.read_nodes(args.nodes, model, mapping)[1][name]
    edges = Path(args.edges)
    if edges.is_dir():
        document = shards.open_dataset(edges)
        chunks = ((row, col) for _, row, col in shards.iter_parts(edges, document))
    else:
        row, col, document = files.read_edges(edges)
        chunks = [(row, col)]
    n = int(document["n"]) if document else rows
    if rows < n:
        raise InputError(f"{args.nodes} has {rows} nodes, but the graph has {n}")
    nodes = {name: array[:n] for name, array in nodes.items()}
    if document and not _same_nodes(document, nodes):
        print(f"linkgen: warning: {args.nodes} differs from the nodes the graph was sampled on; "
              "no model curve", file=sys.stderr)
        document = dict(document, params=None)
    out = Path(args.out)
    if not out.parent.is_dir():
        raise InputError(f"{out.parent}: no such folder for --out")
    summary = report.report(chunks, n, nodes, out, info=document, title=args.title)
    print(f"{out}: {summary['n']:,} nodes, {summary['edges']:,} edges, density {summary['density']:.6g}, "
          f"mean degree {summary['mean_degree']:.2f}")
    return 0


def _same_nodes(document, nodes):
    inputs = document.get("inputs") or {}
    for name, fingerprint in inputs.items():
        if name in nodes and files.fingerprint(name, nodes[name], len(nodes[name]))["sha256"] != fingerprint.get(
            "sha256"
        ):
            return False
    return True


# ---------------------------------------------------------------- entry


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except KeyboardInterrupt:
        print("linkgen: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of stdout went away (linkgen ... | head): stop quietly,
        # and keep the interpreter from reporting the same at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except (InputError, ValueError, TypeError, OSError, ImportError, RuntimeError) as error:
        message = " ".join(str(error).split()) or type(error).__name__
        print(f"linkgen: error: {message}", file=sys.stderr)
        return EXIT_INPUT


if __name__ == "__main__":
    sys.exit(main())
