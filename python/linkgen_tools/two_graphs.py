"""Two measured graphs on one set of nodes (two published wirings of one animal, say): their statistics
side by side, and each against the controls of a model fitted to the other.

Side by side: each statistic of the two graphs, the difference and the
effect of the second against the first (log((second + ½)/(first + ½)) for
counts and rates as counts of edges, the log ratio for positive measures;
see `evidence`); for the degree distributions the two-sample
Kolmogorov-Smirnov distance between the two graphs' degrees, with scipy's
KS p-value (which takes the degrees as independent draws: a description).

Against each other: the model (DD2_block by default) is fitted to each
graph, and each graph is set against controls of the other's fit. A
statistic flagged there is one in which a graph differs from the other by
more than the other's own fitted model varies. The two directions' controls
are drawn from first seeds derived from `seed1` and the direction's place
(`seeding.derive_seeds(seed1, 0, "compare-graphs", label)`), so that they
are independent of one another.
"""

import math
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from . import catalog, evidence, stats
from .adjust import p_text
from .seeding import derive_seeds
from .validation import check_seed

__all__ = ["GraphComparison", "compare_graphs", "SIDE_COLUMNS"]

SIDE_COLUMNS = ("statistic", "first", "second", "difference", "effect", "ks_p", "note")


@dataclass
class GraphComparison:
    """Two measured graphs side by side and each against the other's fitted controls.

    `labels`: the two graphs' names; `rows`: one dict per statistic with
    "statistic", "first", "second", "difference", "effect", "ks_p" (the
    degree distributions only) and "note"; `fits`: each graph's fit, by
    label; `against`: the `Controls` of each graph against the other's
    fit, keyed "B against A" (B measured, A's fit drawn); `table`: those
    two as one `model_table.ModelTable`.
    """

    labels: tuple
    model: str
    rows: list
    fits: dict
    against: dict
    table: Any = field(repr=False, default=None)

    def __str__(self):
        first, second = self.labels
        width = max([len("statistic")] + [len(row["statistic"]) for row in self.rows])
        lines = [
            f"{first} and {second}, side by side (effect: {second} against {first})",
            f"  {'statistic':<{width}} {first[:14]:>14} {second[:14]:>14} {'difference':>12} {'effect':>8}",
        ]
        for row in self.rows:
            effect = "-" if math.isnan(row["effect"]) else f"{row['effect']:.3g}"
            line = (
                f"  {row['statistic']:<{width}} {row['first']:14.6g} {row['second']:14.6g} "
                f"{row['difference']:12.4g} {effect:>8}"
            )
            if not math.isnan(row["ks_p"]):
                line += f"  (KS distance of the two; KS p {p_text(row['ks_p'])})"
            lines.append(line)
        for label, result in self.fits.items():
            summary = "; ".join(result.warnings) if result.warnings else "no warnings"
            lines.append(f"{self.model} fitted to {label}: AIC {result.aic:.6g}; {summary}")
        for name, result in self.against.items():
            lines.append(
                f"{name}'s fit: {len(result.significant)} of {result.tests} statistics flagged "
                f"({result.count} controls; {result.colour_rule()})"
            )
        lines.append(str(self.table))
        return "\n".join(lines)

    def to_json(self):
        """The comparison as plain JSON data: labels, model, the rows side by side, and each direction's
        controls record."""
        return {
            "labels": list(self.labels),
            "model": self.model,
            "side_by_side": [
                {k: v if isinstance(v, str) else (float(v) if math.isfinite(v) else None) for k, v in row.items()}
                for row in self.rows
            ],
            "fits": {label: result.statistics() for label, result in self.fits.items()},
            "against": {name: result.to_json() for name, result in self.against.items()},
        }

    def write(self, path, replace=True):
        """Write the comparison as .json, or its tables as .csv, .md or .tex."""
        import json

        from .io.fileio import atomic_path
        from .io.outputs import target_path
        from .io.result_tables import write_table

        suffix = target_path(path).suffix.lower()
        if suffix == ".json":
            text = json.dumps(self.to_json(), indent=1, allow_nan=False) + "\n"
            with atomic_path(path, replace=replace) as temporary:
                Path(temporary).write_text(text, encoding="utf-8")
            return
        first, second = self.labels
        columns = ["statistic", first, second, "difference", "effect", "ks_p", "note"]
        rows = [dict(row, **{first: row["first"], second: row["second"]}) for row in self.rows]
        sections = [(f"{first} and {second} side by side", columns, rows), *self.table.sections(suffix)]
        write_table(path, sections, replace=replace)

    def plot(self, path=None):
        """The two graphs against each other's fitted controls, as `ModelTable.plot` draws it."""
        return self.table.plot(path)


