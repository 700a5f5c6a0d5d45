"""The demonstration: every model sampled on a built-in population, with reports,
then the study workflow on one of the graphs.

The population is a column of tissue, 300 x 300 µm across and 1000 µm deep,
in four layers; each node is excitatory (four in five) or inhibitory, which
with its layer gives one of eight types: type = 2 * layer + inhibitory,
named "L1 exc", "L1 inh", ... It is generated from a fixed seed, so the demo
draws the same graphs every time.

The workflow takes the DD2_block graph as the measured one: it fits every
model to it, compares them by AIC with each fit's warnings, reports each
distance fit's shape check, and compares the graph with controls drawn from
every fit, in one table across the models.
"""

import io
import os
import time
import warnings
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from . import catalog, report, shards
from .io.fileio import PathLike, atomic_path
from .errors import InputError
from .extras import require

LAYER_BOUNDS = (0.0, 150.0, 450.0, 650.0, 1000.0)
LAYER_NAMES = ("L1", "L2/3", "L4", "L5/6")
TYPE_COUNT = 2 * (len(LAYER_BOUNDS) - 1)
WIDTH = 300.0
# The column's sizes read as micrometres of cortex.
DISTANCE_UNIT = "µm"
POPULATION_SEED = 20261220
SEED1, SEED2 = 20261220, 7
SHARES = 16
# The graph the workflow treats as measured, and its number of controls of
# each model: a two-sided p of 0.04 at least, which a Benjamini-Hochberg
# adjusted p below 0.05 reaches where four in five tests are that far out.
MEASURED_MODEL = catalog.DD2_BLOCK.name
CONTROL_COUNT = 49


def population(n: int, seed: int = POPULATION_SEED) -> dict[str, np.ndarray]:
    """Positions, depths and types of `n` nodes in the layered column; the same for the same n."""
    rng = np.random.default_rng(seed)
    layers = len(LAYER_BOUNDS) - 1
    thickness = np.diff(LAYER_BOUNDS)
    layer = np.sort(rng.choice(layers, size=n, p=thickness / thickness.sum()))
    depth = np.asarray(LAYER_BOUNDS)[layer] + rng.uniform(0.0, 1.0, n) * thickness[layer]
    inhibitory = rng.uniform(0.0, 1.0, n) < 0.2
    xyz = np.column_stack((rng.uniform(0.0, WIDTH, n), rng.uniform(0.0, WIDTH, n), depth))
    mtypes = (2 * layer + inhibitory).astype(np.uint8)
    return {"xyz": xyz, "depths": depth.copy(), "mtypes": mtypes}


def type_names() -> list[str]:
    return [f"{layer} {kind}" for layer in LAYER_NAMES for kind in ("exc", "inh")]


def model_calls(n: int, nodes: Mapping[str, Any]) -> dict[str, tuple[Any, ...]]:
    """{model: (sampler arguments before shares)} with parameters that suit the column."""
    layer = np.arange(TYPE_COUNT) // 2
    inhibitory = np.arange(TYPE_COUNT) % 2 == 1
    same_layer = layer[:, None] == layer[None, :]
    probabilities = np.where(same_layer, 0.05, 0.01) * np.where(inhibitory[:, None], 1.6, 1.0)
    per_source = np.column_stack((np.where(inhibitory, 0.5, 0.3), np.where(inhibitory, 0.012, 0.008)))
    per_pair = np.stack(
        (
            np.where(same_layer, 0.4, 0.15) * np.where(inhibitory[:, None], 1.5, 1.0),
            np.where(same_layer, 0.008, 0.005) + 0.004 * inhibitory[:, None],
        ),
        axis=-1,
    )
    tables = {
        catalog.TYPE_PAIR_TABLE: probabilities,
        catalog.ROW_TYPE_TABLE: per_source,
        catalog.TYPE_PAIR_BLOCK_TABLE: per_pair,
    }
    return {
        name: (
            n,
            *(
                nodes[parameter] if kind.is_node_array else tables[kind] if kind.is_table else model.example[parameter]
                for parameter, kind in model.parameters
            ),
        )
        for name, model in catalog.REGISTRY.items()
    }


