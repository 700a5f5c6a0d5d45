"""A measured graph against an ensemble of random controls drawn from a null: a model, or the graph rewired.

    from linkgen_tools import fit
    from linkgen_tools.controls import controls
    from linkgen_tools.rewiring import rewire_null
    result = controls(fit.dd2(measured, xyz), measured, 100, seed1=7, nodes={"mtypes": types})
    print(result)                # one row per statistic: measured, mean, sd, z, effect, p, adjusted p
    result.plot("controls.png")
    result.write("controls.md")  # or .csv, .tex, .json
    rewired = controls(rewire_null(measured, keep="distance", xyz=xyz), measured, 100, seed1=7)

What the controls are drawn from is a null, and every null has

- `n`, the node count, and `nodes`, its node data for the statistics
  ("xyz", "mtypes" as type codes, "depths"), with `type_names` naming the
  codes (None where the codes are the types);
- `label`, the name of its column in `compare` (None: its model's), `title` and
  `settings`, what the printout and the figure say it is and how it draws;
- `seed_path`: control k is `draw(*derive_seeds(seed1, seed2, *seed_path, k),
  workers)`, the same graph for any `workers`;
- `describe()`: what it is as plain JSON data, {"kind": ..., ...}, the
  record's "null";
- optionally `graph`, the fingerprint of the graph it is made from, which
  the measured graph must then have.

A model is the null `ModelNull` (a FitResult or a model name with its
parameters, which `controls` takes as they are): control k is the model's
graph for the seeds `result.seeds[k]`, the shares `result.shares` and the
sampler `result.method`, with the seed path ("controls", model). The
measured graph rewired, `rewiring.rewire_null(measured, keep=...)`, is
another, with the seed path ("controls", "rewire", *keep): each control is
a chain of swaps of its own from its seeds. The seeds are
`derive_seeds(seed1, seed2, *seed_path, k)` (linkgen_tools.seeding) of the
two seeds given or drawn (`result.seed1`, `result.seed2`), so that the
controls of one null are drawn from unrelated streams, and those of another
from others again; `result.draw(k)` draws control k again. The controls are
drawn and measured a few at a time on worker threads and dropped once
measured, so memory holds only a few graphs whatever the count.

The statistics follow the node data given, not the null: positions give
the connection probability per distance bin, types the density per type
pair, whether or not the null reads them, so that the controls of every
null of one graph fill one table (`compare`). What each row may say (the
two-sided Monte Carlo p with its floor, z where it is defined, an effect
size that stays finite on rare counts, the adjustment across the table) is
set out in `linkgen_tools.evidence`; the degree distributions are rows of
their own kind, `Controls.distributions`, whose measured value is a
Kolmogorov-Smirnov distance.
"""

import math
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from pathlib import Path

import numpy as np

from linkgen_tools import catalog, evidence, stats
from linkgen_tools.adjust import ADJUSTMENTS, p_text
from linkgen_tools.call import ModelCall
from linkgen_tools.extras import require
from linkgen_tools.seeding import derive_seeds
from linkgen_tools.validation import INT32_MAX, check_integer, check_method, check_seed, check_workers

__all__ = [
    "controls",
    "ModelNull",
    "measure",
    "compare",
    "compare_graphs",
    "Controls",
    "STATISTICS",
    "DEFAULT_STATISTICS",
    "DEFAULT_SHARES",
    "default_shares",
    "DEFAULT_ADJUST",
    "DEFAULT_ALPHA",
    "OUTPUT_SUFFIXES",
    "STATISTICS_NODES",
]

# Groups of statistics that can be asked for; each gives one or more rows.
STATISTICS = (
    "edges",
    "density",
    "reciprocal_pairs",
    "reciprocity",
    "degrees",
    "triad_census",
    "motifs",
    "clustering",
    "simplex_counts",
    "distance_profile",
    "block_density",
)
# The triad census holds the motifs, and density and reciprocity follow from
# the edges and reciprocal pairs on a fixed node set.
DEFAULT_STATISTICS = (
    "edges",
    "reciprocal_pairs",
    "degrees",
    "triad_census",
    "clustering",
    "distance_profile",
    "block_density",
)
# The most shares a control is drawn with by default, and the ordered pairs
# of work per share below that (default_shares).
DEFAULT_SHARES = 64
# The node data the statistics read: positions for the distance profile, types for the block densities.
STATISTICS_NODES = ("xyz", "mtypes")
# The adjustment across the table that decides which rows are marked, and its level.
DEFAULT_ADJUST = "bh"
DEFAULT_ALPHA = 0.05
ADJUSTMENT_NAMES = {"holm": "Holm", "bh": "Benjamini-Hochberg"}
# The files a result is written as: the record, and tables to read or paste.
OUTPUT_SUFFIXES = (".json", ".csv", ".md", ".tex")

_PAIRS_PER_SHARE = 1 << 22


