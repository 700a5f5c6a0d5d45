"""Params files: a model and its parameters, as `linkgen fit` writes and `linkgen sample --params` reads.

    {"model": "DD2", "params": {"a": 0.3, "b": 0.005}}

and, optionally, the sampler to draw with, "method": "scan" or "skip"
(without it, "scan").

with tables as nested lists under "pathways", in the shape that the
model's table kind declares (`catalog`). Other top-level keys are kept for
people and ignored here.
"""

import math
import json
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from .. import catalog
from . import outputs
from .fileio import PathLike, atomic_path, existing, load_json, plain
from ..errors import InputError
from ..validation import check_method
from .identity import ID_ROLE, NodeIds


def read_params(path: PathLike) -> tuple[str, dict[str, Any]]:
    """(model, params) from a params file; tables as float arrays."""
    path = existing(path)
    data = load_json(path)
    if not isinstance(data, dict) or not isinstance(data.get("params"), dict) or "model" not in data:
        raise InputError(f'{path}: a params file is {{"model": NAME, "params": {{...}}}}')
    try:
        model = catalog.model_name(data["model"])
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None
    params = dict(data["params"])
    if "pathways" in params and catalog.has_table(model):
        try:
            params["pathways"] = catalog.check_table(model, params["pathways"], None)
        except ValueError as error:
            raise InputError(f"{path}: {error}") from None
    return model, params


def fit_record(path: PathLike) -> dict[str, Any]:
    """What a params file written by `linkgen fit` says of the nodes it was
    fitted on: {"types": names or None, "nodes": {"n", "columns", "arrays"} or None}."""
    data = load_json(existing(path))
    types, nodes = data.get("types"), data.get("nodes")
    if types is not None and (not isinstance(types, list) or len(types) > 256):
        raise InputError(f'{path}: "types" must be a list of at most 256 type names')
    if nodes is not None and (not isinstance(nodes, dict) or not isinstance(nodes.get("n"), int)):
        raise InputError(f'{path}: "nodes" must hold the node count "n" of the fit')
    return {"types": types, "nodes": nodes}


def read_variant(path: PathLike) -> dict[str, Any] | None:
    """The p1 variant a params file holds under "variant" (None where it holds none); null is −inf."""
    data = load_json(existing(path))
    variant = data.get("variant") if isinstance(data, dict) else None
    if variant is None:
        return None
    if not isinstance(variant, dict):
        raise InputError(f'{path}: "variant" must map out_propensity, in_propensity, reciprocity to numbers')

    def numbers(value: Any) -> Any:
        if isinstance(value, list):
            return [numbers(item) for item in value]
        return -math.inf if value is None else value

    return {name: numbers(value) for name, value in variant.items()}


def read_method(path: PathLike) -> str:
    """The sampler a params file asks for under "method": "scan" when it names none."""
    path = existing(path)
    data = load_json(path)
    try:
        return check_method(data.get("method", "scan") if isinstance(data, dict) else "scan")
    except ValueError as error:
        raise InputError(f'{path}: "method": {error}') from None


def params_document(model: str, params: Mapping[str, Any], **extra: Any) -> dict[str, Any]:
    """The params file content for `model` and `params`, extra keys after them."""
    body = {"model": model, "params": {k: plain(v) for k, v in params.items()}}
    body.update({k: plain(v) for k, v in extra.items()})
    return body


def write_params(path: "PathLike | outputs.Claim", model: str, params: Mapping[str, Any], **extra: Any) -> None:
    """Write a params file that `read_params` and `linkgen sample --params` read."""
    text = json.dumps(params_document(model, params, **extra), indent=2) + "\n"
    with atomic_path(path) as temporary:
        Path(temporary).write_text(text)


def write_fit(
    path: "PathLike | outputs.Claim", result: Any, columns: Mapping[str, str], ids: NodeIds | None = None
) -> None:
    """Write the params file of a fit (a `FitResult`): its parameters, type
    names, label, the node `columns` it read ({role: column name}) with the
    node fingerprints, the id column with the fingerprint of the `ids` where
    the nodes have ids, and its statistics under "fit"."""
    document = result.to_json()
    extra = {key: document[key] for key in ("types", "label", "graph") if key in document}
    if "nodes" in document:
        roles = [role for name in catalog.node_arrays(result.model) for role in catalog.NODE_ARRAYS[name][0]]
        used = {role: columns[role] for role in columns if role in roles}
        # Without ids, the record says so: the nodes it was fitted on are named by row.
        used[ID_ROLE] = ids.column if ids is not None else ""
        extra["nodes"] = dict(document["nodes"], columns=used)
        if ids is not None:
            extra["nodes"]["ids"] = ids.record()
    if "variant" in document:
        extra["variant"] = document["variant"]
    write_params(path, result.model, document["params"], **extra, fit=result.statistics())