def run(
    n: int = 4000,
    out: PathLike = "linkgen-demo",
    workers: int | None = None,
    echo: Callable[[str], object] = print,
    force: bool = False,
    count: int = CONTROL_COUNT,
    progress: bool = False,
) -> dict[str, dict[str, Any]]:
    """Sample every model, write the edges as Parquet datasets and a report per model, then run the
    study workflow with `count` controls of each model (`progress`: a bar over each model's controls).

    A node file already at `out`/nodes.csv is replaced only with `force`,
    unless it is the one this would write. `progress` shows a bar over the
    controls, the longest step.
    """
    nodes = population(n)
    out = Path(out)
    node_file = out / "nodes.csv"
    text = nodes_csv(nodes, type_names())
    keep = node_file.is_file() and not force and _same_text(node_file, text)
    if os.path.lexists(node_file) and not force and not keep:
        raise InputError(
            f"{node_file} exists already and is not the demo's node file; "
            "remove it, choose another --out, or add --force"
        )
    # Start the Parquet writer once (its first use takes about half a second),
    # so that the first model's time is its own.
    parquet = require("pyarrow.parquet", "cli")
    parquet.write_table(require("pyarrow", "cli").table({"row": [0]}), io.BytesIO(), compression="zstd")
    out.mkdir(parents=True, exist_ok=True)
    if not keep:
        with atomic_path(node_file, replace=force) as temporary:
            Path(temporary).write_text(text)
    pairs = n * (n - 1)
    echo(
        f"linkgen demo: {n:,} nodes in a layered column ({TYPE_COUNT} types), {pairs:,} ordered pairs, "
        f"{SHARES} shares, seeds {SEED1} {SEED2}"
    )
    echo(f"{'model':14s} {'edges':>11s} {'density':>9s} {'mean deg':>9s} {'time s':>9s}  output")
    summaries = {}
    for model, args in model_calls(n, nodes).items():
        started = time.perf_counter()
        document = shards.write_dataset(
            out / f"edges-{model}", model, args, SHARES, SEED1, SEED2, runs=4, workers=workers, overwrite=True
        )
        elapsed = time.perf_counter() - started
        picture = out / f"report-{model}.png"
        parts = ((row, col) for _, row, col in shards.iter_parts(out / f"edges-{model}", document))
        summary = report.report(
            parts, n, nodes, picture, info=document, type_names=type_names(), distance_unit=DISTANCE_UNIT
        )
        summaries[model] = summary
        echo(
            f"{model:14s} {summary['edges']:11,d} {summary['density']:9.5f} {summary['mean_degree']:9.2f} "
            f"{elapsed:9.2f}  {out / f'edges-{model}'}/, {picture.name}"
        )
    echo(
        f"nodes: {out / 'nodes.csv'}; reports: {out}/report-*.png; "
        f"try: linkgen report {out / 'edges-DD2_block'} --nodes {out / 'nodes.csv'}"
    )
    study(out, nodes, echo=echo, workers=workers, count=count, progress=progress)
    return summaries


def fits(measured: Any, nodes: Mapping[str, Any], n: int) -> list[Any]:
    """Every model fitted to `measured`, types by name, each labelled with its model.

    The warnings of the fits that do not describe the graph (a constant rate
    for a distance-dependent graph, say) are expected here and kept on each
    result (`warnings`), not shown.
    """
    from . import fit

    names = np.asarray(type_names())[nodes["mtypes"]]
    data = {"xyz": nodes["xyz"], "depths": nodes["depths"], "mtypes": names}
    results = []
    for model in catalog.MODELS:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            results.append(
                getattr(fit, model.lower())(
                    measured, *(data[name] for name in catalog.node_arrays(model)), n=n, label=model
                )
            )
    return results


