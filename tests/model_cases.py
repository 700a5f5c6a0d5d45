"""The models as the tests call them, from the one table that declares them.

The models, their parameters and each parameter's kind come from
`linkgen_tools.catalog.REGISTRY`. A test that draws calls of every model
keeps one drawer per kind (numbers by their meaning, node arrays, tables
cell by cell), so a new model needs no new branch in the tests' generators:
its row in the registry and its law in oracle.py where a test compares
with the oracle. A test that needs one plain call of every model takes its
parameters from `example_parameters`, which reads the registry too.
"""

import functools
import json

import numpy as np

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


def example_parameters(model, types):
    """The parameters after n that are not node arrays, by name, for a call over nodes of `types` types.

    Numbers are the registry's example for the model where it gives one;
    every other number and every table entry is drawn by its kind from a
    fixed seed, in ranges where graphs of a few thousand nodes a few hundred
    apart have edges of every kind of pair and none saturates.
    """
    rng = np.random.default_rng(sum(map(ord, model)))
    draw = {
        catalog.PROBABILITY: lambda: float(rng.uniform(0.005, 0.04)),
        catalog.AMPLITUDE: lambda: float(rng.uniform(0.2, 0.5)),
        catalog.DECAY_RATE: lambda: float(rng.uniform(0.004, 0.012)),
    }
    example = catalog.REGISTRY[model].example
    params = {}
    for name, kind in catalog.REGISTRY[model].parameters:
        if kind.is_table:
            params[name] = np.asarray(table(kind, draw, lambda: types, lambda: types), dtype=np.float64)
        elif not kind.is_node_array:
            params[name] = example[name] if name in example else draw[kind]()
    return params


def cli_options(params, folder):
    """The options of `linkgen sample` that give `params`: --param for numbers, a JSON file for each table."""
    options = []
    for name, value in params.items():
        if np.ndim(value) == 0:
            options += ["--param", f"{name}={value!r}"]
        else:
            path = folder / f"{name}.json"
            path.write_text(json.dumps(np.asarray(value).tolist()))
            options += [f"--{name}", path]
    return options
