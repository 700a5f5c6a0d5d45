"""The measured graph against the controls of every model: one table and one figure.

Rows are statistics, columns models (or other nulls: the measured graph
rewired): each cell is the effect size of the measured value against that
model's controls (or its z), marked where the
model's own adjusted p lies at or below its level. Each model's table is
its own family of tests, adjusted as it was drawn (`Controls.adjust`); the
tables must be of one measured graph (the fingerprints of its edges agree).
A statistic that one model's table lacks (drawn with other node data, say)
is left empty in its column.
"""

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from .fingerprints import same_graph

__all__ = ["ModelTable", "compare", "VALUES"]

# What a cell shows.
VALUES = ("effect", "z")
_EFFECT_LABEL = "effect: log((measured + ½) / (mean + ½)) for counts, log ratio otherwise"


def _record(result: Any) -> dict[str, Any]:
    """A controls record from a `Controls`, its `to_json()` or the path of its JSON file."""
    if isinstance(result, (str, Path)):
        from .io.fileio import existing, load_json

        path = Path(result)
        document = load_json(existing(path))
        if not isinstance(document, dict) or not isinstance(document.get("statistics"), list):
            raise ValueError(f"{path}: not a controls record (write one with 'linkgen controls --out FILE.json')")
        return dict(document, source=str(path))
    if hasattr(result, "to_json"):
        return result.to_json()
    if isinstance(result, dict) and isinstance(result.get("statistics"), list):
        return result
    raise TypeError(f"compare takes Controls, their records or JSON files, got {type(result).__name__}")


def _default_label(record: dict[str, Any]) -> str | None:
    """The record's label, else its model's name with what a p1 variant adds to it."""
    if record.get("label"):
        return record["label"]
    name = record.get("model")
    variant = (record.get("null") or {}).get("variant")
    if name and variant:
        added = [part for part, key in (("degrees", "in_propensity"), ("reciprocity", "reciprocity")) if key in variant]
        name = " + ".join([name, *added])
    return name


def _labels(records: list[dict[str, Any]], labels: Any) -> list[str]:
    if labels is not None:
        labels = [str(label) for label in labels]
        if len(labels) != len(records):
            raise ValueError(f"{len(labels)} labels for {len(records)} tables")
    else:
        labels = [_default_label(record) or f"model {k}" for k, record in enumerate(records)]
    seen: dict[str, int] = {}
    unique = []
    for label in labels:
        seen[label] = seen.get(label, 0) + 1
        unique.append(label if labels.count(label) == 1 else f"{label} ({seen[label]})")
    return unique


@dataclass
class ModelTable:
    """The measured graph against several models' controls.

    `statistics`: the row names, in the order of the first table (then any
    others); `columns`: one label per model; `cells[(statistic, column)]`:
    the row of that model's table; `records`: the tables' records. `value`
    says what `str()`, the files and the figure show, "effect" or "z".
    """

    statistics: list
    columns: list
    cells: dict
    records: list
    value: str = "effect"

    def select(self, statistics):
        """The table of the `statistics` named (in their order), for a shorter printout."""
        unknown = [name for name in statistics if name not in self.statistics]
        if unknown:
            raise ValueError(f"no statistic {unknown[0]!r} in the table")
        return ModelTable(list(statistics), self.columns, self.cells, self.records, self.value)

    def cell(self, statistic, column):
        return self.cells.get((statistic, column))

    def flagged(self, column):
        """The statistics that the model `column` does not explain (its adjusted p at or below its level)."""
        return [s for s in self.statistics if (self.cell(s, column) or {}).get("significant")]

    def _text(self, row):
        if row is None:
            return ""
        value = row.get(self.value)
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return "undef"
        return f"{value:.3g}" + ("*" if row.get("significant") else "")

    def legend(self):
        """What the marks say: each model's adjustment, level and count."""
        parts = []
        for column, record in zip(self.columns, self.records):
            name = {"bh": "Benjamini-Hochberg", "holm": "Holm"}.get(record.get("adjust"), record.get("adjust"))
            parts.append((column, f"{record.get('count')} controls, {name} at {record.get('alpha')}"))
        what = _EFFECT_LABEL if self.value == "effect" else "z of the measured value"
        if len({how for _, how in parts}) == 1:
            how = f"each model: {parts[0][1]}"
        else:
            how = "; ".join(f"{column}: {text}" for column, text in parts)
        return f"cells: {what}; * its model's adjusted p at or below its level ({how})"

    def __str__(self):
        width = max([len("statistic")] + [len(s) for s in self.statistics])
        widths = [max(10, len(column) + 1) for column in self.columns]
        lines = [f"{'statistic':<{width}}" + "".join(f"{c:>{w}}" for c, w in zip(self.columns, widths))]
        for statistic in self.statistics:
            cells = [self._text(self.cell(statistic, column)) for column in self.columns]
            lines.append(f"{statistic:<{width}}" + "".join(f"{text:>{w}}" for text, w in zip(cells, widths)))
        counts = [f"{column} {len(self.flagged(column))}" for column in self.columns]
        lines.append(f"flagged (of {len(self.statistics)}): " + ", ".join(counts))
        lines.append(self.legend())
        return "\n".join(lines)

    def sections(self, suffix):
        """The table as sections of a table file: compact cells ("0.12*") for reading, every figure in
        its own column for CSV."""
        if suffix == ".csv":
            columns = ["statistic"]
            for column in self.columns:
                columns += [f"{column} effect", f"{column} z", f"{column} p", f"{column} adjusted p"]
                columns += [f"{column} significant"]
            rows = []
            for statistic in self.statistics:
                line = {"statistic": statistic}
                for column, record in zip(self.columns, self.records):
                    row = self.cell(statistic, column) or {}
                    adjusted = row.get("p_bh" if record.get("adjust") == "bh" else "p_holm")
                    line.update(
                        {
                            f"{column} effect": row.get("effect"),
                            f"{column} z": row.get("z"),
                            f"{column} p": row.get("p"),
                            f"{column} adjusted p": adjusted,
                            f"{column} significant": row.get("significant"),
                        }
                    )
                rows.append(line)
            return [("models", columns, rows)]
        rows = [
            {"statistic": s, **{column: self._text(self.cell(s, column)) for column in self.columns}}
            for s in self.statistics
        ]
        return [
            (f"measured graph against the controls of each model ({self.value})", ["statistic", *self.columns], rows)
        ]

    def write(self, path, replace=True):
        """Write the table as .csv, .md or .tex."""
        from .io.outputs import target_path
        from .io.result_tables import write_table

        write_table(path, self.sections(target_path(path).suffix.lower()), replace=replace)

    def plot(self, path=None):
        """The table as a figure: a cell per statistic and model on a scale centred on 0, the cells whose
        adjusted p reaches its model's level outlined, the undefined ones grey; written to `path` when
        given."""
        from .io.fileio import save_figure

        figure = _plot(self)
        if path is not None:
            save_figure(figure, path, dpi=110)
        return figure


