"""The models of linkgen, declared once: their parameters, what each parameter is, and their law.

Everything that handles models by name reads this table: the wrappers of
`linkgen_tools` (their signatures, docstrings and argument checks), the
command line (its help, its parameter parsing and the fit it calls), the
file readers (table shapes and columns), the Parquet shards, the Dask
driver, the reports' model curves and the tests' argument generators.

A model is one `Model` row in `REGISTRY`: its name, its docstring, its
parameters after `n` in the sampler's order, each with a `Kind` that says
how it is checked and converted, its connection probability, for a
distance model without a table the `Rule`s its pairs follow, and the
`Option`s of linkgen_tools' sampler that linkgen's does not have (DD3's
depth tolerance). A `Kind`
is to a parameter what numpy's `CONS_NON_NEGATIVE` is to a distribution's:
a declared constraint that every layer reads. The fits and their figures
read what they estimate from the same rows: the parameters' kinds (a
probability, or an amplitude and a decay rate), the table's layout (by
source type, or by type pair) or the rules.
"""

from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _inputs


@dataclass(frozen=True)
class Kind:
    """What a parameter is: how it is checked and converted, and where it comes from in files.

    `convert(name, value)` checks and converts a value as the wrappers do.
    Node arrays name the node file `columns` they are read from and the
    `dtype` they are handed over in. Tables have a `shape` (T for the
    number of types), the `entry` names of one cell, a line of the CLI help
    (`usage`) and the wide CSV form (`csv`).
    """

    name: str
    convert: Callable[[str, Any], Any]
    columns: tuple[str, ...] = ()
    dtype: Any = None
    shape: tuple[str | int, ...] = ()
    entry: tuple[str, ...] = ()
    entry_kinds: tuple["Kind", ...] = ()
    usage: str = ""
    csv: str = ""

    @property
    def is_node_array(self) -> bool:
        return bool(self.columns)

    @property
    def is_table(self) -> bool:
        return bool(self.shape)

    @property
    def by_type_pair(self) -> bool:
        """A table indexed by the source node's type, then the target node's."""
        return self.shape[:2] == ("T", "T")

    @property
    def long_columns(self) -> tuple[str, ...]:
        """The columns of the table's long CSV form, one line per entry."""
        return ("source", "target", *self.entry) if self.by_type_pair else ("source", *self.entry)


# Numbers, by what they mean; all are read as real numbers of any value.
PROBABILITY = Kind("probability", _inputs.double)
AMPLITUDE = Kind("amplitude", _inputs.double)
DECAY_RATE = Kind("decay rate", _inputs.double)
NUMBERS = (PROBABILITY, AMPLITUDE, DECAY_RATE)

# Node arrays.
POSITIONS = Kind("positions", _inputs.positions, columns=("x", "y", "z"), dtype=np.float64)
DEPTHS = Kind("depths", _inputs.depths, columns=("depth",), dtype=np.float64)
TYPES = Kind("types", _inputs.types, columns=("mtype",), dtype=np.uint8)

# Tables: per ordered type pair a probability; per source type an (a, b)
# pair; per ordered type pair an (a, b) pair.
TYPE_PAIR_TABLE = Kind(
    "type pair table",
    _inputs.type_pair_table,
    shape=("T", "T"),
    entry=("p",),
    entry_kinds=(PROBABILITY,),
    usage="--pathways TABLE",
    csv="T rows of T probabilities",
)
ROW_TYPE_TABLE = Kind(
    "row type table",
    _inputs.row_type_table,
    shape=("T", 2),
    entry=("a", "b"),
    entry_kinds=(AMPLITUDE, DECAY_RATE),
    usage="--pathways TABLE (T rows a,b)",
    csv='T rows "a,b"',
)
TYPE_PAIR_BLOCK_TABLE = Kind(
    "type pair block table",
    _inputs.type_pair_block_table,
    shape=("T", "T", 2),
    entry=("a", "b"),
    entry_kinds=(AMPLITUDE, DECAY_RATE),
    usage="--pathways TABLE (T x T a,b)",
    csv="T rows of 2T numbers, a and b per target type",
)


# ---------------------------------------------------------------- laws

# A model's connection probability: (params, nodes, source, target) -> q.
Law = Callable[[Mapping[str, Any], Mapping[str, Any], np.ndarray, np.ndarray], np.ndarray]


def _distances(nodes: Mapping[str, Any], source: np.ndarray, target: np.ndarray) -> np.ndarray:
    xyz = nodes["xyz"]
    return np.sqrt(((xyz[source] - xyz[target]) ** 2).sum(axis=1))


