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


def graph_node_count(document, rows, nodes_path, nodes, explicit=None, ids=None):
    """The node count of a graph read from a file, checked against its node table.

    A graph that records its n must have as many nodes as the node table has
    rows, unless the table's first n rows are shown to be the nodes it was
    sampled on (the fingerprints it records) or `explicit` (an --n given by
    the user) asks for the first rows. A graph sampled on a table with ids
    names its nodes by that table's rows: the node table must have the same
    ids in the same order (`ids`), since other rows would give other nodes
    the graph's edges.
    """
    from ..io import provenance

    recorded_ids = (document or {}).get("ids")
    if recorded_ids and (ids is None or ids.record()["sha256"] != recorded_ids.get("sha256")):
        have = "no id column" if ids is None else f"other ids, or its ids in another order, in column {ids.column!r}"
        raise InputError(
            f"the graph was sampled on a node table with ids in column {recorded_ids.get('column')!r}, and its "
            f"edges name that table's rows; {nodes_path} has {have}: give the table it was sampled on"
        )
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


EDGE_COLUMNS_HELP = (
    "the edge file's columns of the sources and targets, as row=NAME,col=NAME or NAME,NAME "
    "(default row,col), e.g. row=pre,col=post"
)
COLUMNS_HELP = (
    "node columns for x,y,z,depth,mtype in that order, or ROLE=NAME items such as mtype=cell_type; "
    "id=NAME names the id column by which edge files name nodes (found by itself if called id, node "
    "or node_id; id= for none)"
)


def say_how_nodes_are_named(path, document, ids, nodes_path):
    """One line when an edge file names its nodes by id (it has no record of its nodes and the
    node table has ids), so that the mapping is never a surprise."""
    if ids is not None and not (document and "n" in document):
        print(f"{path}: nodes named by their ids in the column {ids.column!r} of {nodes_path}")


def measured_edges(row, col, n, path):
    """The edges of a measured graph as every command takes them, by the fits' rule: indices
    within 0 .. n - 1, self-loops and repeated edges dropped with a warning that counts them."""
    import numpy as np

    from ..fit.observed import observed_edges

    check_node_indices(row, col, n, path)
    row, col, *_ = observed_edges((np.asarray(row, np.int64), np.asarray(col, np.int64)), n, None)
    return row, col


def add_progress_option(command):
    """--progress / --no-progress: a progress bar on stderr, by default when stderr is a terminal."""
    command.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="progress bar on stderr (default: when stderr is a terminal)",
    )


def show_progress(args):
    """Whether to draw a progress bar: --progress or --no-progress, else whether stderr is a terminal."""
    import sys

    return sys.stderr.isatty() if args.progress is None else args.progress


def need(*modules):
    """Import the optional `modules` a command uses, or say in one line to install linkgen[cli]."""
    from ..extras import require

    for module in modules:
        require(module, "cli")


class Steps:
    """A progress bar over the steps of a command (on stderr, where `show`), each named as it starts."""

    def __init__(self, show, count):
        from ..extras import progress_bar

        self.bar = progress_bar(count, "step", extra="cli") if show else None
        self.started = False

    def __call__(self, description):
        if self.bar is None:
            return
        if self.started:
            self.bar.update(1)
        self.started = True
        self.bar.set_description(description)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def check_node_indices(row, col, n, path):
    """Edge indices within 0 .. n - 1, or one line naming the first edge outside and how to mend it."""
    from ..validation import node_index_error

    if len(row) and (min(int(row.min()), int(col.min())) < 0 or max(int(row.max()), int(col.max())) >= n):
        raise InputError(f"{path}: {node_index_error(row, col, n)}")


def claim_output(out: PathLike, option: str, force: bool) -> outputs.Claim:
    """Take the output file `out` for this run: refused if it holds something, unless --force
    (see `outputs.claim`); the claim is what the file is written through."""
    return outputs.claim(out, "file", force, option)