def compare(*results, labels=None, value="effect", one_graph=True):
    """The `ModelTable` of the measured graph against the controls of several models.

    results: `Controls`, their records (`to_json()`) or the paths of the
        JSON files `linkgen controls --out` writes, of one measured graph.
    labels: a name for each column (default: each fit's label, else its model).
    value: what the cells show, "effect" (default) or "z".
    one_graph: refuse tables of different measured graphs (False where
        the columns are meant to hold several, as `compare_graphs` does).
    """
    if len(results) == 1 and isinstance(results[0], (list, tuple)):
        results = tuple(results[0])
    if not results:
        raise ValueError("compare needs the controls of at least one model")
    if value not in VALUES:
        raise ValueError(f"value must be one of {', '.join(VALUES)}, got {value!r}")
    records = [_record(result) for result in results]
    first = records[0].get("fingerprints")
    for record in records[1:] if one_graph else ():
        mine = record.get("fingerprints")
        if first and mine and not same_graph(first, mine):
            raise ValueError(
                "the controls compare different measured graphs: "
                f"{_which(records[0])} has {first['edges']['edges']} edges (sha256 {first['edges']['sha256'][:12]}), "
                f"{_which(record)} {mine['edges']['edges']} (sha256 {mine['edges']['sha256'][:12]})"
            )
    columns = _labels(records, labels)
    statistics = []
    cells = {}
    for column, record in zip(columns, records):
        for row in record["statistics"]:
            name = row["statistic"]
            if name not in statistics:
                statistics.append(name)
            cells[(name, column)] = {key: (math.nan if v is None else v) for key, v in row.items()}
    return ModelTable(statistics, columns, cells, records, value)


def _which(record):
    return record.get("source") or record.get("label") or record.get("model")


def _plot(table):
    import matplotlib

    if matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
        matplotlib.use("Agg")
    from matplotlib.colors import SymLogNorm
    from matplotlib.figure import Figure
    from matplotlib.patches import Rectangle

    values = np.full((len(table.statistics), len(table.columns)), np.nan)
    marked = []
    for i, statistic in enumerate(table.statistics):
        for j, column in enumerate(table.columns):
            row = table.cell(statistic, column)
            if row is None:
                continue
            value = row.get(table.value)
            values[i, j] = math.nan if value is None else value
            if row.get("significant"):
                marked.append((i, j))
    finite = np.abs(values[np.isfinite(values)])
    top = max(0.1, float(finite.max()) if len(finite) else 0.1)
    height = max(3.0, 0.16 * len(table.statistics) + 1.8)
    figure = Figure(figsize=(2.2 + 1.1 * len(table.columns) + 2.5, height), layout="constrained")
    axes = figure.add_subplot()
    # Effects and z span decades (an edge count off by a thousandth, a triad by a factor of a hundred):
    # a scale linear near 0 and logarithmic beyond keeps every cell readable.
    norm = SymLogNorm(linthresh=0.05 if table.value == "effect" else 2.0, vmin=-top, vmax=top)
    cmap = matplotlib.colormaps["RdBu_r"].with_extremes(bad="lightgray")
    image = axes.imshow(np.ma.masked_invalid(values), cmap=cmap, norm=norm, aspect="auto", interpolation="nearest")
    for i, j in marked:
        axes.add_patch(Rectangle((j - 0.5, i - 0.5), 1, 1, fill=False, edgecolor="black", lw=1.2))
    axes.set_xticks(range(len(table.columns)), table.columns, rotation=30, ha="right", fontsize=8)
    axes.set_yticks(range(len(table.statistics)), table.statistics, fontsize=6 if len(table.statistics) > 40 else 8)
    label = "effect size" if table.value == "effect" else "z"
    label += " (linear within ±0.05, logarithmic beyond)" if table.value == "effect" else " (linear within ±2)"
    figure.colorbar(image, ax=axes, label=label, shrink=min(1.0, 12.0 / height))
    counts = ", ".join(f"{c}: {len(table.flagged(c))}" for c in table.columns)
    axes.set_title(
        f"measured graph against the controls of each model\noutlined: adjusted p at or below the model's level "
        f"(flagged of {len(table.statistics)}: {counts}); grey: undefined",
        fontsize=9,
    )
    return figure
