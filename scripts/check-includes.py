"""Fails on an include in src/ that runs against the layers of docs/architecture.md.

Every folder of src/ is one layer; a file may include its own folder and the
folders listed for it below, nothing else: bindings -> models -> scan, skip
-> engine, with stats and fit on the engine alone. Scan and skip never
include each other, a binding module includes no other module's folder
(shared binding code lives in bindings/common/), and only the bindings
include pybind11 or Python.h.

    python scripts/check-includes.py [SRC]     (SRC defaults to this repository's src/)

Prints one line per offending include, "file:line: message", and exits 1 if
there is any; 0 otherwise.
"""

import pathlib
import re
import sys

LAYERS = {
    "engine": {"engine"},
    "scan": {"scan", "engine"},
    "skip": {"skip", "engine"},
    "stats": {"stats", "engine"},
    "fit": {"fit", "engine"},
    "models": {"models", "scan", "skip", "engine"},
    "bindings": {"bindings", "models", "scan", "skip", "engine", "stats", "fit"},
}
SHARED_BINDINGS = "common"
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
PYTHON_HEADER = re.compile(r"^(pybind11/|Python\.h$)")


def problems(src):
    found = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES):
        relative = path.relative_to(src)
        layer = relative.parts[0] if len(relative.parts) > 1 else None
        where = path.as_posix()
        if layer not in LAYERS:
            found.append(f"{where}:1: src/{relative.parts[0]} is in no layer; add it to {sys.argv[0]}")
            continue
        for number, line in enumerate(path.read_text().splitlines(), start=1):
            match = INCLUDE.match(line)
            if match is None:
                continue
            bracket, target = match.groups()
            if bracket == "<":
                if PYTHON_HEADER.match(target) and layer != "bindings":
                    found.append(f"{where}:{number}: {layer}/ includes <{target}>; only bindings/ may")
                continue
            parts = pathlib.PurePosixPath(target).parts
            if len(parts) < 2:
                found.append(f'{where}:{number}: "{target}" names no folder; include it as "<folder>/{target}"')
                continue
            folder = parts[0]
            if folder not in LAYERS[layer]:
                found.append(
                    f'{where}:{number}: {layer}/ includes "{target}"; {layer}/ may include only '
                    f"{', '.join(sorted(LAYERS[layer]))}"
                )
            elif layer == "bindings" == folder:
                own = relative.parts[1] if len(relative.parts) > 2 else None
                if parts[1] not in (own, SHARED_BINDINGS):
                    found.append(
                        f'{where}:{number}: bindings/{own}/ includes "{target}", another module\'s; '
                        f"shared binding code belongs in bindings/{SHARED_BINDINGS}/"
                    )
    return found


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "src"
    if not src.is_dir():
        print(f"{src}: no such folder", file=sys.stderr)
        return 2
    found = problems(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
