"""SHA-256 of fixed-seed graphs of every model, from linkgen and from linkgen_tools by both methods.

Run before and after a change that must leave every graph as it was: the two
listings must be equal, line for line (and equal under every
LINKGEN_SIMD_PATH). Each line names the model, n, the sampler (with the p1
variant's lines, "p1/..."), the share count and the hash of the edges (row
then column, as little-endian uint32) with their count.

    .venv/bin/python scripts/graph-hashes.py > before.txt
"""

import hashlib
import sys

import numpy as np

import linkgen
import linkgen_tools
from linkgen_tools import catalog

# Small graphs at several share counts, and a large one whose distance rules
# each decide enough pairs for the skip sampler's cuts.
SIZES = ((2500, (1, 3, 8)), (12000, (8,)))
SEEDS = (20240611, 977)
TYPES = 4


def nodes(n):
    rng = np.random.default_rng(5)
    return {
        "xyz": rng.uniform(0.0, 400.0, size=(n, 3)),
        "depths": rng.uniform(0.0, 1000.0, size=n),
        "mtypes": rng.integers(0, TYPES, size=n).astype(np.uint8),
    }


def tables():
    rng = np.random.default_rng(6)
    return {
        "SBM": rng.uniform(0.0, 0.06, size=(TYPES, TYPES)),
        "DD2_block_pre": np.column_stack([rng.uniform(0.1, 0.9, TYPES), rng.uniform(0.005, 0.03, TYPES)]),
        "DD2_block": np.stack(
            [rng.uniform(0.1, 0.9, (TYPES, TYPES)), rng.uniform(0.005, 0.03, (TYPES, TYPES))], axis=-1
        ),
    }


SCALARS = {"p": 0.02, "a": 0.6, "b": 0.012, "a1": 0.5, "b1": 0.01, "a2": 0.7, "b2": 0.02}


def arguments(model, node_arrays, table_values):
    values = []
    for name, kind in catalog.REGISTRY[model].parameters:
        if kind.is_node_array:
            values.append(node_arrays[name])
        elif kind.is_table:
            values.append(table_values[model])
        else:
            values.append(SCALARS[name])
    return values


def variants(n):
    """The p1 variant's keywords: propensities with some -inf, one reciprocity or one per type pair."""
    rng = np.random.default_rng(8)
    out = rng.normal(0.0, 0.3, n)
    into = rng.normal(0.0, 0.3, n)
    out[rng.choice(n, n // 50, replace=False)] = -np.inf
    into[rng.choice(n, n // 50, replace=False)] = -np.inf
    table = rng.normal(0.0, 0.7, (TYPES, TYPES))
    return {
        "p1": {"out_propensity": out, "in_propensity": into, "reciprocity": 0.8},
        "p1/typed": {"reciprocity": np.maximum(table, table.T)},
    }


def digest(row, col):
    row = np.asarray(row, dtype="<u4")
    col = np.asarray(col, dtype="<u4")
    return f"{hashlib.sha256(row.tobytes() + col.tobytes()).hexdigest()} {len(row)}"


def main():
    table_values = tables()
    for n, share_counts in SIZES:
        node_arrays = nodes(n)
        for model in catalog.MODELS:
            values = arguments(model, node_arrays, table_values)
            plain = [v.tolist() if isinstance(v, np.ndarray) else v for v in values]
            for shares in share_counts:
                graph = getattr(linkgen, model)(n, *plain, shares, *SEEDS)
                print(f"{model:14} {n:6} linkgen     {shares} {digest(graph['row'], graph['col'])}")
                for method in ("scan", "skip"):
                    edges = getattr(linkgen_tools, model)(n, *values, shares, *SEEDS, method=method)
                    print(f"{model:14} {n:6} tools/{method} {shares} {digest(edges.row, edges.col)}")
                    for name, keywords in variants(n).items():
                        if name == "p1/typed" and "mtypes" not in catalog.node_arrays(model):
                            continue
                        edges = getattr(linkgen_tools, model)(n, *values, shares, *SEEDS, method=method, **keywords)
                        print(f"{model:14} {n:6} {name}/{method} {shares} {digest(edges.row, edges.col)}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