def study(
    out: PathLike,
    nodes: Mapping[str, Any],
    echo: Callable[[str], object] = print,
    workers: int | None = None,
    count: int = CONTROL_COUNT,
    progress: bool = False,
) -> dict[str, Any]:
    """The workflow on the demo's measured graph (the dataset edges-DD2_block in `out`): fit every model,
    compare the fits and their checks, draw controls of each, and set the graph against all of them;
    writes fit-MODEL.json/.png of the best fit, controls-MODEL.json of each, controls.json/.png of the
    best, and models.md/.png (the table across the models) into `out`."""
    from . import fit
    from .controls import compare, controls
    from .io import params

    out = Path(out)
    started = time.perf_counter()
    document = shards.open_dataset(out / f"edges-{MEASURED_MODEL}")
    parts = [(row, col) for _, row, col in shards.iter_parts(out / f"edges-{MEASURED_MODEL}", document)]
    n = int(document["n"])
    measured = (np.concatenate([row for row, _ in parts]), np.concatenate([col for _, col in parts]))
    results = fits(measured, nodes, n)
    comparison = fit.compare(results)
    best = min(results, key=lambda result: result.aic)
    echo("")
    echo(f"workflow: the {MEASURED_MODEL} graph as the measured one; every model fitted to it:")
    echo(str(comparison))
    for result in results:
        check = result.check()
        if any("shape_p" in row for row in check.rows):
            echo(
                f"{result.model} shape by distance: {len(check.failed)} of {len(check.rows)} entries miss"
                + (
                    f" ({', '.join(check.failed[:4])}{', ...' if len(check.failed) > 4 else ''})"
                    if check.failed
                    else ""
                )
            )
    columns = {"x": "x", "y": "y", "z": "z", "depth": "depth", "mtype": "type"}
    params.write_fit(out / f"fit-{best.model}.json", best, columns)
    best.plot(out / f"fit-{best.model}.png", distance_unit=DISTANCE_UNIT, graph=f"edges-{MEASURED_MODEL}")
    # The statistics of every model's controls read the same node data: positions and type names.
    statistics_nodes = {"xyz": nodes["xyz"], "mtypes": np.asarray(type_names())[nodes["mtypes"]]}
    drawn = {}
    for result in results:
        drawn[result.model] = controls(
            result, measured, count, seed1=SEED1, workers=workers, nodes=statistics_nodes, progress=progress
        )
        drawn[result.model].write(out / f"controls-{result.model}.json")
    chosen = drawn[best.model]
    chosen.write(out / "controls.json")
    chosen.plot(out / "controls.png", distance_unit=DISTANCE_UNIT)
    table = compare(*drawn.values())
    table.write(out / "models.md")
    table.plot(out / "models.png")
    echo(
        f"{count} controls of each fitted model (seeds derived from {SEED1} {chosen.seed2}), "
        f"{chosen.tests} tests each; statistics whose Benjamini-Hochberg-adjusted p ≤ {chosen.alpha:g}:"
    )
    echo("  " + ", ".join(f"{model} {len(result.significant)}" for model, result in drawn.items()))
    rows = {row["statistic"]: row for row in chosen.rows}
    echo(f"best {best.model}:")
    for name in ("edges", "reciprocal_pairs", "clustering", "triad_census.300", "out_degree.ks_distance"):
        row = rows[name]
        echo(
            f"  {name:22s} measured {row['measured']:12.6g}   controls {row['mean']:12.6g} ± {row['sd']:<10.4g}"
            f" effect {row['effect']:7.3f}  p {row['p']:.3g}  p_bh {row['p_bh']:.3g}"
        )
    echo(
        f"fit: {out / f'fit-{best.model}.json'}, {out / f'fit-{best.model}.png'}; controls: "
        f"{out}/controls-*.json, {out / 'controls.png'}; across the models: {out / 'models.md'}, "
        f"{out / 'models.png'} ({time.perf_counter() - started:.1f} s)"
    )
    return {"comparison": comparison, "best": best, "controls": chosen, "models": table}


def write_nodes(path: PathLike, nodes: Mapping[str, Any], names: Any = None) -> None:
    """The population as CSV with the columns x, y, z, depth, mtype (and type, each type's name, if `names`
    are given)."""
    with atomic_path(path) as temporary:
        Path(temporary).write_text(nodes_csv(nodes, names))


def nodes_csv(nodes: Mapping[str, Any], names: Any = None) -> str:
    """The text of the population's CSV file."""
    xyz = nodes["xyz"]
    lines = ["x,y,z,depth,mtype" + (",type" if names is not None else "") + "\n"]
    for (x, y, z), depth, mtype in zip(xyz.tolist(), nodes["depths"].tolist(), nodes["mtypes"].tolist()):
        name = f",{names[mtype]}" if names is not None else ""
        lines.append(f"{x!r},{y!r},{z!r},{depth!r},{mtype}{name}\n")
    return "".join(lines)


def _same_text(path: Path, text: str) -> bool:
    try:
        return path.stat().st_size == len(text.encode()) and path.read_text() == text
    except (OSError, UnicodeDecodeError):
        return False
