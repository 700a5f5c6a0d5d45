"""Tables of results as files to read or paste: CSV, Markdown and LaTeX.

A table is a list of sections, each a title, its columns and its rows
(dicts). CSV holds every section in one table, the section's name in a first
column "table"; Markdown and LaTeX give each section its own table under its
title. Numbers keep their figures in CSV (empty where not defined) and are
rounded for reading in the other two (a dash where not defined).
"""

import csv
import io
import math
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

from . import outputs
from .fileio import PathLike, atomic_path

TABLE_SUFFIXES = (".csv", ".md", ".tex")

Section = tuple[str, Sequence[str], Sequence[Mapping[str, Any]]]


def _undefined(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


def cell_text(value: Any, figures: int = 4) -> str:
    """A cell for reading: numbers in `figures` significant digits, booleans as "yes" or nothing."""
    if isinstance(value, bool):
        return "yes" if value else ""
    if _undefined(value):
        return ""
    if isinstance(value, float):
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return f"{value:.{figures}g}"
    return str(value)


def _csv_text(sections: Sequence[Section]) -> str:
    columns: list[str] = []
    for _, section_columns, _ in sections:
        columns.extend(column for column in section_columns if column not in columns)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["table", *columns])
    for title, _, rows in sections:
        for row in rows:
            writer.writerow([title, *("" if _undefined(row.get(c)) else _csv_value(row.get(c)) for c in columns)])
    return out.getvalue()


def _csv_value(value: Any) -> Any:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return value


def _markdown_text(sections: Sequence[Section], formats: Mapping[str, Callable[[Any], str]]) -> str:
    parts = []
    for title, columns, rows in sections:
        lines = [f"### {title}", "", "| " + " | ".join(columns) + " |"]
        lines.append("|" + "|".join("---" if column == columns[0] else "---:" for column in columns) + "|")
        for row in rows:
            cells = [formats.get(column, cell_text)(row.get(column)) or "–" for column in columns]
            lines.append("| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |")
        parts.append("\n".join(lines))
    return "\n\n".join(parts) + "\n"


_TEX_SPECIAL = {"\\": r"\textbackslash{}", "&": r"\&", "%": r"\%", "$": r"\$", "#": r"\#", "_": r"\_"}
_TEX_SPECIAL.update({"{": r"\{", "}": r"\}", "~": r"\textasciitilde{}", "^": r"\textasciicircum{}"})


def tex_escape(text: str) -> str:
    return "".join(_TEX_SPECIAL.get(character, character) for character in text)


def _tex_text(sections: Sequence[Section], formats: Mapping[str, Callable[[Any], str]]) -> str:
    parts = []
    for title, columns, rows in sections:
        lines = [
            f"% {tex_escape(title)}",
            r"\begin{tabular}{l" + "r" * (len(columns) - 1) + "}",
            r"\hline",
            " & ".join(tex_escape(column) for column in columns) + r" \\",
            r"\hline",
        ]
        for row in rows:
            cells = [formats.get(column, cell_text)(row.get(column)) or "--" for column in columns]
            lines.append(" & ".join(tex_escape(cell) for cell in cells) + r" \\")
        lines += [r"\hline", r"\end{tabular}"]
        parts.append("\n".join(lines))
    return "\n\n".join(parts) + "\n"


def table_text(
    suffix: str, sections: Sequence[Section], formats: Mapping[str, Callable[[Any], str]] | None = None
) -> str:
    """The text of `sections` as a table file of `suffix` (".csv", ".md" or ".tex"); `formats` maps a column
    to the function that writes its cells for reading."""
    formats = formats or {}
    if suffix == ".csv":
        return _csv_text(sections)
    if suffix == ".md":
        return _markdown_text(sections, formats)
    if suffix == ".tex":
        return _tex_text(sections, formats)
    raise ValueError(f"a table is written as {', '.join(TABLE_SUFFIXES)}, not {suffix or 'no suffix'}")


def write_table(
    path: "PathLike | outputs.Claim",
    sections: Sequence[Section],
    formats: Mapping[str, Callable[[Any], str]] | None = None,
    replace: bool = True,
) -> None:
    """Write `sections` as the table file that the suffix of `path` names, under a temporary name first
    (`path` may be the `outputs.Claim` taken on it)."""
    text = table_text(outputs.target_path(path).suffix.lower(), sections, formats)
    with atomic_path(path, replace=replace) as temporary:
        Path(temporary).write_text(text, encoding="utf-8")
