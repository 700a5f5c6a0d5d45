"""The models as the tests call them, from the one table that declares them.

The models, their parameters and each parameter's kind come from
`linkgen_tools.catalog.REGISTRY`. A test that draws calls of every model
keeps one drawer per kind (numbers by their meaning, node arrays, tables
cell by cell), so a new model needs no new branch in the tests' generators:
its row in the registry, its law in oracle.py where a test compares with
the oracle, and a row in the case tables that hold values for each model.
"""

import functools

from linkgen_tools import catalog

MODELS = catalog.MODELS


def kinds(model):
    """The kinds of the model's parameters after n, in the sampler's order."""
    return [kind for _, kind in catalog.REGISTRY[model].parameters]


def oracle_of(oracle, model):
    """The oracle of `model`, called as linkgen's function of it is: its rule from oracle.RULES."""
    return functools.partial(oracle.sample, model)


def table(kind, draw, rows, columns):
    """A table of `kind` with rows() rows (and columns() cells in each, for a table by type pair).

    A cell of one entry is a number, a cell of several a tuple; each entry is
    drawn by draw[its kind]().
    """

    def cell():
        values = tuple(draw[entry]() for entry in kind.entry_kinds)
        return values[0] if len(values) == 1 else values

    if kind.by_type_pair:
        return [[cell() for _ in range(columns())] for _ in range(rows())]
    return [cell() for _ in range(rows())]


def arguments(model, draw, rows, columns):
    """The parameters after n of one call: draw[kind]() for numbers and node arrays, tables by `table`."""
    return tuple(table(kind, draw, rows, columns) if kind.is_table else draw[kind]() for kind in kinds(model))
