"""`linkgen sample`: graphs from node and parameter files, here or on a Dask cluster.

One graph goes to one file or Parquet dataset; `--count K` writes K graphs
into one folder, after reading the nodes and parameters once, graph k with
the seeds `derive_seeds(seed1, seed2, "count", k)` (linkgen_tools.seeding):
a strong mix of the two seeds and k, so that the graphs come from unrelated
streams.
"""

import json
import os
import textwrap
import time
from dataclasses import replace
from pathlib import Path

from .. import catalog, shards
from ..call import ModelCall
from ..io import leftovers, outputs
from ..io.edgefiles import write_edges
from ..errors import InputError
from ..extras import progress_bar
from ..io.identity import NodeIds
from ..io.nodes import COLUMN_ROLES, NodeTable, read_node_table
from ..io.params import fit_record, read_method, read_params, read_variant
from ..io.provenance import describe, fingerprint
from ..io.tables import read_table
from ..seeding import derive_seeds
from ..validation import METHODS, check_seed
from .common import COLUMNS_HELP, add_progress_option, formatter, need, refuse_inputs_as_output, show_progress


def _parameters_line(model):
    """One line of the help's parameters by model: what to give and which node columns are read."""
    entry = catalog.REGISTRY[model]
    numbers = entry.scalar_names
    if entry.table is not None:
        takes = entry.table.usage
    elif len(numbers) <= 2:
        takes = " ".join(f"--param {name}={name.upper()}" for name in numbers)
    else:
        takes = "--param " + " ".join(f"{name}=" for name in numbers)
    roles = {role for name in entry.node_arrays for role in catalog.NODE_ARRAYS[name][0]}
    nodes = (
        f"nodes: {', '.join(role for role in COLUMN_ROLES if role in roles)}"
        if roles
        else "(no node file needed: --n N)"
    )
    options = "".join(f" [--param {option.name}=T]" for option in entry.options)
    return f"  {model:<15}{takes:<34}{nodes}{options}"


def _tables_paragraph():
    tables = [(model, catalog.table_kind(model)) for model in catalog.TABLE_MODELS]
    text = (
        "tables: CSV ("
        + "; ".join(f"{model}: {kind.csv}" for model, kind in tables)
        + "; or a long form with a header: "
        + " / ".join(",".join(kind.long_columns) for _, kind in tables)
        + ") or JSON (nested lists, or a params file)."
    )
    return textwrap.fill(text, width=78)


_PARAMETER_LINES = "\n".join(_parameters_line(model) for model in catalog.MODELS)

SAMPLE_EPILOG = f"""\
parameters by model:
{_PARAMETER_LINES}
  or all of them from a params file: --params params.json

{_tables_paragraph()}
A first CSV line of names is a header; one of the column numbers 0,1,...
(as pandas writes) is a header where the table's shape and the node types
tell, and refused where they do not.

The graph is decided by the model, its parameters, --shares and the two
seeds: the same values give the same edges on any machine and with any
--workers or cluster. Seeds left out are drawn at random and printed.

--count K writes K graphs into the folder --out: graph k (from 0) has the
seeds derive_seeds(seed1, seed2, "count", k) of linkgen_tools.seeding (a
strong mix of the two seeds and k: the graphs are drawn from unrelated
streams), in the file graph-00000.npz, graph-00001.npz, ...
The folder's suffix chooses the format of every graph: none or .npz gives
.npz files, .csv gives .csv files, .parquet a Parquet dataset folder per
graph (graph-00000/, ...). Every graph is drawn with --method. The folder
holds graphs.json, the list of graphs with their seeds and the two seeds and
path they are derived from (and "method": "skip" for the skip sampler's), and
appears only once every graph is written.

examples:
  linkgen sample DD2 --nodes nodes.csv --param a=0.3 --param b=0.005 --shares 64 --out dd2/
  linkgen sample SBM --nodes cells.parquet --columns mtype=cell_type --pathways p.csv \\
      --shares 16 --seed1 1 --seed2 2 --out sbm.npz
  linkgen sample DD2 --nodes nodes.csv --params dd2.json --shares 16 --count 20 --out controls/
  linkgen sample DD2 --nodes nodes.parquet --params fitted.json --shares 1024 \\
      --scheduler tcp://scheduler:8786 --out /shared/graphs/dd2/
"""


