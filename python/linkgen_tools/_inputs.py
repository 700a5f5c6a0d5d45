"""Argument checks and conversions: model inputs become contiguous numpy arrays
of the native types, read in bulk, with errors that name the argument."""

import numpy as np

from .errors import warn
from .validation import INT32_MAX, check_integer

_NUMBER_KINDS = "biuf"
_INTEGER_KINDS = "biu"


def node_count(n):
    return check_integer("n", n, 0, INT32_MAX)


def share_count(shares):
    return check_integer("shares", shares, 1, INT32_MAX)


def double(name, value):
    if value is None or isinstance(value, str | bytes | bytearray):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError, OverflowError):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}") from None


def share_range(value, shares):
    if value is None:
        return (0, shares)
    try:
        first, last = value
    except (TypeError, ValueError):
        raise TypeError("share_range must be a pair (first, last)") from None
    first = check_integer("share_range[0]", first, 0, shares)
    last = check_integer("share_range[1]", last, 0, shares)
    if last < first:
        raise ValueError(f"share_range ({first}, {last}) ends before it starts")
    return (first, last)


def _array(name, value):
    if isinstance(value, str | bytes):
        raise TypeError(f"{name} must be an array or a sequence, got {type(value).__name__}")
    try:
        array = np.asarray(value)
    except ValueError as error:
        raise ValueError(f"{name} has an irregular shape: {error}") from None
    if array.dtype.kind == "O":
        raise TypeError(f"{name} must hold numbers only")
    return array


def _float_array(name, value, shape_text, width=None):
    array = _array(name, value)
    if array.dtype.kind not in _NUMBER_KINDS:
        raise TypeError(f"{name} must hold real numbers, got dtype {array.dtype}")
    if array.size == 0 and width is not None:
        array = array.reshape(0, width)
    expected_ndim = 1 if width is None else 2
    if array.ndim != expected_ndim or (width is not None and array.shape[1] != width):
        raise ValueError(f"{name} must have shape {shape_text}, got {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float64)


def positions(name, value):
    return _float_array(name, value, "(m, 3)", 3)


def depths(name, value):
    return _float_array(name, value, "(m,)")


def warn_nan_nodes(name, array, n, consequence):
    """Warn, naming the first node, when the first `n` entries of a node array hold NaN."""
    used = array[: max(n, 0)]
    bad = np.isnan(used)
    if bad.ndim > 1:
        bad = bad.any(axis=1)
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        more = int(bad.sum()) - 1
        others = f" (and {more} more node{'s' if more > 1 else ''})" if more else ""
        # Attributed to the sampler's caller: past this, _sample, _call and the wrapper.
        warn(f"{name}[{first}] holds NaN{others}: {consequence}", NodeValueWarning)


class NodeValueWarning(UserWarning):
    """A node value that linkgen takes by its rules but that is most likely a mistake in the input."""


def types(name, value):
    array = _array(name, value)
    if array.size == 0:
        return np.zeros(0, dtype=np.uint8)
    if array.dtype.kind == "f" and np.isnan(array).any():
        node = int(np.flatnonzero(np.isnan(array).reshape(-1))[0])
        raise TypeError(
            f"{name} must hold integers, and entry {node} is missing (NaN): a nullable integer column "
            "with a missing value reads as float64; give every node a type 0 to 255"
        )
    if array.dtype.kind not in _INTEGER_KINDS:
        raise TypeError(f"{name} must hold integers, got dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must have shape (m,), got {array.shape}")
    if array.dtype.kind != "b" and (array.min() < 0 or array.max() > 255):
        bad = int(np.flatnonzero((array < 0) | (array > 255))[0])
        raise ValueError(f"{name}[{bad}] = {array[bad]} is not a type between 0 and 255")
    return np.ascontiguousarray(array, dtype=np.uint8)


def row_type_table(name, value):
    """(T, 2) amplitude and decay rate per row node type."""
    return _float_array(name, value, "(T, 2)", 2)


def _table_rows(name, value, row_ndim):
    """Splits a table into its rows; rows of a nested sequence may differ in length."""
    if isinstance(value, np.ndarray) and value.dtype.kind != "O":
        if value.ndim != row_ndim + 1 and value.size != 0:
            raise ValueError(f"{name} must have {row_ndim + 1} dimensions, got shape {value.shape}")
        return list(value) if value.ndim == row_ndim + 1 else []
    if isinstance(value, str | bytes):
        raise TypeError(f"{name} must be an array or a sequence, got {type(value).__name__}")
    try:
        return list(value)
    except TypeError:
        raise TypeError(f"{name} must be an array or a sequence, got {type(value).__name__}") from None


def type_pair_table(name, value):
    """SBM: one row of probabilities per row node type, indexed by the column node type."""
    return [_float_array(f"{name}[{t}]", row, "(k,)") for t, row in enumerate(_table_rows(name, value, 1))]


def type_pair_block_table(name, value):
    """DD2_block: one row of (a, b) pairs per row node type, indexed by the column node type."""
    return [_float_array(f"{name}[{t}]", row, "(k, 2)", 2) for t, row in enumerate(_table_rows(name, value, 2))]


def tolerance(name, value):
    """A tolerance: a finite number of at least 0."""
    value = double(name, value)
    if not (value >= 0 and np.isfinite(value)):
        raise ValueError(f"{name} must be a finite number of at least 0, got {value}")
    return value


def tied_depths(depths, tolerance, n):
    """The first `n` depths with the ties within `tolerance` made exact; the entries beyond n as they are.

    The finite depths, sorted, split into groups wherever two neighbours
    differ by more than the tolerance; every depth of a group becomes the
    group's smallest. Pairs within a group then take the rule for equal
    depths, pairs across groups keep their order. Where no group spans more
    than the tolerance this is exactly "|depth_r − depth_c| ≤ tolerance
    counts as equal"; where neighbours within the tolerance chain wider, a
    warning says so, naming the widest group. NaN and infinite depths are
    kept. A tolerance of 0 returns `depths` itself.
    """
    if tolerance == 0:
        return depths
    used = np.array(depths[: max(n, 0)], dtype=np.float64)
    finite = np.flatnonzero(np.isfinite(used))
    if len(finite) < 2:
        return depths
    order = finite[np.argsort(used[finite], kind="stable")]
    values = used[order]
    starts = np.concatenate(([True], np.diff(values) > tolerance))
    group = np.cumsum(starts) - 1
    first = np.flatnonzero(starts)
    last = np.append(first[1:], len(values)) - 1
    spans = values[last] - values[first]
    widest = int(np.argmax(spans))
    if spans[widest] > tolerance:
        warn(
            f"depth_tolerance {tolerance:g} chains {last[widest] - first[widest] + 1} depths from "
            f"{values[first[widest]]:g} to {values[last[widest]]:g} into one group of equal depth, wider than "
            f"the tolerance ({int(np.sum(spans > tolerance))} such groups): their pairs take the rule for equal "
            "depths although some differ by more",
            DepthTieWarning,
        )
    tied = np.array(depths, dtype=np.float64)
    tied[order] = values[first][group]
    return tied


class DepthTieWarning(UserWarning):
    """Depths tied by a tolerance into groups wider than the tolerance itself."""
