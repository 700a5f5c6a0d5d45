"""`linkgen sample`: one graph from node and parameter files, here or on a Dask cluster."""

import argparse
import os
import sys
import textwrap
import time
from pathlib import Path

from .. import catalog, shards
from .._inputs import SEED_RESERVED
from ..edgefiles import write_edges
from ..errors import InputError
from ..extras import require
from ..nodes import COLUMN_ROLES, read_nodes
from ..params import METHODS, read_method, read_params
from ..provenance import describe
from ..tables import read_table
from .common import formatter, refuse_inputs_as_output


def _parameters_line(model):
    """One line of the help's parameters by model: what to give and which node columns are read."""
    spec = catalog.REGISTRY[model]
    numbers = spec.scalar_names
    if spec.table is not None:
        takes = spec.table.usage
    elif len(numbers) <= 2:
        takes = " ".join(f"--param {name}={name.upper()}" for name in numbers)
    else:
        takes = "--param " + " ".join(f"{name}=" for name in numbers)
    roles = {role for name in spec.node_arrays for role in catalog.NODE_ARRAYS[name][0]}
    nodes = f"nodes: {', '.join(role for role in COLUMN_ROLES if role in roles)}" if roles \
        else "(no node file needed: --n N)"
    return f"  {model:<15}{takes:<34}{nodes}"


def _tables_paragraph():
    tables = [(model, catalog.table_kind(model)) for model in catalog.TABLE_MODELS]
    text = ("tables: CSV (" + "; ".join(f"{model}: {kind.csv}" for model, kind in tables)
            + "; or a long form with a header: " + " / ".join(",".join(kind.long_columns) for _, kind in tables)
            + ") or JSON (nested lists, or a params file).")
    return textwrap.fill(text, width=78)


_PARAMETER_LINES = "\n".join(_parameters_line(model) for model in catalog.MODELS)

SAMPLE_EPILOG = f"""\
parameters by model:
{_PARAMETER_LINES}
  or all of them from a params file: --params params.json

{_tables_paragraph()}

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


def add_command(commands):
    sample = commands.add_parser(
        "sample",
        formatter_class=formatter,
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
    sample.add_argument("--method", choices=METHODS, default=None,
                        help="scan: linkgen's graph for these seeds, one draw per pair (default, or the "
                             "params file's \"method\"); skip: the same law in time proportional to nodes "
                             "plus edges, a different graph")
    sample.add_argument("--out", required=True, metavar="PATH",
                        help="output: FILE.npz, FILE.csv, or a folder for a Parquet dataset (a path without a suffix, "
                             "or ending in /)")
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
        file_model, params = read_params(args.params)
        if file_model != model:
            raise InputError(f"{args.params} holds {file_model} parameters, not {model}")
    if args.pathways:
        if not catalog.has_table(model):
            raise InputError(f"{model} takes no table; --pathways is for {catalog.listing(catalog.TABLE_MODELS)}")
        params["pathways"] = read_table(args.pathways, model)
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
    n, nodes = read_nodes(args.nodes, model, args.columns)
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
    if args.method is None:
        args.method = read_method(args.params) if args.params else "scan"
    n, nodes = gather_nodes(model, args)
    if n >= 2**31:
        raise InputError(f"{n} nodes is more than linkgen samples (at most 2^31 - 1)")
    if "pathways" in params:
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], nodes.get("mtypes"))
        except ValueError as error:
            raise InputError(str(error)) from None
    out = Path(args.out)
    refuse_inputs_as_output(out, "--out", nodes=args.nodes, params=args.params, pathways=args.pathways)
    kind = _output_kind(args.out)
    if out.exists() and not args.force:
        raise InputError(f"{out} exists already; remove it, choose another --out, or add --force")
    if not out.parent.is_dir():
        raise InputError(f"{out.parent}: no such folder for --out")
    for option, seed in (("--seed1", args.seed1), ("--seed2", args.seed2)):
        if seed is not None and not 0 <= seed < SEED_RESERVED:
            if seed == SEED_RESERVED:
                raise InputError(f"{option} 2^64-1 is reserved for drawing a seed; leave {option} out to have "
                                 "one drawn (it is printed and recorded with the graph)")
            raise InputError(f"{option} must be between 0 and 2^64-2 ({SEED_RESERVED - 1}), got {seed}")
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


def _output_kind(text):
    """"npz", "csv" or "parquet" (a dataset folder: a path without a suffix, ending in /, or an existing folder)."""
    path = Path(text)
    suffix = path.suffix.lower()
    if suffix in (".npz", ".csv"):
        return suffix[1:]
    if not suffix or suffix == ".parquet" or text.endswith(("/", os.sep)) or path.is_dir():
        return "parquet"
    raise InputError(f"--out {text}: an output is FILE.npz, FILE.csv, or a folder for a Parquet dataset "
                     f"(a path without a suffix, or ending in /), not a {suffix} file")


def _bar(show, total, unit):
    if not show:
        return None
    tqdm = require("tqdm", "cli")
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

    try:
        result = getattr(linkgen_tools, model)(*call, args.shares, seed1, seed2, workers=args.workers,
                                               progress=show, method=args.method)
    except MemoryError:
        raise InputError(f"not enough memory to hold the whole graph for {out.name}; write a Parquet dataset "
                         "folder instead (--out DIR/), which holds about one part per thread at a time") from None
    info = describe(model, call[0], *catalog.split_arguments(model, call)[1:], args.shares, seed1, seed2,
                    args.method)
    write_edges(out, result.row, result.col, dict(info, edges=len(result.row)))
    return len(result.row)


def _sample_on_cluster(args, model, call, kind, out, seed1, seed2, show):
    from .. import dask as on_dask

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
        graph = on_dask.sample(model, *call, shares=args.shares, seed1=seed1, seed2=seed2, client=client,
                               runs=args.parts, task_workers=workers, method=args.method)
        frame = graph.frame.compute()
        write_edges(out, frame["row"].to_numpy(), frame["col"].to_numpy(),
                          dict(graph.info, edges=len(frame)))
        return len(frame)
    finally:
        client.close()