def add_command(commands):
    sample = commands.add_parser(
        "sample",
        formatter_class=formatter,
        help="sample graphs from node and parameter files",
        description="Sample a graph of MODEL and write its edges (row, col) to --out\n"
        "(or --count graphs of it, with seeds derived from the two seeds, into the folder --out).",
        epilog=SAMPLE_EPILOG,
    )
    sample.add_argument("model", metavar="MODEL", help="one of " + ", ".join(catalog.MODELS))
    sample.add_argument("--nodes", metavar="FILE", help="node file: .csv, .parquet or .json, one row per node")
    sample.add_argument("--columns", metavar="COLS", help=COLUMNS_HELP)
    sample.add_argument(
        "--n",
        type=int,
        metavar="N",
        help="number of nodes: the first N rows of --nodes (default: all), "
        "or the node count of an ER graph without a node file",
    )
    sample.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a number parameter of the model (repeat for each), e.g. --param a=0.3",
    )
    sample.add_argument("--pathways", metavar="FILE", help="the table of a typed model (.csv or .json)")
    sample.add_argument(
        "--params",
        metavar="FILE",
        help='a params file {"model": ..., "params": {...}} (as written by linkgen fit); '
        "--param and --pathways override its entries",
    )
    sample.add_argument(
        "--other-nodes",
        action="store_true",
        help="with --params from 'linkgen fit': sample on nodes other than those fitted on",
    )
    sample.add_argument(
        "--shares",
        type=int,
        required=True,
        metavar="T",
        help="number of shares: part of the graph's identity, with the seeds",
    )
    sample.add_argument("--seed1", type=int, metavar="S", help="first seed, 0 to 2^64-2 (default: random)")
    sample.add_argument("--seed2", type=int, metavar="S", help="second seed, 0 to 2^64-2 (default: random)")
    sample.add_argument(
        "--workers",
        type=int,
        metavar="W",
        help="threads that sample (default: all CPUs); with --scheduler, threads per task",
    )
    sample.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="sample on a running Dask cluster, e.g. tcp://host:8786 (needs linkgen[dask]); "
        "a Parquet --out must then be on storage the workers share",
    )
    sample.add_argument(
        "--parts",
        type=int,
        metavar="K",
        help="Parquet part files, each a run of consecutive shares (default: min(T, 64); "
        "with --scheduler four per cluster thread); memory holds about one part per thread",
    )
    sample.add_argument(
        "--method",
        choices=METHODS,
        default=None,
        help="scan: linkgen's graph for these seeds, one draw per pair (default, or the "
        'params file\'s "method"); skip: the same law in time proportional to nodes '
        "plus edges, a different graph",
    )
    sample.add_argument(
        "--out",
        required=True,
        metavar="PATH",
        help="output: FILE.npz, FILE.csv, or a folder for a Parquet dataset (a path without a suffix, or ending in /)",
    )
    sample.add_argument(
        "--count",
        type=int,
        metavar="K",
        help="write K graphs, graph k with seeds derived from seed1, seed2 and k, into the folder --out "
        "(.npz files; .csv files if --out ends in .csv, Parquet datasets if in .parquet)",
    )
    sample.add_argument("--force", action="store_true", help="replace an existing output")
    add_progress_option(sample)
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


def gather_params(model, args, types=None):
    """The model's parameters from --params, --pathways and --param, checked for completeness.

    `types` is the number of node types in use, where known.
    """
    params = {}
    if args.params:
        file_model, params = read_params(args.params)
        if file_model != model:
            raise InputError(f"{args.params} holds {file_model} parameters, not {model}")
    if args.pathways:
        if not catalog.has_table(model):
            raise InputError(f"{model} takes no table; --pathways is for {catalog.listing(catalog.TABLE_MODELS)}")
        params["pathways"] = read_table(args.pathways, model, types)
    wanted = catalog.scalar_names(model)
    options = catalog.REGISTRY[model].options
    for text in args.param:
        name, value = parse_param(text)
        if name not in wanted and name not in catalog.REGISTRY[model].option_names:
            takes = ", ".join(wanted) if wanted else "no number parameters (its table: --pathways)"
            raise InputError(f"{model} has no parameter {name!r}; it takes {takes}")
        params[name] = value
    for option in options:
        if option.name in params:
            try:
                params[option.name] = option.convert(option.name, params[option.name])
            except (TypeError, ValueError) as error:
                raise InputError(str(error)) from None
    missing = [f"--param {name}=VALUE" for name in wanted if name not in params]
    if catalog.has_table(model) and "pathways" not in params:
        missing.append("--pathways FILE")
    if missing:
        raise InputError(f"{model} needs {' and '.join(missing)} (or --params FILE)")
    allowed = {*wanted, *catalog.REGISTRY[model].option_names, *({"pathways"} if catalog.has_table(model) else set())}
    unknown = sorted(set(params) - allowed)
    if unknown:
        raise InputError(f"{args.params}: {model} has no parameter {unknown[0]!r}")
    return {name: params[name] if name == "pathways" else float(params[name]) for name in params}