def _uniform(params: Mapping[str, Any], nodes: Mapping[str, Any], source: np.ndarray, target: np.ndarray) -> np.ndarray:
    return np.full(source.shape, float(params["p"]))


def _by_type_pair(
    params: Mapping[str, Any], nodes: Mapping[str, Any], source: np.ndarray, target: np.ndarray
) -> np.ndarray:
    table = np.asarray(params["pathways"], dtype=np.float64)
    mtypes = nodes["mtypes"]
    return table[mtypes[source], mtypes[target]]


def _distance_decay(
    params: Mapping[str, Any], nodes: Mapping[str, Any], source: np.ndarray, target: np.ndarray
) -> np.ndarray:
    return float(params["a"]) * np.exp(-float(params["b"]) * _distances(nodes, source, target))


def _depth_decay(
    params: Mapping[str, Any], nodes: Mapping[str, Any], source: np.ndarray, target: np.ndarray
) -> np.ndarray:
    distance = _distances(nodes, source, target)
    a1, b1, a2, b2 = (float(params[k]) for k in ("a1", "b1", "a2", "b2"))
    depths = nodes["depths"]
    up, down = depths[source], depths[target]
    return np.where(
        up < down,
        a1 * np.exp(-b1 * distance),
        np.where(
            up > down,
            a2 * np.exp(-b2 * distance),
            0.5 * a1 * a2 * np.exp(-(b1 + b2) * distance),
        ),
    )


def _typed_decay(
    params: Mapping[str, Any], nodes: Mapping[str, Any], source: np.ndarray, target: np.ndarray
) -> np.ndarray:
    """Distance decay with (a, b) from a table by the source type, or by the type pair."""
    distance = _distances(nodes, source, target)
    table = np.asarray(params["pathways"], dtype=np.float64)
    mtypes = nodes["mtypes"]
    entry = table[mtypes[source]] if table.ndim == 2 else table[mtypes[source], mtypes[target]]
    return entry[..., 0] * np.exp(-entry[..., 1] * distance)


# ---------------------------------------------------------------- the models


@dataclass(frozen=True)
class Rule:
    """One exponential rule of a distance model, as its fit estimates it and names it.

    The pairs under the rule connect with probability
    factor · Π amplitude · exp(−Σ decay · d), the product and the sum over the
    parameters named. `key` names the rule among a fit's entries (None: all
    pairs), `label` is how the fit prints it, `pairs` how the fit's notes name
    its pairs.
    """

    key: str | None
    label: str
    amplitude: tuple[str, ...]
    decay: tuple[str, ...]
    factor: float = 1.0
    pairs: str | None = None

    def values(self, names: Sequence[str], estimate: Sequence[float]) -> tuple[float, float]:
        """(amplitude, decay) of the rule for the estimates of the parameters `names`."""
        amplitude = self.factor
        for name in self.amplitude:
            amplitude *= estimate[names.index(name)]
        return amplitude, sum(estimate[names.index(name)] for name in self.decay)


@dataclass(frozen=True)
class Option:
    """A keyword of `linkgen_tools`' sampler of one model that linkgen's sampler does not have: how the
    node data are read before they are sampled, shared by the sampler, the fit and its check.

    `convert(name, value)` checks a value; `apply(value, nodes, n)` gives the
    node arrays the sampler draws from; at `default` they are the arrays as
    given, so the graph is linkgen's.
    """

    name: str
    default: Any
    doc: str
    convert: Callable[[str, Any], Any]
    apply: Callable[[Any, Mapping[str, Any], int], dict]


def _tie_depths(tolerance: Any, nodes: Mapping[str, Any], n: int) -> dict:
    # The warning goes to the caller of the sampler, seven frames up from where it is raised.
    return dict(nodes, depths=_inputs.tied_depths(nodes["depths"], tolerance, n))


DEPTH_TOLERANCE = Option(
    "depth_tolerance",
    0.0,
    "depths that differ by at most this count as equal (their pairs take the rule for equal depths); "
    "depths within it of one another chain into one group, which a warning reports where the group "
    "grows wider than the tolerance (0: exactly equal depths, as linkgen)",
    _inputs.tolerance,
    _tie_depths,
)


