"""What every command of `linkgen` shares: the parser class, the help layout, the exit status."""

import argparse
import os
from pathlib import Path

from ..io import outputs
from ..io.fileio import PathLike
from ..errors import InputError

EXIT_INPUT = 2


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors on one line like every other input error."""

    def error(self, message):
        self.exit(EXIT_INPUT, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def formatter(prog):
    return argparse.RawDescriptionHelpFormatter(prog, max_help_position=30)


def refuse_inputs_as_output(out, option, **inputs):
    """Refuse an output that is one of the command's own input files, with or without --force."""
    out = Path(out)
    if not out.exists():
        return
    for name, path in inputs.items():
        if path is not None and Path(path).exists() and os.path.samefile(out, path):
            raise InputError(f"{option} {out} is the --{name} input; write the output to another path")


def graph_node_count(document, rows, nodes_path, nodes, explicit=None):
    """The node count of a graph read from a file, checked against its node table.

    A graph that records its n must have as many nodes as the node table has
    rows, unless the table's first n rows are shown to be the nodes it was
    sampled on (the fingerprints it records) or `explicit` (an --n given by
    the user) asks for the first rows.
    """
    from ..io import provenance

    recorded = int(document["n"]) if document and "n" in document else None
    n = explicit if explicit is not None else recorded if recorded is not None else rows
    if recorded is not None and n != recorded:
        raise InputError(f"the graph records n = {recorded} nodes, but --n is {n}")
    if rows is None:
        return n
    if rows < n:
        raise InputError(f"{nodes_path} has {rows} nodes, but the graph has {n}")
    if rows > n and explicit is None:
        inputs = (document or {}).get("inputs") or {}
        checked = [name for name in inputs if name in nodes]
        same = checked and all(
            provenance.fingerprint(name, nodes[name], n)["sha256"] == inputs[name].get("sha256") for name in checked
        )
        if not same:
            raise InputError(
                f"the graph records n = {n} nodes, but {nodes_path} has {rows} rows; "
                "give the node table it was sampled on, or --n to use its first rows"
            )
    return n


def claim_output(out: PathLike, option: str, force: bool) -> outputs.Claim:
    """Take the output file `out` for this run: refused if it holds something, unless --force
    (see `outputs.claim`); the claim is what the file is written through."""
    return outputs.claim(out, "file", force, option)