def gather_nodes(model, args, record=None):
    """The nodes (a `NodeTable`); with the record of a fit, in its columns and type names,
    refused unless they are the nodes it was fitted on (or --other-nodes).

    Types given by name are mapped to codes in the order the fit recorded,
    else in sorted order, as the fits map them.
    """
    record = record or {"types": None, "nodes": None}
    fitted = record["nodes"] or {}
    columns = args.columns if args.columns is not None else fitted.get("columns")
    needed = catalog.node_arrays(model)
    if args.nodes is None:
        if needed:
            raise InputError(f"{model} needs --nodes FILE (with columns for {', '.join(needed)})")
        if args.n is None:
            raise InputError("give --nodes FILE or --n N for the number of nodes")
        return NodeTable(args.n, {}, None)
    table = read_node_table(args.nodes, model, columns, named_types=True)
    nodes = dict(table.arrays)
    type_names = None
    if "mtypes" in nodes and (record["types"] is not None or nodes["mtypes"].dtype.kind == "U"):
        from ..fit import type_codes

        try:
            nodes["mtypes"], type_names = type_codes(nodes["mtypes"], types=record["types"])
        except ValueError as error:
            if record["types"] is None:
                raise InputError(f"{args.nodes}: {error}") from None
            raise InputError(
                f"{args.nodes}: its types are not those of {args.params} ({', '.join(map(str, record['types']))})"
            ) from None
    n, ids = table.n, table.ids
    if args.n is not None:
        if not 0 <= args.n <= n:
            raise InputError(f"--n {args.n}: {args.nodes} has {n} nodes")
        n = args.n
        nodes = {name: array[:n] for name, array in nodes.items()}
        ids = None if ids is None else NodeIds(ids.column, ids.values[:n])
    if fitted and not args.other_nodes:
        _check_fitted_nodes(args, fitted, n, nodes, ids)
    return NodeTable(n, nodes, ids, type_names)


def node_record(nodes):
    """What the record of a graph says of its nodes besides their arrays: the ids and the type names."""
    record = {}
    if nodes.ids is not None:
        record["ids"] = nodes.ids.record()
    if nodes.type_names is not None:
        record["types"] = [str(name) for name in nodes.type_names]
    return record


def _check_fitted_nodes(args, fitted, n, nodes, ids):
    differs = [] if n == fitted["n"] else [f"{n} nodes, not {fitted['n']}; --n {fitted['n']} takes its first rows"]
    for name, recorded in (fitted.get("arrays") or {}).items():
        if name in nodes and not differs:
            if fingerprint(name, nodes[name], n)["sha256"] != recorded.get("sha256"):
                differs.append(f"other {name}")
    recorded_ids = fitted.get("ids")
    if recorded_ids and not differs and (ids is None or ids.record()["sha256"] != recorded_ids.get("sha256")):
        differs.append(f"other ids in column {recorded_ids.get('column')!r}" if ids is not None else "no ids")
    if differs:
        raise InputError(
            f"{args.nodes} is not the node table {args.params} was fitted on "
            f"({', '.join(differs)}); add --other-nodes to sample on it anyway"
        )


