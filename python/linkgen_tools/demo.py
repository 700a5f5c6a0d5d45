"""The demonstration: every model sampled on a built-in population, with reports.

The population is a column of tissue, 300 x 300 units across and 1000 deep,
in four layers; each node is excitatory (four in five) or inhibitory, which
with its layer gives one of eight types: type = 2 * layer + inhibitory. It
is generated from a fixed seed, so the demo draws the same graphs every time.
"""

import io
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from . import catalog, report, shards
from ._fileio import PathLike, atomic_path
from .extras import require

LAYER_BOUNDS = (0.0, 150.0, 450.0, 650.0, 1000.0)
LAYER_NAMES = ("L1", "L2/3", "L4", "L5/6")
TYPE_COUNT = 2 * (len(LAYER_BOUNDS) - 1)
WIDTH = 300.0
POPULATION_SEED = 20261220
SEED1, SEED2 = 20261220, 7
SHARES = 16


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
        (np.where(same_layer, 0.4, 0.15) * np.where(inhibitory[:, None], 1.5, 1.0),
         np.where(same_layer, 0.008, 0.005) + 0.004 * inhibitory[:, None]),
        axis=-1,
    )
    tables = {catalog.TYPE_PAIR_TABLE: probabilities, catalog.ROW_TYPE_TABLE: per_source,
              catalog.TYPE_PAIR_BLOCK_TABLE: per_pair}
    return {
        name: (n, *(nodes[parameter] if kind.is_node_array else tables[kind] if kind.is_table
                    else model.example[parameter] for parameter, kind in model.parameters))
        for name, model in catalog.REGISTRY.items()
    }


def run(
    n: int = 4000, out: PathLike = "linkgen-demo", workers: int | None = None,
    echo: Callable[[str], object] = print,
) -> dict[str, dict[str, Any]]:
    """Sample every model, write the edges as Parquet datasets and a report per model."""
    # Start the Parquet writer once (its first use takes about half a second),
    # so that the first model's time is its own.
    parquet = require("pyarrow.parquet", "cli")
    parquet.write_table(require("pyarrow", "cli").table({"row": [0]}), io.BytesIO(), compression="zstd")
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    nodes = population(n)
    write_nodes(out / "nodes.csv", nodes)
    pairs = n * (n - 1)
    echo(f"linkgen demo: {n:,} nodes in a layered column ({TYPE_COUNT} types), {pairs:,} ordered pairs, "
         f"{SHARES} shares, seeds {SEED1} {SEED2}")
    echo(f"{'model':14s} {'edges':>11s} {'density':>9s} {'mean deg':>9s} {'time s':>9s}  output")
    summaries = {}
    for model, args in model_calls(n, nodes).items():
        started = time.perf_counter()
        document = shards.write_dataset(out / f"edges-{model}", model, args, SHARES, SEED1, SEED2,
                                        runs=4, workers=workers, overwrite=True)
        elapsed = time.perf_counter() - started
        picture = out / f"report-{model}.png"
        parts = ((row, col) for _, row, col in shards.iter_parts(out / f"edges-{model}", document))
        summary = report.report(parts, n, nodes, picture, info=document)
        summaries[model] = summary
        echo(f"{model:14s} {summary['edges']:11,d} {summary['density']:9.5f} {summary['mean_degree']:9.2f} "
             f"{elapsed:9.2f}  {out / f'edges-{model}'}/, {picture.name}")
    echo(f"nodes: {out / 'nodes.csv'}; reports: {out}/report-*.png; "
         f"try: linkgen report {out / 'edges-DD2_block'} --nodes {out / 'nodes.csv'}")
    return summaries


def write_nodes(path: PathLike, nodes: Mapping[str, Any]) -> None:
    """The population as CSV with the columns x, y, z, depth, mtype."""
    xyz = nodes["xyz"]
    with atomic_path(path) as temporary:
        with open(temporary, "w") as stream:
            stream.write("x,y,z,depth,mtype\n")
            for (x, y, z), depth, mtype in zip(xyz.tolist(), nodes["depths"].tolist(), nodes["mtypes"].tolist()):
                stream.write(f"{x!r},{y!r},{z!r},{depth!r},{mtype}\n")