def default_shares(n):
    """The share count controls of a graph of n nodes are drawn with unless told: one per 2^22 ordered
    pairs, from 1 to DEFAULT_SHARES (one share up to 2,896 nodes, 64 from 16,385 on). Small graphs gain
    nothing from more; the count is recorded with the controls (`Controls.shares`) and is part of what
    draws each of them again."""
    return max(1, min(DEFAULT_SHARES, n * (n - 1) // _PAIRS_PER_SHARE))


_DISTRIBUTIONS = ("out_degree", "in_degree")
_KS = ".ks_distance"
# Memory the graphs being measured at one time may take, and a generous
# estimate of the bytes per edge of one graph with its statistics' arrays.
_MEMORY_BUDGET = 2 << 30
_BYTES_PER_EDGE = 64


class ModelNull:
    """Controls drawn from a model: a fit, or a model name with its parameters, sampled with `method`
    ("scan" or "skip") in `shares` shares; control k is the sampler's graph for its seeds.

    model, params, nodes, n, types: as `controls` takes them. It has what
    every null has (see the module's text); `name` is the model's, `params`
    its parameters by name, `variant` the p1 variant a fit carries.
    """

    def __init__(self, model, params=None, nodes=None, n=None, types=None, method="scan", shares=None):
        self.label = None
        self.method = check_method(method)
        if shares is not None and (isinstance(shares, bool) or not isinstance(shares, (int, np.integer)) or shares < 1):
            raise ValueError(f"shares must be a positive integer, got {shares!r}")
        # None: default_shares(n), once the measured graph has told n.
        self.shares = None if shares is None else int(shares)
        # The p1 variant a fit carries (see linkgen_tools.fit.p1), drawn with the model.
        self.variant = getattr(model, "variant", None)
        carried = type_names = None
        if isinstance(model, str):
            self.name = catalog.model_name(model)
            self.params = self._named_params(params)
        else:
            if not (hasattr(model, "model") and hasattr(model, "params")):
                raise TypeError("model must be a FitResult or a model name, got " + type(model).__name__)
            if params is not None:
                raise ValueError("params= goes with a model name; a fit carries its own parameters")
            self.name = catalog.model_name(model.model)
            self.params = {**self._named_params(model.params), **dict(getattr(model, "options", None) or {})}
            carried = getattr(model, "nodes", None)
            type_names = getattr(model, "type_names", None)
            self.label = getattr(model, "label", None)
            fitted_n = (carried or {}).get("n") or getattr(model, "n", None) or getattr(model, "n_nodes", None)
            if n is None:
                n = fitted_n
            elif fitted_n is not None and int(n) != int(fitted_n):
                raise ValueError(f"n = {n} differs from the {fitted_n} nodes the model was fitted on")
        self.nodes, self.type_names = _node_data(
            carried, nodes, type_names, types, "this fit carries the node data it was fitted on"
        )
        missing = [name for name in catalog.node_arrays(self.name) if name not in self.nodes]
        if missing:
            raise ValueError(f"{self.name} needs the node data {missing}: pass nodes={{...}}")
        self.n = None if n is None else stats.node_count(n)

    def _named_params(self, params):
        names = [p for p in catalog.MODEL_PARAMETERS[self.name] if p not in catalog.NODE_ARRAYS]
        options = catalog.REGISTRY[self.name].option_names
        if params is None:
            raise ValueError(f"{self.name} needs its parameters: params=({', '.join(names)})")
        if isinstance(params, dict):
            missing = [name for name in names if name not in params]
            extra = [name for name in params if name not in names and name not in options]
            if missing or extra:
                raise ValueError(f"{self.name} takes the parameters {names}, got {sorted(params)}")
            return {name: params[name] for name in [*names, *options] if name in params}
        params = tuple(params)
        if len(params) != len(names):
            raise ValueError(f"{self.name} takes the parameters {names}, got {len(params)} values")
        return dict(zip(names, params))

    @property
    def seed_path(self):
        # A variant's controls draw from streams of their own, apart from the base model's.
        return ("controls", self.name) + (("p1", *self._variant_fits()) if self.variant else ())

    @property
    def title(self):
        name = self.name + (f" + {' + '.join(self._variant_fits())}" if self.variant else "")
        return name + (f" '{self.label}'" if self.label and self.label != self.name else "")

    def _variant_fits(self):
        """What the p1 variant adds: "degrees" with propensities, "reciprocity" with one."""
        keys = (("degrees", "in_propensity"), ("reciprocity", "reciprocity"))
        return tuple(name for name, key in keys if self.variant.get(key) is not None)

    @property
    def settings(self):
        return f"shares {self.shares}, method {self.method}"

    def draw(self, seed1, seed2, workers=None):
        """The model's graph for the seeds, as `Edges`."""
        call = ModelCall(self.name, self.n, self.params, self.nodes, self.method, variant=self.variant)
        return call.sample(self.shares, seed1, seed2, workers=check_workers(workers))

    def describe(self):
        """{"kind": "model", "model", "label", "params", "method", "shares"} as plain JSON data, with
        "variant" (`io.provenance.variant_record`) for the p1 variant of a model."""
        description = {
            "kind": "model",
            "model": self.name,
            "label": self.label,
            "params": _plain_params(self.params),
            "method": self.method,
            "shares": self.shares,
        }
        if self.variant is not None:
            from linkgen_tools.io.provenance import variant_record

            description["variant"] = variant_record(self.variant, self.n)
        return description


def _plain_params(params):
    return {name: np.asarray(value).tolist() if np.ndim(value) else float(value) for name, value in params.items()}


def _is_null(value):
    return callable(getattr(value, "draw", None)) and callable(getattr(value, "describe", None))


def _node_data(carried, given, type_names, types, whose):
    """(node data, type names) of a null that carries node data (a fit's, or a rewired graph's) or
    none, with what `nodes=` gives: data it does not carry (types for a distance fit) serves the
    statistics, data it carries must be given as it is. Types given by name become codes, in sorted
    order or that of `types`."""
    if carried is not None and given is not None:
        _check_same_nodes(carried, given, type_names, whose)
        merged = dict(carried, **{name: value for name, value in given.items() if name not in carried})
    else:
        merged = dict(carried if carried is not None else (given or {}))
    merged.pop("n", None)
    unknown = set(merged) - set(catalog.NODE_ARRAYS)
    if unknown:
        raise ValueError(f"unknown node data {sorted(unknown)}; node data is among {list(catalog.NODE_ARRAYS)}")
    if "mtypes" in merged:
        labels = np.asarray(merged["mtypes"])
        if labels.dtype.kind not in "iu" or types is not None:
            blocks = stats.TypeBlocks(labels, len(labels), types)
            merged["mtypes"], type_names = blocks.codes.astype(np.uint8), blocks.types
        else:
            merged["mtypes"] = labels
    return merged, type_names


def _check_same_nodes(carried, given, type_names, whose):
    """Node data given with a null that carries its own must be that data."""
    for name, value in given.items():
        if name == "n" or name not in carried:
            continue
        fitted = carried[name]
        value = np.asarray(value)
        if name == "mtypes" and value.dtype.kind not in "iub" and type_names is not None:
            fitted = np.asarray([str(t) for t in type_names], dtype=object)[np.asarray(fitted)]
            value = value.astype(str).astype(object)
        if np.shape(fitted) != value.shape or not np.array_equal(fitted, value):
            raise ValueError(f"{whose}, and nodes[{name!r}] differs from it; leave nodes= out")


class _Measure:
    """Turns one graph into the flat statistic values of the rows asked for, each with its effect scale
    (`scales`: the pairs behind a count or rate, or `evidence.RATIO` / `evidence.NO_EFFECT`)."""

    def __init__(self, wanted, n, xyz, mtypes, type_names, bins, workers, simplex_dim=stats.DEFAULT_SIMPLEX_DIM):
        self.wanted = wanted
        self.simplex_dim = simplex_dim
        self.pair_distances = None
        self.type_blocks = None
        self.distance_bins = {}
        self.scales = {
            "edges": 1,
            "density": n * (n - 1),
            "reciprocal_pairs": 1,
            "reciprocity": evidence.RATIO,
            "clustering": evidence.RATIO,
        }
        for name in _DISTRIBUTIONS:
            self.scales.update(
                {f"{name}.sd": evidence.RATIO, f"{name}.skewness": evidence.NO_EFFECT, f"{name}.max": evidence.RATIO}
            )
        self.scales.update({f"triad_census.{k}": 1 for k in stats.TRIAD_NAMES})
        self.scales.update({f"motifs.{k}": 1 for k in stats.MOTIF_NAMES})
        self.scales.update({_simplex_name(k): 1 for k in range(2, simplex_dim + 1)})
        if "distance_profile" in wanted:
            self.pair_distances = stats.PairDistances(xyz, n, bins, workers)
            # One row per bin that holds pairs, named by its bounds (by its
            # number too where bounds too close to tell apart would repeat a name).
            edges = self.pair_distances.edges
            filled = np.flatnonzero(self.pair_distances.pairs > 0)
            names = [f"distance_profile[{edges[k]:.6g}, {edges[k + 1]:.6g})" for k in filled]
            if len(set(names)) < len(names):
                names = [f"distance_profile[{k}: {edges[k]:.6g}, {edges[k + 1]:.6g})" for k in filled]
            self.distance_bins = {
                name: (int(k), float(edges[k]), float(edges[k + 1])) for name, k in zip(names, filled)
            }
            self.scales.update(
                {name: int(self.pair_distances.pairs[k]) for name, (k, _, _) in self.distance_bins.items()}
            )
        if "block_density" in wanted:
            labels = mtypes if type_names is None else np.asarray(type_names, dtype=object)[np.asarray(mtypes)]
            self.type_blocks = stats.TypeBlocks(labels, n, None if type_names is None else list(type_names))
            types = self.type_blocks.types
            for s, t in zip(*np.nonzero(self.type_blocks.pairs > 0)):
                self.scales[_block_name(types[s], types[t])] = int(self.type_blocks.pairs[s, t])

    @property
    def bin_edges(self):
        """The distance bins' edges, or None without distance rows."""
        return None if self.pair_distances is None else self.pair_distances.edges

    def __call__(self, graph, n, workers):
        # The triangles give the triad census, the motifs, clustering and the simplices up to dimension 2.
        triangles = bool(self.wanted & {"triad_census", "motifs", "clustering"}) or (
            "simplex_counts" in self.wanted and self.simplex_dim <= 2
        )
        counts = stats.Counts(graph, n, workers, triangles)
        values = {}
        histograms = {}
        m = counts.edges
        if "edges" in self.wanted:
            values["edges"] = float(m)
        if "density" in self.wanted:
            values["density"] = m / (counts.n * (counts.n - 1)) if counts.n > 1 else math.nan
        reciprocal = counts.reciprocal_pairs()
        if "reciprocal_pairs" in self.wanted:
            values["reciprocal_pairs"] = float(reciprocal)
        if "reciprocity" in self.wanted:
            values["reciprocity"] = 2 * reciprocal / m if m else math.nan
        if "degrees" in self.wanted:
            for name, sequence in (("out_degree", counts.out_degree), ("in_degree", counts.in_degree)):
                moments = stats.degree_moments(sequence)
                for key in ("sd", "skewness", "max"):
                    values[f"{name}.{key}"] = float(moments[key])
                histograms[name] = moments["histogram"]
        if "triad_census" in self.wanted or "motifs" in self.wanted:
            census = counts.triad_census()
            if "triad_census" in self.wanted:
                values.update((f"triad_census.{k}", float(v)) for k, v in census.items())
            if "motifs" in self.wanted:
                values.update((f"motifs.{k}", float(census[k])) for k in stats.MOTIF_NAMES)
        if "clustering" in self.wanted:
            values["clustering"] = counts.clustering()
        if "simplex_counts" in self.wanted:
            # Dimensions 0 and 1 are the nodes and the edges.
            simplices = counts.simplex_counts(self.simplex_dim)
            values.update((_simplex_name(k), float(simplices[k])) for k in range(2, self.simplex_dim + 1))
        if self.pair_distances is not None:
            profile = self.pair_distances.profile(counts.row, counts.col)
            for name, (k, _, _) in self.distance_bins.items():
                values[name] = float(profile.probability[k])
        if self.type_blocks is not None:
            blocks = self.type_blocks.density(counts.row, counts.col)
            for s, t in zip(*np.nonzero(blocks.pairs > 0)):
                values[_block_name(blocks.types[s], blocks.types[t])] = float(blocks.density[s, t])
        return values, histograms


def _simplex_name(dimension):
    return f"simplex_counts.{dimension}"


def _block_name(source, target):
    return f"block_density[{source} -> {target}]"


class Controls:
    """A measured graph compared with `count` controls drawn from a null (a model, or the graph rewired).

    `table`: one dict per statistic with one value per graph, with
    "statistic", "measured", "mean", "sd", "z", "effect", "p", "p_holm",
    "p_bh", "significant", "note" and "kind" ("value");
    `distributions`: the rows of the degree distributions
    ("out_degree.ks_distance", "in_degree.ks_distance"), the same columns
    with "kind" "distribution" and "ks_p" (see `linkgen_tools.evidence`).
    `adjust` and `alpha` name the adjustment behind "significant" and its
    level; `p_floor` is the smallest p a value row can have, `reachable`
    whether an adjusted p can reach `alpha` at all with this count,
    `controls_needed` the count from which it can, and `controls_for_one`
    the count from which one row far out alone can reach it. `to_pandas()` gives the
    rows as a DataFrame, `write(path)` as .json, .csv, .md or .tex.

    `measured` and `values` map each statistic to the measured value and to
    the controls' values (an array of `count`); `histograms` maps
    "out_degree" and "in_degree" to the measured histogram and
    `control_histograms` to a (count, k) array of the controls'.
    `distance_bins` maps each distance row to its bin (number, lower and
    upper bound), `bin_edges` holds all the distance bins' edges.
    `null` is what the controls are drawn from: `draw(k)` is its graph for
    `seeds[k]`, `derive_seeds(seed1, seed2, *seed_path, k)`. `model`,
    `label`, `params`, `method` and `shares` are the model's, its sampler's
    and its shares (`model`, `params`, `method` and `shares` None for a
    null that is no model, the measured graph rewired).
    `fingerprints` identify the measured edges and the node data; `graph`
    is the edges' (`io.provenance.graph_fingerprint`).
    """

    def __init__(self, null, count, seeding, measured, values, histograms, control_histograms, rows, **record):
        self.null = null
        description = null.describe()
        # A model's name, parameters, sampler and shares; None for a null that is no model (rewiring).
        self.model = description.get("model")
        self.params = getattr(null, "params", None)
        self.method = description.get("method")
        self.shares = description.get("shares")
        self.label = null.label
        self.n = null.n
        self.type_names = record["type_names"]
        self.count = count
        self.seed1, self.seed2, self.seed_path = seeding
        self.seeds = [derive_seeds(self.seed1, self.seed2, *self.seed_path, k) for k in range(count)]
        self.measured = measured
        self.values = values
        self.histograms = histograms
        self.control_histograms = control_histograms
        self.table = [row for row in rows if row["kind"] == "value"]
        self.distributions = [row for row in rows if row["kind"] == "distribution"]
        self.distance_bins = record["distance_bins"]
        self.bin_edges = record["bin_edges"]
        self.groups = record["groups"]
        self.adjust = record["adjust"]
        self.alpha = record["alpha"]
        self.fingerprints = record["fingerprints"]
        self.graph = self.fingerprints["edges"]
        self.versions = record["versions"]
        # The files the controls were made from, where a command line names them.
        self.inputs = None
        # The id column and the fingerprint of the ids, where the measured graph names its nodes by id.
        self.ids = None

    @property
    def rows(self):
        """Every test of the table: the value rows, then the distributions."""
        return self.table + self.distributions

    @property
    def p_floor(self):
        return evidence.p_floor(self.count)

    @property
    def tests(self):
        return sum(1 for row in self.rows if not math.isnan(row["p"]))

    @property
    def controls_needed(self):
        return evidence.controls_needed(self.alpha, self.adjust, self.tests)

    @property
    def controls_for_one(self):
        return evidence.controls_for_one(self.alpha, self.tests)

    @property
    def reachable(self):
        return self.count >= self.controls_needed

    @property
    def significant(self):
        """The statistics whose adjusted p lies at or below `alpha`."""
        return [row["statistic"] for row in self.rows if row["significant"]]

    def draw(self, k, workers=None):
        """Control k drawn again, as `Edges`."""
        seed1, seed2 = self.seeds[k]
        return self.null.draw(seed1, seed2, check_workers(workers))

    def to_json(self):
        """The record as plain JSON data (null for values that are NaN or infinite): the null ("null", its
        `describe()`: {"kind": "model", ...} or {"kind": "rewire", "keep", "swaps", "edges", "bins"}), the
        model, its parameters, n, the sampler ("method"), the count, shares (these three null for a null
        that is no model), the user's "seed1" and "seed2" with the
        "seed_path" and every control's seeds ("seeds"[k] = derive_seeds(seed1, seed2, *seed_path, k)),
        the groups of statistics asked for ("groups"), the distance bins' edges ("bins"), the type names
        ("types"), the adjustment and its level, the p floors, the versions, the fingerprints of the
        measured edges and the node data ("graph": the edges' alone), and every row under "statistics"."""
        return {
            "null": self.null.describe(),
            "model": self.model,
            "label": self.label,
            "params": None if self.params is None else _plain_params(self.params),
            "n": self.n,
            "method": self.method,
            "count": self.count,
            "shares": self.shares,
            "seed1": self.seed1,
            "seed2": self.seed2,
            "seed_path": list(self.seed_path),
            "seeds": [[int(s1), int(s2)] for s1, s2 in self.seeds],
            "groups": list(self.groups),
            "bins": None if self.bin_edges is None else [float(edge) for edge in self.bin_edges],
            "types": None if self.type_names is None else [_plain_name(name) for name in self.type_names],
            "adjust": self.adjust,
            "alpha": self.alpha,
            "p_floor": {
                "value": evidence.p_floor(self.count),
                "distribution": evidence.p_floor(self.count, "distribution"),
            },
            "versions": self.versions,
            "fingerprints": self.fingerprints,
            "graph": self.graph,
            "inputs": self.inputs,
            **({} if self.ids is None else {"ids": self.ids}),
            "statistics": [_json_row(row) for row in self.rows],
        }

    def to_pandas(self):
        """Every row as a pandas DataFrame, the degree distributions last (their "kind" says which)."""
        pandas = require("pandas", "fit")

        columns = [*evidence.DISTRIBUTION_COLUMNS[:-1], "kind", "note"]
        return pandas.DataFrame(self.rows, columns=columns)

    def sections(self):
        """The rows as the sections of a table file (see `io.result_tables`)."""
        sections = [("statistics", evidence.VALUE_COLUMNS, self.table)]
        if self.distributions:
            sections.append(("degree distributions (KS distance)", evidence.DISTRIBUTION_COLUMNS, self.distributions))
        return sections

    def write(self, path, replace=True):
        """Write the record (.json) or the table (.csv, .md, .tex) to `path` (or the `io.outputs.Claim`
        taken on it), under a temporary name first; `replace=False` keeps a file that appears at
        `path` meanwhile, with an error."""
        import json

        from .io.fileio import atomic_path
        from .io.outputs import target_path
        from .io.result_tables import write_table

        suffix = target_path(path).suffix.lower()
        if suffix not in OUTPUT_SUFFIXES:
            raise ValueError(f"{target_path(path)}: write a {', '.join(OUTPUT_SUFFIXES)} file")
        if suffix == ".json":
            text = json.dumps(self.to_json(), indent=1, allow_nan=False) + "\n"
            with atomic_path(path, replace=replace) as temporary:
                Path(temporary).write_text(text, encoding="utf-8")
            return
        write_table(path, self.sections(), TABLE_FORMATS, replace=replace)

    def plot(self, path=None, statistics=None, distance_unit=None):
        """Figure of the measured graph against the controls (matplotlib); written to `path` when given.
        `distance_unit` names the unit of the positions on the distance axis."""
        from .io.fileio import save_figure

        figure = _plot(self, statistics, distance_unit)
        if path is not None:
            save_figure(figure, path, dpi=110)
        return figure

    def colour_rule(self):
        """What the plot's colours say, and why none can show where no adjusted p can reach `alpha`."""
        name = ADJUSTMENT_NAMES[self.adjust]
        if self.reachable:
            return (
                f"red: {name}-adjusted p ≤ {self.alpha:g} across the {self.tests} tests "
                f"({len(self.significant)} here, with {self.count} controls)"
            )
        return (
            f"no {name}-adjusted p can reach {self.alpha:g} with {self.count} controls (p ≥ {self.p_floor:.2g}); "
            f"from {self.controls_needed} controls on: colours show the sign only"
        )

    def __str__(self):
        title = f"{self.count} controls of {self.null.title}"
        seeds = (
            f"seeds derived from {self.seed1} {self.seed2}: control k "
            f"derive_seeds(seed1, seed2, {', '.join(map(repr, self.seed_path))}, k)"
        )
        name = ADJUSTMENT_NAMES[self.adjust]
        lines = [
            f"{title} (n {self.n}, {self.null.settings}, {seeds})",
            f"two-sided Monte Carlo p, at least 2/(count + 1) = {self.p_floor:.3g}; adjusted across the "
            f"{self.tests} tests by Holm and by Benjamini-Hochberg; * marks {name}-adjusted p ≤ {self.alpha:g}",
        ]
        if not self.reachable:
            lines.append(
                f"with {self.count} controls no {name}-adjusted p can reach {self.alpha:g}: "
                f"draw at least {self.controls_needed}"
            )
        elif self.adjust == "bh" and self.count < self.controls_for_one:
            lines.append(
                f"with {self.count} controls a test is marked only where at least "
                f"{evidence.tests_at_floor_needed(self.count, self.alpha, self.tests)} of the {self.tests} lie as far "
                f"out as {self.count} controls can show; one test alone needs {self.controls_for_one} controls"
            )
        lines.append(
            f"  {'statistic':40s} {'measured':>12s} {'mean':>12s} {'sd':>10s} {'z':>8s} {'effect':>7s} "
            f"{'p':>7s} {'p_holm':>7s} {'p_bh':>7s}"
        )
        lines.extend(_text_row(row, self.adjust, self._is_count(row)) for row in self.table)
        if self.distributions:
            lines.append(
                "degree distributions: KS distance of the measured degrees from the pooled controls "
                "against each control's from the others (p one-sided, at least 1/(count + 1))"
            )
            lines.extend(_text_row(row, self.adjust, False) for row in self.distributions)
        notes = [f"  {row['statistic']}: {row['note']}" for row in self.rows if row["note"]]
        if notes:
            lines.append(f"notes ({len(notes)}):")
            lines.extend(notes[:12])
            if len(notes) > 12:
                lines.append(f"  ... and {len(notes) - 12} more (see the 'note' column)")
        return "\n".join(lines)

    def _is_count(self, row):
        """Whether a statistic counts something (edges, pairs, triads): whole numbers in every graph."""
        if row["kind"] != "value" or not math.isfinite(row["measured"]):
            return False
        values = np.asarray(self.values[row["statistic"]], np.float64)
        return float(row["measured"]).is_integer() and bool(np.all(values == np.round(values)))

    __repr__ = __str__


def _text_row(row, adjust, count):
    mark = "*" if row["significant"] else " "
    z = "undef" if math.isnan(row["z"]) else f"{row['z']:.3g}"
    effect = "-" if math.isnan(row["effect"]) else f"{row['effect']:.3g}"
    if count:
        figures = f"{row['measured']:12.0f} {row['mean']:12.1f} {row['sd']:10.1f}"
    else:
        figures = f"{row['measured']:12.5g} {row['mean']:12.5g} {row['sd']:10.4g}"
    line = (
        f"  {row['statistic']:40s} {figures} {z:>8s} "
        f"{effect:>7s} {p_text(row['p']):>7s} {p_text(row['p_holm']):>7s} {p_text(row['p_bh']):>7s}{mark}"
    )
    if row["kind"] == "distribution":
        line += f"  (KS p {p_text(row['ks_p'])})"
    return line


def _number(value):
    if isinstance(value, bool):
        return value
    value = float(value)
    return value if math.isfinite(value) else None


def _json_row(row):
    return {key: value if key in ("statistic", "kind", "note") else _number(value) for key, value in row.items()}


def _plain_name(name):
    return name.item() if isinstance(name, np.generic) else name


def _figures(digits):
    from .io.result_tables import cell_text

    return lambda value: cell_text(value, digits)


def _p_cell(value):
    return "" if value is None or value != value else p_text(value)


TABLE_FORMATS = {
    "measured": _figures(6),
    "mean": _figures(6),
    "sd": _figures(4),
    "z": _figures(3),
    "effect": _figures(3),
    "p": _p_cell,
    "p_holm": _p_cell,
    "p_bh": _p_cell,
    "ks_p": _p_cell,
    "significant": lambda value: "*" if value else "",
}


def _groups(statistics, nodes, simplex_dim=None):
    """The groups of statistics asked for (all defaults whose node data is there, for None, with the
    simplices where `simplex_dim` is given), checked, and the simplices' highest dimension."""
    if statistics is None:
        wanted = [
            s
            for s in DEFAULT_STATISTICS
            if not (s == "distance_profile" and "xyz" not in nodes)
            and not (s == "block_density" and "mtypes" not in nodes)
        ]
        if simplex_dim is not None:
            wanted = [s for s in STATISTICS if s in wanted or s == "simplex_counts"]
    else:
        wanted = [statistics] if isinstance(statistics, str) else list(statistics)
        unknown = [s for s in wanted if s not in STATISTICS]
        if unknown:
            raise ValueError(f"unknown statistics {unknown}; choose among {list(STATISTICS)}")
        for group, needed in (("distance_profile", "xyz"), ("block_density", "mtypes")):
            if group in wanted and needed not in nodes:
                raise ValueError(f"{group} needs {needed!r} in the node data")
        if simplex_dim is not None and "simplex_counts" not in wanted:
            raise ValueError('simplex_dim= sets the dimensions of the "simplex_counts" rows: ask for those too')
    if simplex_dim is None:
        return wanted, stats.DEFAULT_SIMPLEX_DIM
    simplex_dim = check_integer("simplex_dim", simplex_dim, 0, INT32_MAX)
    if simplex_dim < 2:
        raise ValueError(
            f"simplex_dim must be at least 2, got {simplex_dim}: the simplices of dimensions 0 and 1 are the "
            "nodes and the edges"
        )
    return wanted, simplex_dim


def measure(
    graph,
    n=None,
    nodes=None,
    statistics=None,
    *,
    bins=stats.DEFAULT_BINS,
    types=None,
    simplex_dim=None,
    workers=None,
):
    """The statistics the controls compare, of one graph on the node data `nodes` ("xyz", "mtypes" as
    codes or names): (values, scales, histograms), `values` by statistic as the tables name them,
    `scales` each one's effect scale (see `evidence`), `histograms` the out- and in-degree histograms."""
    row, col, n = stats.edge_arrays(graph, n)
    if n is None:
        raise ValueError("n is needed: the graph does not say how many nodes it has")
    nodes, type_names = _node_data(None, nodes, None, types, "")
    workers = check_workers(workers)
    wanted, simplex_dim = _groups(statistics, nodes, simplex_dim)
    measuring = _Measure(set(wanted), n, nodes.get("xyz"), nodes.get("mtypes"), type_names, bins, workers, simplex_dim)
    values, histograms = measuring((row, col), n, workers)
    return values, {name: measuring.scales[name] for name in values}, histograms


def controls(
    null,
    measured,
    count,
    statistics=None,
    seed1=None,
    workers=None,
    progress=False,
    *,
    seed2=0,
    params=None,
    nodes=None,
    n=None,
    shares=None,
    bins=stats.DEFAULT_BINS,
    types=None,
    method=None,
    adjust=DEFAULT_ADJUST,
    alpha=DEFAULT_ALPHA,
    simplex_dim=None,
):
    """Draw `count` controls from `null` and compare their statistics with the `measured` graph.

    null: what the controls are drawn from (see the module's text):
        a FitResult (with the node data it was fitted on, or that data
        as `nodes=`), or a model name with `params=` (the sampler's
        parameters between n and the node data, in order or by name) and
        `nodes=` (a dict with "xyz", "mtypes", "depths" as the model needs;
        types may be names, mapped in sorted order or the order of `types`);
        or a null made already: `ModelNull(...)`, or
        `rewiring.rewire_null(measured, ...)`, the measured graph rewired
        (which must then be the graph it rewires).
    measured: the observed graph in any form linkgen_tools.stats takes.
    statistics: groups among STATISTICS (default DEFAULT_STATISTICS, those
        whose node data is there); "distance_profile" needs "xyz",
        "block_density" "mtypes" in the node data. The node data given in
        `nodes=` serves the statistics whether or not the null reads it,
        so that the controls of every null of one graph have one table.
    simplex_dim: the highest dimension of the "simplex_counts" rows
        (simplex_counts.2 .. simplex_counts.D; default 2, which the triad
        census gives at no cost, higher ones are counted anew in each
        control); given with the default statistics, it adds that group.
    seed1, seed2: the seeds that every control's seeds are derived from
        (seed1 None draws one): control k is drawn with
        derive_seeds(seed1, seed2, *null.seed_path, k), the path
        ("controls", model name) of a model.
    shares: the share count a model's controls are drawn with (None:
        default_shares(n), by the graph's size); method: its sampler, "scan" (default) or "skip"
        (linkgen_tools' samplers). A null made already carries both.
    adjust: the adjustment across the table that marks rows as
        significant, "bh" (Benjamini-Hochberg) or "holm"; both adjusted
        p-values are in the table. alpha: the level of that mark.
    workers: threads in all (default: the CPUs this process may use).
    progress: True shows a tqdm bar over the controls.
    bins: the distance bins of "distance_profile" (see stats.distance_profile).
    """
    if isinstance(count, bool) or not isinstance(count, (int, np.integer)) or count < 1:
        raise ValueError(f"count must be a positive integer, got {count!r}")
    count = int(count)
    if adjust not in ADJUSTMENTS:
        raise ValueError(f"adjust must be one of {', '.join(repr(name) for name in ADJUSTMENTS)}, got {adjust!r}")
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.floating)) or not 0 < alpha < 1:
        raise ValueError(f"alpha must be a level between 0 and 1, got {alpha!r}")
    if _is_null(null):
        given = [
            name for name, value in (("params", params), ("shares", shares), ("method", method)) if value is not None
        ]
        if given:
            raise ValueError(f"{given[0]}= goes with a model; a null made already carries how it draws")
        if types is not None and "mtypes" in null.nodes:
            raise ValueError("types= orders the types of nodes=; this null carries its own")
        if n is not None and null.n is not None and stats.node_count(n) != null.n:
            raise ValueError(f"n = {n} differs from the {null.n} nodes of the null")
        node_data, type_names = _node_data(
            null.nodes, nodes, null.type_names, types, "this null carries the node data it was made with"
        )
    else:
        null = ModelNull(null, params, nodes, n, types, method or "scan", shares)
        node_data, type_names = null.nodes, null.type_names
    workers = check_workers(workers)
    row, col, measured_n = stats.edge_arrays(measured, null.n)
    if measured_n is None:
        raise ValueError("n is needed: the measured graph does not say how many nodes it has, nor does the model")
    if null.n is None:
        null.n = measured_n
    elif measured_n != null.n:
        raise ValueError(f"the measured graph has {measured_n} nodes, its controls {null.n}")
    if isinstance(null, ModelNull) and null.shares is None:
        null.shares = default_shares(null.n)
    from .fingerprints import fingerprint
    from .io.provenance import versions

    fingerprints = fingerprint((row, col), node_data, null.n)
    made_from = getattr(null, "graph", None)
    if made_from is not None and made_from != fingerprints["edges"]:
        raise ValueError(
            f"the null is made from another graph than the measured one: {made_from['edges']} edges "
            f"(sha256 {made_from['sha256'][:12]}) where the measured graph has {fingerprints['edges']['edges']} "
            f"(sha256 {fingerprints['edges']['sha256'][:12]})"
        )

    wanted, simplex_dim = _groups(statistics, node_data, simplex_dim)
    measure = _Measure(
        set(wanted), null.n, node_data.get("xyz"), node_data.get("mtypes"), type_names, bins, workers, simplex_dim
    )
    measured_values, measured_histograms = measure((row, col), null.n, workers)

    seeding = (check_seed("seed1", seed1), check_seed("seed2", seed2), tuple(null.seed_path))
    seeds = [derive_seeds(seeding[0], seeding[1], *seeding[2], k) for k in range(count)]
    graph_bytes = max(1, len(row)) * _BYTES_PER_EDGE
    jobs = max(1, min(count, workers, _MEMORY_BUDGET // graph_bytes))
    per_job = max(1, workers // jobs)

    def one(k):
        graph = null.draw(*seeds[k], per_job)
        return measure(graph, null.n, per_job)

    bar = None
    if progress:
        tqdm = require("tqdm.auto", "progress").tqdm
        bar = tqdm(total=count, desc=f"{null.label or null.title} controls", unit="graph")
    results = [None] * count
    try:
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            # At most `jobs` graphs are drawn or measured at any time.
            pending = {}
            next_k = 0
            while next_k < count or pending:
                while next_k < count and len(pending) < jobs:
                    pending[pool.submit(one, next_k)] = next_k
                    next_k += 1
                finished, _ = wait(pending, return_when=FIRST_COMPLETED)
                for done in finished:
                    results[pending.pop(done)] = done.result()
                    if bar is not None:
                        bar.update(1)
    finally:
        if bar is not None:
            bar.close()

    names = list(measured_values)
    values = {name: np.array([r[0].get(name, math.nan) for r in results]) for name in names}
    rows = [evidence.value_row(name, measured_values[name], values[name], measure.scales[name]) for name in names]
    control_histograms = {}
    for name in _DISTRIBUTIONS:
        if name not in measured_histograms:
            continue
        width = max(len(measured_histograms[name]), *(len(r[1][name]) for r in results))
        stacked = np.zeros((count, width), np.int64)
        for k, r in enumerate(results):
            stacked[k, : len(r[1][name])] = r[1][name]
        control_histograms[name] = stacked
        distribution, values[name + _KS] = _distribution_row(name + _KS, measured_histograms[name], stacked)
        rows.append(distribution)
        measured_values[name + _KS] = distribution["measured"]
    evidence.adjust_rows(rows, adjust, alpha)

    return Controls(
        null,
        count,
        seeding,
        measured_values,
        values,
        measured_histograms,
        control_histograms,
        rows,
        type_names=type_names,
        distance_bins=measure.distance_bins,
        bin_edges=measure.bin_edges,
        groups=tuple(wanted),
        adjust=adjust,
        alpha=float(alpha),
        fingerprints=fingerprints,
        versions=versions(),
    )


def _distribution_row(name, measured_histogram, control_histograms):
    ks_2samp = require("scipy.stats", "fit").ks_2samp

    pooled = control_histograms.sum(axis=0)
    observed = stats.ks_distance(measured_histogram, pooled)
    others = np.array([stats.ks_distance(h, pooled - h) for h in control_histograms])
    measured_sequence = np.repeat(np.arange(len(measured_histogram)), measured_histogram)
    pooled_sequence = np.repeat(np.arange(len(pooled)), pooled)
    ks_p = math.nan
    if len(measured_sequence) and len(pooled_sequence):
        ks_p = float(ks_2samp(measured_sequence, pooled_sequence).pvalue)
    return evidence.distribution_row(name, observed, others, ks_p), others


def compare_graphs(first, second, nodes, model=catalog.DD2_BLOCK.name, count=99, **options):
    """Two measured graphs on one set of nodes: their statistics side by side, and each against the
    controls of a model fitted to the other (see `linkgen_tools.two_graphs.compare_graphs`)."""
    from .two_graphs import compare_graphs as compare_two

    return compare_two(first, second, nodes, model, count, **options)


def compare(*results, labels=None, value="effect"):
    """One table of the measured graph against the controls of every model: rows statistics, columns
    models (see `linkgen_tools.model_table`). `results` are `Controls` or their records (`to_json()`, or
    the JSON files `linkgen controls --out` writes, as paths); `value` is what a cell shows, "effect" or
    "z"."""
    from .model_table import compare as compare_models

    return compare_models(*results, labels=labels, value=value)


# ---------------------------------------------------------------- the figure

_SIGNIFICANT = "tab:red"
_OTHER = "tab:gray"


def _colour(result, row):
    """A row's colour: red where its adjusted p reaches the level; where no adjusted p can, the sign of its
    effect in two greys (the rule the figure states)."""
    if result.reachable:
        return _SIGNIFICANT if row["significant"] else _OTHER
    return "dimgray" if row["effect"] > 0 else "darkgray"


def _cumulative_envelope(axes, histograms, measured, label):
    """Degree distributions as the share of nodes of at most each degree: the controls' 5-95 % band and
    range, the measured graph's steps; the KS distance is the largest vertical gap to the pooled controls."""
    width = max(histograms.shape[1], len(measured))
    padded = np.zeros((histograms.shape[0], width))
    padded[:, : histograms.shape[1]] = histograms
    cumulative = np.cumsum(padded, axis=1) / np.maximum(padded.sum(axis=1, keepdims=True), 1)
    observed = np.zeros(width)
    observed[: len(measured)] = measured
    observed = np.cumsum(observed) / max(1, observed.sum())
    degree = np.arange(width)
    axes.fill_between(
        degree,
        cumulative.min(axis=0),
        cumulative.max(axis=0),
        color="tab:blue",
        alpha=0.15,
        step="post",
        label="controls, range",
    )
    axes.fill_between(
        degree,
        *np.percentile(cumulative, [5, 95], axis=0),
        color="tab:blue",
        alpha=0.35,
        step="post",
        label="controls, 5-95 %",
    )
    axes.step(degree, observed, where="post", color="black", lw=1.2, label="measured")
    axes.set_xlabel(label)
    axes.set_ylabel("share of nodes with at most this degree")
    axes.set_ylim(0, 1.02)


def _effect_bars(axes, result, members, prefix):
    """The effect of each member as a bar (finite on every count), coloured by the figure's rule; a row
    without an effect gets a cross at 0."""
    labels = [r["statistic"][len(prefix) + 1 :].strip("[]") for r in members]
    effect = np.array([r["effect"] for r in members], dtype=float)
    defined = np.isfinite(effect)
    axes.bar(
        np.flatnonzero(defined), effect[defined], color=[_colour(result, r) for r, d in zip(members, defined) if d]
    )
    if not defined.all():
        axes.plot(np.flatnonzero(~defined), np.zeros(int((~defined).sum())), "kx", label="no effect size")
    axes.axhline(0, color="black", lw=0.8)
    axes.set_xticks(range(len(members)))
    axes.set_xticklabels(labels, rotation=90, fontsize=7)
    axes.set_ylabel("effect: log((measured + ½) / (mean + ½))", fontsize=8)
    axes.set_title(f"{prefix.replace('_', ' ')}: measured against the controls' mean", fontsize=9)


def _block_effects(axes, figure, result, members):
    """The effect of each type pair's density as a table on a scale centred on 0, the type names on its
    axes, the pairs whose adjusted p reaches the level outlined."""
    from matplotlib.patches import Rectangle

    from .report import text_colour

    pairs = [r["statistic"][len("block_density[") : -1].split(" -> ") for r in members]
    types = list(dict.fromkeys(name for pair in pairs for name in pair))
    index = {name: k for k, name in enumerate(types)}
    table = np.full((len(types), len(types)), np.nan)
    marked = []
    for (source, target), row in zip(pairs, members):
        table[index[source], index[target]] = row["effect"]
        if row["significant"]:
            marked.append((index[source], index[target]))
    finite = np.abs(table[np.isfinite(table)])
    top = max(0.1, float(finite.max()) if len(finite) else 0.1)
    image = axes.imshow(np.ma.masked_invalid(table), cmap="RdBu_r", vmin=-top, vmax=top)
    figure.colorbar(image, ax=axes, label="effect: log((edges + ½) / (mean + ½))")
    for t, u in marked:
        axes.add_patch(Rectangle((u - 0.5, t - 0.5), 1, 1, fill=False, edgecolor="black", lw=1.5))
    if len(types) <= 16:
        axes.set_xticks(range(len(types)), types, rotation=45, ha="right", fontsize=7)
        axes.set_yticks(range(len(types)), types, fontsize=7)
    if len(types) <= 8:
        for (t, u), value in np.ndenumerate(table):
            if np.isfinite(value):
                colour = text_colour(image.cmap(image.norm(value))[:3])
                axes.text(u, t, f"{value:.2f}", ha="center", va="center", fontsize=6, color=colour)
    axes.set_xlabel("target type")
    axes.set_ylabel("source type")
    axes.set_title(
        "density per type pair: effect of measured" + (" (outlined: significant)" if result.reachable else ""),
        fontsize=9,
    )


def _distance_panel(axes, result, members, distance_unit):
    centres = np.array(
        [0.5 * (result.distance_bins[r["statistic"]][1] + result.distance_bins[r["statistic"]][2]) for r in members]
    )
    samples = np.array([result.values[r["statistic"]] for r in members])
    axes.fill_between(
        centres, samples.min(axis=1), samples.max(axis=1), color="tab:blue", alpha=0.15, label="controls, range"
    )
    axes.fill_between(
        centres, *np.percentile(samples, [5, 95], axis=1), color="tab:blue", alpha=0.35, label="controls, 5-95 %"
    )
    measured = np.array([r["measured"] for r in members])
    axes.plot(centres, np.where(measured > 0, measured, np.nan), "k.-", lw=1.2, label="measured")
    marked = np.array([r["significant"] for r in members], bool)
    if marked.any():
        axes.plot(centres[marked], measured[marked], "o", mfc="none", color=_SIGNIFICANT, label="significant")
    # Probabilities span decades over distance: a log scale set by the
    # measured values and the controls' means, not by the far bins' spread;
    # a measured 0, which a log scale cannot show, sits on its floor.
    shown = np.concatenate((measured, [r["mean"] for r in members]))
    shown = shown[np.isfinite(shown) & (shown > 0)]
    if len(shown):
        low = shown.min() / 3.0
        axes.set_yscale("log")
        axes.set_ylim(low, min(1.0, shown.max() * 3.0))
        zero = measured == 0
        if zero.any():
            axes.plot(centres[zero], np.full(int(zero.sum()), low), "v", color="black", label="measured 0")
    axes.set_xlabel(f"distance ({distance_unit})" if distance_unit else "distance")
    axes.set_ylabel("connection probability")
    axes.set_title("connection probability against distance", fontsize=9)
    axes.legend(fontsize=7)


def _row_summary(row, result):
    z = "z undefined" if math.isnan(row["z"]) else f"z {row['z']:.3g}"
    effect = "" if math.isnan(row["effect"]) else f", effect {row['effect']:.3g}"
    adjusted = row["p_bh" if result.adjust == "bh" else "p_holm"]
    return f"{z}{effect}, p {p_text(row['p'])}, adj. {p_text(adjusted)}"


def _plot(result, statistics=None, distance_unit=None):
    matplotlib = require("matplotlib", "plot")

    if matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo"):
        matplotlib.use("Agg")
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    rows = {row["statistic"]: row for row in result.rows}
    chosen = list(result.table)
    if statistics is not None:
        chosen = [rows[name] for name in statistics if name in rows and rows[name]["kind"] == "value"]
    groups = {}
    singles = []
    for row in chosen:
        prefix = row["statistic"].split("[")[0].split(".")[0]
        if prefix in ("triad_census", "motifs", "simplex_counts", "distance_profile", "block_density"):
            groups.setdefault(prefix, []).append(row)
        else:
            singles.append(row)
    columns = 4
    panels = len(result.control_histograms) + len(groups) + len(singles)
    lines = max(1, math.ceil(panels / columns))
    figure = Figure(figsize=(4.2 * columns, 3.3 * lines + 0.4), layout="constrained")
    title = f"measured graph against {result.count} controls of {result.null.title}"
    figure.suptitle(f"{title} (n {result.n})\n{result.colour_rule()}", fontsize=10)
    axes_list = [figure.add_subplot(lines, columns, k + 1) for k in range(panels)]
    axes_iter = iter(axes_list)
    for name, histograms in result.control_histograms.items():
        axes = next(axes_iter)
        _cumulative_envelope(axes, histograms, result.histograms[name], name.replace("_", "-"))
        row = rows[name + _KS]
        axes.set_title(
            f"{name.replace('_', '-')} distribution\nKS {row['measured']:.3g} (controls {row['mean']:.3g}), "
            f"p {p_text(row['p'])}",
            fontsize=9,
            color=_SIGNIFICANT if row["significant"] else "black",
        )
        axes.legend(fontsize=7, loc="lower right")
    for prefix, members in groups.items():
        axes = next(axes_iter)
        if prefix == "distance_profile":
            _distance_panel(axes, result, members, distance_unit)
        elif prefix == "block_density":
            _block_effects(axes, figure, result, members)
        else:
            _effect_bars(axes, result, members, prefix)
    for row in singles:
        axes = next(axes_iter)
        samples = result.values[row["statistic"]]
        samples = samples[np.isfinite(samples)]
        axes.hist(samples, bins=min(30, max(5, len(samples) // 4)), color="tab:blue", alpha=0.6, label="controls")
        if np.isfinite(row["measured"]):
            axes.axvline(row["measured"], color="black", lw=1.5, label="measured")
        axes.xaxis.set_major_locator(MaxNLocator(4))
        axes.set_ylabel("controls")
        axes.set_title(
            f"{row['statistic']}\n{_row_summary(row, result)}",
            fontsize=9,
            color=_SIGNIFICANT if row["significant"] else "black",
        )
        axes.legend(fontsize=7)
    return figure