def run_sample(args):
    model = catalog.model_name(args.model)
    if args.shares < 1:
        raise InputError(f"--shares must be at least 1, got {args.shares}")
    if args.workers is not None and args.workers < 1:
        raise InputError(f"--workers must be at least 1, got {args.workers}")
    if args.parts is not None and args.parts < 1:
        raise InputError(f"--parts must be at least 1, got {args.parts}")
    if args.count is not None:
        if args.count < 1:
            raise InputError(f"--count must be at least 1, got {args.count}")
        if args.scheduler:
            raise InputError("--count samples in this process; leave out --scheduler")
    table = gather_nodes(model, args, fit_record(args.params) if args.params else None)
    n, nodes = table.n, table.arrays
    mtypes = nodes.get("mtypes")
    params = gather_params(model, args, int(mtypes.max()) + 1 if mtypes is not None and len(mtypes) else None)
    if args.method is None:
        args.method = read_method(args.params) if args.params else "scan"
    if n >= 2**31:
        raise InputError(f"{n} nodes is more than linkgen samples (at most 2^31 - 1)")
    if "pathways" in params:
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], nodes.get("mtypes"))
        except ValueError as error:
            raise InputError(str(error)) from None
    out = Path(args.out)
    refuse_inputs_as_output(out, "--out", nodes=args.nodes, params=args.params, pathways=args.pathways)
    kind = _output_kind(args.out) if args.count is None else _folder_kind(args.out)
    output_kind = "graphs" if args.count is not None else "dataset" if kind == "parquet" else "file"
    target = outputs.claim(out, output_kind, args.force, "--out")
    seed1 = check_seed("--seed1", args.seed1, command_line=True)
    seed2 = check_seed("--seed2", args.seed2, command_line=True)
    variant = read_variant(args.params) if args.params else None
    options = {name: params[name] for name in catalog.REGISTRY[model].option_names if name in params}
    try:
        call = ModelCall.of(model, catalog.sampler_arguments(model, n, params, nodes), args.method, variant, options)
    except (TypeError, ValueError) as error:
        raise InputError(f"{args.params}: {error}") from None
    call = replace(call, node_record=node_record(table))
    if args.count is not None:
        return _sample_count(args, call, kind, target, seed1, seed2, table.ids)
    show = show_progress(args)
    if show:
        need("tqdm")
    started = time.perf_counter()
    if args.scheduler:
        edges = _sample_on_cluster(args, call, kind, target, seed1, seed2, show, table.ids)
    else:
        edges = _sample_here(args, call, kind, target, seed1, seed2, show, table.ids)
    elapsed = time.perf_counter() - started
    pairs = n * (n - 1)
    density = edges / pairs if pairs else 0.0
    print(
        f"{out}: {edges:,} edges, density {density:.6g}, {elapsed:.2f} s, "
        f"seeds {seed1} {seed2} ({model}, n {n:,}, shares {args.shares})"
    )
    return 0


def _output_kind(text):
    """ "npz", "csv" or "parquet" (a dataset folder: a path without a suffix, ending in /, or an existing folder)."""
    path = Path(text)
    suffix = path.suffix.lower()
    if suffix in (".npz", ".csv"):
        return suffix[1:]
    if not suffix or suffix == ".parquet" or text.endswith(("/", os.sep)) or path.is_dir():
        return "parquet"
    raise InputError(
        f"--out {text}: an output is FILE.npz, FILE.csv, or a folder for a Parquet dataset "
        f"(a path without a suffix, or ending in /), not a {suffix} file"
    )


GRAPH_LIST = outputs.GRAPH_LIST


def _folder_kind(text):
    """The format of each graph of a --count folder, by the folder's suffix."""
    suffix = Path(text).suffix.lower()
    kinds = {"": "npz", ".npz": "npz", ".csv": "csv", ".parquet": "parquet"}
    if suffix not in kinds:
        raise InputError(
            f"--out {text}: with --count, --out is a folder: without a suffix or ending in .npz "
            f"(.npz files), .csv (.csv files) or .parquet (Parquet datasets), not {suffix}"
        )
    return kinds[suffix]


def count_seeds(seed1, seed2, k):
    """The seeds of graph k of `--count` under the user's seed1 and seed2, and the path they are derived at."""
    path = ("count", k)
    return derive_seeds(seed1, seed2, *path), path


