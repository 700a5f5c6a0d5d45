"""What each model takes, as plain data, for code that handles models by name.

The command line, the Parquet shards and the Dask driver all need to know,
for a model name, which parameters are numbers, which is a table and which
node columns it reads, and in which order the sampler takes them. That
knowledge lives here once.
"""

import numpy as np

# Node arrays by the name the samplers use, with the column each is read from
# by default and the dtype it is handed over in.
NODE_ARRAYS = {
    "xyz": (("x", "y", "z"), np.float64),
    "depths": (("depth",), np.float64),
    "mtypes": (("mtype",), np.uint8),
}

# For each model, the sampler's parameters after `n`, in the sampler's order.
MODEL_PARAMETERS = {
    "ER": ("p",),
    "SBM": ("pathways", "mtypes"),
    "DD2": ("a", "b", "xyz"),
    "DD3": ("a1", "b1", "a2", "b2", "xyz", "depths"),
    "DD2_block_pre": ("pathways", "mtypes", "xyz"),
    "DD2_block": ("pathways", "mtypes", "xyz"),
}

# The shape of each model's table, T being the number of types: per ordered
# type pair a probability (SBM), per source type an (a, b) pair
# (DD2_block_pre), per ordered type pair an (a, b) pair (DD2_block).
TABLE_SHAPES = {
    "SBM": ("T", "T"),
    "DD2_block_pre": ("T", 2),
    "DD2_block": ("T", "T", 2),
}

MODELS = tuple(MODEL_PARAMETERS)


def model_name(name):
    """The canonical model name for `name` (case-insensitive), or ValueError."""
    for model in MODELS:
        if model.lower() == str(name).lower():
            return model
    raise ValueError(f"unknown model {name!r}; choose one of {', '.join(MODELS)}")


def scalar_names(model):
    return tuple(p for p in MODEL_PARAMETERS[model] if p not in NODE_ARRAYS and p != "pathways")


def node_arrays(model):
    return tuple(p for p in MODEL_PARAMETERS[model] if p in NODE_ARRAYS)


def has_table(model):
    return "pathways" in MODEL_PARAMETERS[model]


def sampler_arguments(model, n, params, nodes):
    """The positional arguments of the model's sampler, `shares` and seeds excluded.

    `params` maps scalar names (and "pathways") to values, `nodes` maps node
    array names ("xyz", "depths", "mtypes") to arrays.
    """
    args = [int(n)]
    for name in MODEL_PARAMETERS[model]:
        args.append(nodes[name] if name in NODE_ARRAYS else params[name])
    return args


def split_arguments(model, args):
    """The inverse of `sampler_arguments`: (n, params, nodes) from positional arguments."""
    names = MODEL_PARAMETERS[model]
    if len(args) != len(names) + 1:
        raise TypeError(
            f"{model} takes {len(names) + 1} arguments (n, {', '.join(names)}), got {len(args)}"
        )
    params, nodes = {}, {}
    for name, value in zip(names, args[1:]):
        (nodes if name in NODE_ARRAYS else params)[name] = value
    return int(args[0]), params, nodes


def check_table(model, table, mtypes):
    """The table as a float array of the model's shape, checked against the types in use."""
    shape = TABLE_SHAPES[model]
    try:
        array = np.asarray(table, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError(f"pathways for {model} must be a numeric table: {error}") from None
    wanted = " x ".join(str(s) for s in shape)
    if array.ndim != len(shape) or any(
        isinstance(s, int) and array.shape[i] != s for i, s in enumerate(shape)
    ):
        raise ValueError(f"pathways for {model} must have shape {wanted}, got {array.shape}")
    types = array.shape[0]
    if shape[:2] == ("T", "T") and array.shape[1] != types:
        raise ValueError(f"pathways for {model} must be square in its types, got {array.shape}")
    if mtypes is not None and len(mtypes):
        largest = int(np.max(mtypes))
        if largest >= types:
            raise ValueError(
                f"pathways has entries for {types} types, but type {largest} occurs in mtypes"
            )
    return array


def pair_probability(model, params, nodes, source, target):
    """The model's connection probability for the pairs (source[k], target[k]).

    Used to draw model curves next to measured frequencies, so it clips to
    [0, 1] and does not try to reproduce the sampler's last bits.
    """
    source = np.asarray(source)
    target = np.asarray(target)
    if model == "ER":
        return np.full(source.shape, float(params["p"]))
    if model == "SBM":
        table = np.asarray(params["pathways"], dtype=np.float64)
        mtypes = nodes["mtypes"]
        q = table[mtypes[source], mtypes[target]]
    else:
        xyz = nodes["xyz"]
        distance = np.sqrt(((xyz[source] - xyz[target]) ** 2).sum(axis=1))
        if model == "DD2":
            q = float(params["a"]) * np.exp(-float(params["b"]) * distance)
        elif model == "DD3":
            a1, b1, a2, b2 = (float(params[k]) for k in ("a1", "b1", "a2", "b2"))
            depths = nodes["depths"]
            up, down = depths[source], depths[target]
            q = np.where(
                up < down,
                a1 * np.exp(-b1 * distance),
                np.where(
                    up > down,
                    a2 * np.exp(-b2 * distance),
                    0.5 * a1 * a2 * np.exp(-(b1 + b2) * distance),
                ),
            )
        else:
            table = np.asarray(params["pathways"], dtype=np.float64)
            mtypes = nodes["mtypes"]
            if model == "DD2_block_pre":
                entry = table[mtypes[source]]
            else:
                entry = table[mtypes[source], mtypes[target]]
            q = entry[..., 0] * np.exp(-entry[..., 1] * distance)
    return np.clip(np.nan_to_num(q, nan=0.0), 0.0, 1.0)
