"""The p1 variant of every model: each node's out- and in-propensity and the graph's reciprocity.

For an unordered pair {r, c} with the base model's acceptance probabilities
q_rc and q_cr (the quantised values the scan uses, ⌈q · 2^24⌉ / 2^24), and
θ_rc = α_r + β_c + logit(q_rc), the pair is in one of four states with
weights 1 (no edge), e^θ_rc (r → c only), e^θ_cr (c → r only) and
e^(θ_rc + θ_cr + ρ) (both): α is the `out_propensity`, β the
`in_propensity` (one number per node; −inf: the node never sends, or never
receives, an edge the base model leaves to chance) and ρ the `reciprocity`
(one number, or for a model with node types a symmetric table by unordered
type pair). A direction of probability 0 stays absent and one of probability
1 present. With every new parameter zero this is the base model exactly, so
the base model is nested in the variant; with ER as the base it is the
directed configuration model with reciprocity (Holland and Leinhardt's p1).

Both samplers take the variant as keyword arguments of the six functions of
`linkgen_tools` (and of `linkgen_tools.dask`, params files and `linkgen
sample`). With every new parameter zero they run the base model's own
sampler, and the graph is the base model's bit for bit. Otherwise

- `method="scan"` decides each unordered pair once, in the share of its
  lower node, with one 48-bit draw (two PCG32 outputs) compared with the
  cumulative probabilities of no edge, lower → higher, higher → lower, both;
- `method="skip"` draws candidates from rounds of the base model's skip
  sampler, row r in about e^(α_r + max β + max(ρ, 0)) of them, and keeps
  each by the exact ratio of its law, in time proportional to n plus the
  candidates. With propensities spread as N(0, 0.5²) and ρ = 1 that is
  about 23 rounds a row on average (130 for the row of the largest α): at
  n = 10^4 the scan takes 3 to 4 times its base model's scan and the skip
  20 to 35 times its base model's skip, so that the scan is the faster of
  the two there (docs/benchmarks.md); the skip's cost grows with n and the
  edges, the scan's with n².

Either graph depends only on the seeds and the shares, not on `workers` or
`share_range`.
"""

from collections.abc import Mapping
from typing import Any

import numpy as np

from . import catalog

PARAMETERS = ("out_propensity", "in_propensity", "reciprocity")
"""The variant's keyword arguments, in the order the samplers list them."""

NODE_PARAMETERS = ("out_propensity", "in_propensity")


def _node_values(name: str, value: Any) -> np.ndarray:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a sequence of numbers, one per node") from error
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, one number per node (got shape {array.shape})")
    bad = ~((np.abs(array) <= 100) | (array == -np.inf))
    if np.any(bad):
        where = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{name} must hold numbers in [-100, 100] or -inf; node {where} has {array[where]}")
    return array


def _reciprocity(model: str, value: Any) -> np.ndarray:
    try:
        array = np.array(value, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise TypeError("reciprocity must be a number or a table of numbers by type pair") from error
    typed = "mtypes" in catalog.node_arrays(model)
    if array.ndim == 2 and not typed:
        raise ValueError(f"{model} has no node types: its reciprocity is one number")
    if array.ndim not in (0, 2) or (array.ndim == 2 and array.shape[0] != array.shape[1]):
        raise ValueError(f"reciprocity must be one number or a square table by type pair (got shape {array.shape})")
    bad = ~((np.abs(array) <= 100) | (array == -np.inf))
    if np.any(bad):
        raise ValueError("reciprocity must hold numbers in [-100, 100] or -inf")
    if array.ndim == 2:
        if array.shape[0] > 256:
            raise ValueError("reciprocity has more than 256 types")
        if not np.array_equal(array, array.T):
            raise ValueError("reciprocity is a table by unordered type pair: it must be symmetric")
    return array


def convert(model: str, values: Mapping[str, Any]) -> dict[str, np.ndarray] | None:
    """The variant's parameters of `values` (None entries left out) as arrays, or None if none is given."""
    given = {name: value for name, value in values.items() if value is not None}
    unknown = sorted(set(given) - set(PARAMETERS))
    if unknown:
        raise TypeError(f"unknown variant parameter {unknown[0]!r}")
    if not given:
        return None
    converted = {}
    for name, value in given.items():
        converted[name] = _reciprocity(model, value) if name == "reciprocity" else _node_values(name, value)
    return converted


def native_arguments(variant: Mapping[str, np.ndarray], nodes: Mapping[str, Any], n: int) -> tuple:
    """The variant's arguments of the native samplers and likelihoods, after the model's own."""
    empty = np.zeros(0, dtype=np.float64)
    out = np.ascontiguousarray(variant.get("out_propensity", empty), dtype=np.float64)
    into = np.ascontiguousarray(variant.get("in_propensity", empty), dtype=np.float64)
    for name, array in (("out_propensity", out), ("in_propensity", into)):
        if len(array) and n > 1 and len(array) < n:
            raise ValueError(f"{name} has {len(array)} entries, but n is {n}")
    reciprocity = np.asarray(variant.get("reciprocity", 0.0), dtype=np.float64)
    types = np.zeros(0, dtype=np.uint8)
    count = 1
    if reciprocity.ndim == 2:
        count = reciprocity.shape[0]
        types = np.ascontiguousarray(nodes["mtypes"], dtype=np.uint8)
        used = types[: max(n, 0)]
        if len(used) and int(used.max()) >= count:
            raise ValueError(
                f"reciprocity has {count} types, but node {int(np.argmax(used >= count))} has type {int(used.max())}"
            )
    return out, into, np.ascontiguousarray(reciprocity.reshape(-1)), types, count


def is_base(variant: Mapping[str, np.ndarray] | None) -> bool:
    """Whether the variant leaves the base model as it is (no parameter, or all of them zero)."""
    return variant is None or all(not np.any(np.asarray(value)) for value in variant.values())


def describe(variant: Mapping[str, np.ndarray] | None) -> dict[str, Any]:
    """The variant's parameters as plain lists and numbers, for records and metadata."""
    if variant is None:
        return {}
    return {name: np.asarray(value).tolist() for name, value in variant.items()}