def _side_by_side(first, second, first_histograms, second_histograms, scales):
    from scipy.stats import ks_2samp

    rows = []
    for name, value in first.items():
        other = second[name]
        defined = math.isfinite(value) and math.isfinite(other)
        effect, note = evidence.effect_size(other, value, scales[name]) if defined else (math.nan, "not defined")
        rows.append(
            {
                "statistic": name,
                "first": value,
                "second": other,
                "difference": other - value,
                "effect": effect,
                "ks_p": math.nan,
                "note": note or "",
            }
        )
    for name in first_histograms:
        a, b = first_histograms[name], second_histograms[name]
        distance = stats.ks_distance(a, b)
        p = math.nan
        if a.sum() and b.sum():
            p = float(ks_2samp(np.repeat(np.arange(len(a)), a), np.repeat(np.arange(len(b)), b)).pvalue)
        rows.append(
            {
                "statistic": f"{name}.ks_distance",
                "first": math.nan,
                "second": math.nan,
                "difference": distance,
                "effect": math.nan,
                "ks_p": p,
                "note": "the KS distance between the two graphs' degrees",
            }
        )
    return rows


def compare_graphs(
    first,
    second,
    nodes,
    model=catalog.DD2_BLOCK.name,
    count=99,
    *,
    n=None,
    labels=("first", "second"),
    seed1=None,
    statistics=None,
    bins=stats.DEFAULT_BINS,
    types=None,
    method="scan",
    adjust="bh",
    alpha=0.05,
    shares=64,
    workers=None,
):
    """Two measured graphs on the same nodes: their statistics side by side, and each against `count`
    controls of `model` fitted to the other.

    first, second: the graphs, in any form linkgen_tools.stats takes.
    nodes: the node data ("xyz", "depths", "mtypes" as codes or names) the
        model's fit needs; positions and types also feed the statistics.
    labels: the graphs' names in the printout and the tables.
    The other options are those of `controls.controls`.
    """
    from . import fit
    from .controls import STATISTICS_NODES, controls, measure
    from .model_table import compare

    model = catalog.model_name(model)
    labels = tuple(str(label) for label in labels)
    if len(labels) != 2 or labels[0] == labels[1]:
        raise ValueError(f"labels must be two different names, got {labels!r}")
    nodes = dict(nodes or {})
    missing = [name for name in catalog.node_arrays(model) if name not in nodes]
    if missing:
        raise ValueError(f"{model} needs the node data {missing}: pass them in nodes")
    graphs = []
    for graph in (first, second):
        row, col, graph_n = stats.edge_arrays(graph, n)
        graphs.append((row, col))
        n = graph_n if graph_n is not None else n
    if n is None:
        raise ValueError("n is needed: neither graph says how many nodes it has")
    statistics_nodes = {name: nodes[name] for name in STATISTICS_NODES if name in nodes}
    measured = [
        measure(graph, n, statistics_nodes, statistics, bins=bins, types=types, workers=workers) for graph in graphs
    ]
    rows = _side_by_side(measured[0][0], measured[1][0], measured[0][2], measured[1][2], measured[0][1])
    fitter = getattr(fit, model.lower())
    fits = {}
    for label, graph in zip(labels, graphs):
        arrays = [nodes[name] for name in catalog.node_arrays(model)]
        options = {"n": n, "label": f"{model} of {label}"}
        if "mtypes" in catalog.node_arrays(model) and types is not None:
            options["types"] = types
        with warnings.catch_warnings():
            # A fit that misses its graph says so on the result, which the printout shows.
            warnings.simplefilter("ignore", UserWarning)
            fits[label] = fitter(graph, *arrays, **options)
    seed1 = check_seed("seed1", seed1)
    against = {}
    for (measured_label, graph), fitted_label in zip(zip(labels, graphs), reversed(labels)):
        name = f"{measured_label} against {fitted_label}"
        against[name] = controls(
            fits[fitted_label],
            graph,
            count,
            statistics,
            seed1=derive_seeds(seed1, 0, "compare-graphs", fitted_label)[0],
            workers=workers,
            nodes=statistics_nodes,
            bins=bins,
            types=types,
            shares=shares,
            method=method,
            adjust=adjust,
            alpha=alpha,
        )
    table = compare(*against.values(), labels=list(against), one_graph=False)
    return GraphComparison(labels, model, rows, fits, against, table)