@dataclass(frozen=True)
class Model:
    """One model: its name, docstring, parameters after `n` and connection probability.

    `probability(params, nodes, source, target)` is the model's law for the
    pairs (source[k], target[k]), unclipped; `example` holds number
    parameters that suit the demo's column; `rules`, for a distance model
    without a table, the rules among which its pairs split; `fit`, the
    family of `linkgen_tools.fit` that fits it (`fit.FAMILIES`: "uniform",
    "type_pairs", "decay", "depth_decay", "typed_decay"), under the model's
    name in lower case.
    """

    name: str
    doc: str
    parameters: tuple[tuple[str, Kind], ...]
    probability: Law
    example: Mapping[str, float] = field(default_factory=dict)
    rules: tuple[Rule, ...] = ()
    options: tuple[Option, ...] = ()
    fit: str = ""

    @property
    def names(self) -> tuple[str, ...]:
        return tuple(name for name, _ in self.parameters)

    @property
    def scalar_names(self) -> tuple[str, ...]:
        return tuple(name for name, kind in self.parameters if kind in NUMBERS)

    @property
    def node_arrays(self) -> tuple[str, ...]:
        return tuple(name for name, kind in self.parameters if kind.is_node_array)

    @property
    def option_names(self) -> tuple[str, ...]:
        return tuple(option.name for option in self.options)

    def sampled_nodes(self, params: Mapping[str, Any], nodes: Mapping[str, Any], n: int) -> Mapping[str, Any]:
        """The node arrays the sampler draws from under the options in `params` (the arrays as given where
        every option is at its default)."""
        for option in self.options:
            value = params.get(option.name, option.default)
            if value != option.default:
                nodes = option.apply(value, nodes, n)
        return nodes

    @property
    def table(self) -> Kind | None:
        """The kind of the model's table ("pathways"), None for a model without one."""
        return next((kind for _, kind in self.parameters if kind.is_table), None)

    @property
    def fitted_names(self) -> tuple[str, ...]:
        """The parameters a fit estimates: the names of one table entry, or the model's numbers."""
        return self.table.entry if self.table is not None else self.scalar_names

    @property
    def fitted_kinds(self) -> tuple[Kind, ...]:
        """The kinds of `fitted_names`."""
        if self.table is not None:
            return self.table.entry_kinds
        return tuple(kind for _, kind in self.parameters if kind in NUMBERS)

    @property
    def by_distance(self) -> bool:
        """Whether the law decays with distance (a fit then works on distance histograms)."""
        return DECAY_RATE in self.fitted_kinds


# The rows, each also under its name in capitals, so that code written for
# one model (the demo's measured graph, DD3's depth tolerance) names its row
# rather than a string.
ER = Model(
    "ER",
    "Every ordered pair of distinct nodes connects with probability p.",
    (("p", PROBABILITY),),
    _uniform,
    {"p": 0.02},
    fit="uniform",
)
SBM = Model(
    "SBM",
    "The pair (r, c) connects with probability pathways[mtypes[r]][mtypes[c]].",
    (("pathways", TYPE_PAIR_TABLE), ("mtypes", TYPES)),
    _by_type_pair,
    fit="type_pairs",
)
DD2 = Model(
    "DD2",
    "The pair (r, c) connects with probability a * exp(-b * d), d the distance of xyz[r] and xyz[c].",
    (("a", AMPLITUDE), ("b", DECAY_RATE), ("xyz", POSITIONS)),
    _distance_decay,
    {"a": 0.3, "b": 0.008},
    rules=(Rule(None, "all pairs", ("a",), ("b",)),),
    fit="decay",
)
DD3 = Model(
    "DD3",
    "Distance decay with (a1, b1) from the shallower node, (a2, b2) from the deeper one.",
    (
        ("a1", AMPLITUDE),
        ("b1", DECAY_RATE),
        ("a2", AMPLITUDE),
        ("b2", DECAY_RATE),
        ("xyz", POSITIONS),
        ("depths", DEPTHS),
    ),
    _depth_decay,
    {"a1": 0.3, "b1": 0.007, "a2": 0.2, "b2": 0.01},
    rules=(
        Rule("smaller", "shallower source (a1, b1)", ("a1",), ("b1",), pairs="pairs of shallower source"),
        Rule("larger", "deeper source (a2, b2)", ("a2",), ("b2",), pairs="pairs of deeper source"),
        Rule("equal", "equal depth (a1·a2/2, b1 + b2)", ("a1", "a2"), ("b1", "b2"), 0.5, "pairs of equal depth"),
    ),
    options=(DEPTH_TOLERANCE,),
    fit="depth_decay",
)
DD2_BLOCK_PRE = Model(
    "DD2_block_pre",
    "Distance decay with (a, b) = pathways[mtypes[r]], chosen by the source node's type.",
    (("pathways", ROW_TYPE_TABLE), ("mtypes", TYPES), ("xyz", POSITIONS)),
    _typed_decay,
    fit="typed_decay",
)
DD2_BLOCK = Model(
    "DD2_block",
    "Distance decay with (a, b) = pathways[mtypes[r]][mtypes[c]], chosen by both nodes' types.",
    (("pathways", TYPE_PAIR_BLOCK_TABLE), ("mtypes", TYPES), ("xyz", POSITIONS)),
    _typed_decay,
    fit="typed_decay",
)