def _sample_count(args, call, kind, target, seed1, seed2, ids):
    """--count graphs, each with seeds derived from seed1, seed2 and its index, into a folder that appears
    when all are written."""
    model, n, out = call.model, call.n, target.path
    suffix = "" if kind == "parquet" else f".{kind}"
    staging = leftovers.temporary_path(out, "partial")
    started = time.perf_counter()
    graphs = []
    # Made inside the block that removes it: a signal right after cannot leave it behind.
    try:
        staging.mkdir()
        for k in range(args.count):
            name = f"graph-{k:05d}{suffix}"
            seeds, path = count_seeds(seed1, seed2, k)
            origin = (seed1, seed2, path)
            begun = time.perf_counter()
            if kind == "parquet":
                edges = shards.write_call(
                    staging / name, call, args.shares, *seeds, runs=args.parts, workers=args.workers, origin=origin
                )["edges"]
            else:
                try:
                    result = call.sample(args.shares, *seeds, workers=args.workers, progress=show_progress(args))
                except MemoryError:
                    raise InputError(
                        f"not enough memory to hold graph {k}; write Parquet datasets instead "
                        f"(--out {out.with_suffix('.parquet')})"
                    ) from None
                info = describe(call, args.shares, *seeds, origin=origin)
                write_edges(staging / name, result.row, result.col, dict(info, edges=len(result.row)), ids=ids)
                edges = len(result.row)
                del result
            graphs.append({"file": name, "seed1": seeds[0], "seed2": seeds[1], "edges": edges})
            print(f"{out / name}: {edges:,} edges, {time.perf_counter() - begun:.2f} s, seeds {seeds[0]} {seeds[1]}")
        listing = {
            "model": model,
            "n": n,
            "shares": args.shares,
            "count": args.count,
            "seed1": seed1,
            "seed2": seed2,
            "seed_path": ["count"],
            "graphs": graphs,
        }
        if call.method == "skip":
            listing["method"] = "skip"
        (staging / GRAPH_LIST).write_text(json.dumps(listing, indent=1) + "\n")
        outputs.publish(staging, target)
    finally:
        if staging.exists():
            leftovers.remove_own(staging)
    print(
        f"{out}/: {args.count} graphs of {model} (n {n:,}, shares {args.shares}), seeds derived from {seed1} "
        f"{seed2}, {time.perf_counter() - started:.2f} s; list in {out / GRAPH_LIST}"
    )
    return 0


def _bar(show, total, unit):
    return progress_bar(total, unit, extra="cli") if show else None


def _sample_here(args, call, kind, target, seed1, seed2, show, ids):
    if kind == "parquet":
        bar = _bar(show, args.shares, "share")
        try:
            document = shards.write_call(
                target,
                call,
                args.shares,
                seed1,
                seed2,
                runs=args.parts,
                workers=args.workers,
                on_part=(lambda part: bar.update(part["shares"][1] - part["shares"][0])) if bar else None,
            )
        finally:
            if bar:
                bar.close()
        return document["edges"]
    try:
        result = call.sample(args.shares, seed1, seed2, workers=args.workers, progress=show)
    except MemoryError:
        raise InputError(
            f"not enough memory to hold the whole graph for {target.path.name}; write a Parquet dataset "
            "folder instead (--out DIR/), which holds about one part per thread at a time"
        ) from None
    info = describe(call, args.shares, seed1, seed2)
    write_edges(target, result.row, result.col, dict(info, edges=len(result.row)), ids=ids)
    return len(result.row)


def _sample_on_cluster(args, call, kind, target, seed1, seed2, show, ids):
    from .. import dask as on_dask

    try:
        client = on_dask.distributed.Client(
            args.scheduler, timeout=on_dask.dask.config.get("distributed.comm.timeouts.connect")
        )
    except (OSError, TimeoutError) as error:
        raise InputError(f"cannot reach the Dask scheduler at {args.scheduler}: {error}") from None
    try:
        workers = args.workers or 1
        if kind == "parquet":
            bar = _bar(show, args.shares, "share")
            try:
                document = on_dask.write_call(
                    target,
                    call,
                    shares=args.shares,
                    seed1=seed1,
                    seed2=seed2,
                    client=client,
                    runs=args.parts,
                    task_workers=workers,
                    on_part=(lambda part: bar.update(part["shares"][1] - part["shares"][0])) if bar else None,
                )
            finally:
                if bar:
                    bar.close()
            return document["edges"]
        graph = on_dask.sample_call(
            call,
            shares=args.shares,
            seed1=seed1,
            seed2=seed2,
            client=client,
            runs=args.parts,
            task_workers=workers,
        )
        frame = graph.frame.compute()
        write_edges(
            target, frame["row"].to_numpy(), frame["col"].to_numpy(), dict(graph.info, edges=len(frame)), ids=ids
        )
        return len(frame)
    finally:
        client.close()