REGISTRY: dict[str, Model] = {model.name: model for model in (ER, SBM, DD2, DD3, DD2_BLOCK_PRE, DD2_BLOCK)}

MODELS = tuple(REGISTRY)

# Node arrays by the name the samplers use, with the columns each is read
# from by default and the dtype it is handed over in.
NODE_ARRAYS = {
    name: (kind.columns, kind.dtype) for name, kind in (("xyz", POSITIONS), ("depths", DEPTHS), ("mtypes", TYPES))
}

# For each model, the sampler's parameters after `n`, in the sampler's order.
MODEL_PARAMETERS = {name: model.names for name, model in REGISTRY.items()}

# The shape of each model's table, T being the number of types.
TABLE_SHAPES = {name: model.table.shape for name, model in REGISTRY.items() if model.table is not None}

TABLE_MODELS = tuple(TABLE_SHAPES)


def model_name(name: object) -> str:
    """The canonical model name for `name` (case-insensitive), or ValueError."""
    for model in MODELS:
        if model.lower() == str(name).lower():
            return model
    raise ValueError(f"unknown model {name!r}; choose one of {', '.join(MODELS)}")


def listing(names: Sequence[str], last: str = "and") -> str:
    """ "A, B and C" (or "A, B or C")."""
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} {last} {names[-1]}"


def scalar_names(model: str) -> tuple[str, ...]:
    return REGISTRY[model].scalar_names


def node_arrays(model: str) -> tuple[str, ...]:
    return REGISTRY[model].node_arrays


def has_table(model: str) -> bool:
    return REGISTRY[model].table is not None


def table_kind(model: str) -> Kind:
    """The kind of the model's table; KeyError for a model without one."""
    kind = REGISTRY[model].table
    if kind is None:
        raise KeyError(model)
    return kind


def sampler_arguments(model: str, n: int, params: Mapping[str, Any], nodes: Mapping[str, Any]) -> list[Any]:
    """The positional arguments of the model's sampler, `shares` and seeds excluded.

    `params` maps scalar names (and "pathways") to values, `nodes` maps node
    array names ("xyz", "depths", "mtypes") to arrays.
    """
    args = [int(n)]
    for name in MODEL_PARAMETERS[model]:
        args.append(nodes[name] if name in NODE_ARRAYS else params[name])
    return args


def check_table(model: str, table: Any, mtypes: Any) -> np.ndarray:
    """The table as a float array of the model's shape, checked against the types in use."""
    shape = TABLE_SHAPES[model]
    try:
        array = np.asarray(table, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"pathways for {model} must be a numeric table: {error}") from None
    wanted = " x ".join(str(s) for s in shape)
    if array.ndim != len(shape) or any(isinstance(s, int) and array.shape[i] != s for i, s in enumerate(shape)):
        raise ValueError(f"pathways for {model} must have shape {wanted}, got {array.shape}")
    types = array.shape[0]
    if shape[:2] == ("T", "T") and array.shape[1] != types:
        raise ValueError(f"pathways for {model} must be square in its types, got {array.shape}")
    if mtypes is not None and len(mtypes):
        largest = int(np.max(mtypes))
        if largest >= types:
            raise ValueError(f"pathways has entries for {types} types, but type {largest} occurs in mtypes")
    return array


def pair_probability(
    model: str, params: Mapping[str, Any], nodes: Mapping[str, Any], source: Any, target: Any
) -> np.ndarray:
    """The model's connection probability for the pairs (source[k], target[k]).

    Used to draw model curves next to measured frequencies, so it clips to
    [0, 1] and does not try to reproduce the sampler's last bits.
    """
    nodes = REGISTRY[model].sampled_nodes(params, nodes, len(next(iter(nodes.values()))) if nodes else 0)
    q = REGISTRY[model].probability(params, nodes, np.asarray(source), np.asarray(target))
    return np.clip(np.nan_to_num(q, nan=0.0), 0.0, 1.0)
