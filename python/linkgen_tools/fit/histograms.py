"""Distance histograms of all node pairs and of the observed edges.

The likelihood of a distance model over all n·(n−1) ordered pairs needs, per
distance bin, how many pairs there are and how many of them are edges. The pair
counts take O(n²) time and O(bins) memory, spread over worker threads: in the
native helper where it is built, else in numpy, visiting the pairs in tiles of
a few hundred thousand that are turned into bin indices by vectorised numpy
(which releases the interpreter lock inside its loops) and counted.

Only unordered pairs i < j are visited: the distance is symmetric, so the
ordered counts follow from them (see `ordered_counts`).
"""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

try:
    from linkgen_tools import _fit_native as _native
except ImportError:
    _native = None

from linkgen_tools.validation import check_workers

DEFAULT_BINS = 1 << 16
# Upper limit on groups² · classes · bins cells held by one result, so that
# a model with many node types trades bin resolution for memory instead of
# running out of it.
MAX_CELLS = 1 << 24
MIN_BINS = 256
# The most distance bins a fit takes: far finer than any fit needs (the
# binning error shrinks with the square of the bin width) while the
# histograms, a few copies of them and one per worker thread, stay within a
# few hundred megabytes.
MAX_BINS = 1 << 20

_TILE_ROWS = 128
_TILE_COLS = 2048
_TASK_PAIRS = 1 << 22


def check_bins(bins):
    """The bin count a user asked for, refused before anything is allocated
    unless it lies in 2 .. MAX_BINS."""
    if isinstance(bins, bool) or not isinstance(bins, (int, np.integer)):
        raise TypeError(f"bins must be an integer, got {type(bins).__name__}")
    if not 2 <= bins <= MAX_BINS:
        raise ValueError(f"bins must lie between 2 and {MAX_BINS}, got {bins}")
    return int(bins)


def distance_width(xyz, bins):
    """Bin width covering every distance between the given positions."""
    if len(xyz) == 0:
        return 1.0
    extent = xyz.max(axis=0) - xyz.min(axis=0)
    diameter = float(np.sqrt(np.sum(extent * extent)))
    if diameter == 0.0:
        return 1.0
    return diameter * (1.0 + 1e-9) / bins


def bins_for(groups, classes, bins):
    """The bin count to use for a histogram of groups² · classes · bins cells."""
    room = MAX_CELLS // max(1, groups * groups * classes)
    return int(max(MIN_BINS, min(bins, room)))


def _bin_index(dx_rows, dx_cols, inv_width, bins):
    """Bin indices of the distances between two sets of points (3 × m arrays)."""
    diff = dx_rows[0][:, None] - dx_cols[0][None, :]
    total = diff * diff
    np.subtract(dx_rows[1][:, None], dx_cols[1][None, :], out=diff)
    np.multiply(diff, diff, out=diff)
    total += diff
    np.subtract(dx_rows[2][:, None], dx_cols[2][None, :], out=diff)
    np.multiply(diff, diff, out=diff)
    total += diff
    np.sqrt(total, out=total)
    total *= inv_width
    index = total.astype(np.intp)
    np.minimum(index, bins - 1, out=index)
    return index


def _count_block(coords, depths, rows, cols, triangle, inv_width, bins):
    """Counts of the pairs (i, j), i in rows, j in cols, per class and bin.

    With `triangle`, rows and cols are the same range and only j > i counts.
    Class 1 holds the pairs of equal depth (neither depth smaller), class 0
    the others; without depths every pair is class 0.
    """
    classes = 1 if depths is None else 2
    counts = np.zeros(classes * bins, np.int64)
    row_start, row_stop = rows
    col_start, col_stop = cols
    for i0 in range(row_start, row_stop, _TILE_ROWS):
        i1 = min(row_stop, i0 + _TILE_ROWS)
        first_col = i0 if triangle else col_start
        for j0 in range(first_col, col_stop, _TILE_COLS):
            j1 = min(col_stop, j0 + _TILE_COLS)
            index = _bin_index(coords[:, i0:i1], coords[:, j0:j1], inv_width, bins)
            if depths is not None:
                di = depths[i0:i1, None]
                dj = depths[None, j0:j1]
                equal = ~((di < dj) | (di > dj))
                index += equal * bins
            if triangle and j0 < i1:
                keep = np.arange(i0, i1)[:, None] < np.arange(j0, j1)[None, :]
                index = index[keep]
            counts += np.bincount(index.ravel(), minlength=classes * bins)
    return counts


def _tasks(bounds, pairs_per_task):
    """Split the group-pair blocks into tasks of about pairs_per_task pairs."""
    tasks = []
    groups = len(bounds) - 1
    for g in range(groups):
        g0, g1 = bounds[g], bounds[g + 1]
        for h in range(g, groups):
            h0, h1 = bounds[h], bounds[h + 1]
            if g1 - g0 == 0 or h1 - h0 == 0:
                continue
            width = max(1, h1 - h0)
            step = max(_TILE_ROWS, (pairs_per_task // width) // _TILE_ROWS * _TILE_ROWS)
            for r0 in range(g0, g1, step):
                r1 = min(g1, r0 + step)
                if g == h:
                    tasks.append((g, h, (r0, r1), (g0, g1), True))
                else:
                    tasks.append((g, h, (r0, r1), (h0, h1), False))
    return tasks


def unordered_pair_counts(xyz, width, bins, groups=None, depths=None, workers=None, numpy_only=False):
    """Counts of unordered pairs i < j by (class, group of i, group of j, bin).

    `xyz` is an (n, 3) array; `groups` an optional array of n small integers
    (0 .. G−1) and `depths` an optional array of n depths. With groups, the
    nodes are visited sorted by group and an unordered pair is counted under
    (group of the lower-sorted node, group of the other), so only the blocks
    g ≤ h are filled. Returns an int64 array of shape (classes, G, G, bins).

    The counting runs in linkgen_tools' native helper where it is built, and
    in numpy otherwise (or with `numpy_only`); both give the same counts.
    """
    n = len(xyz)
    if groups is None:
        groups = np.zeros(n, np.intp)
        count = 1
    else:
        groups = np.asarray(groups, np.intp)
        count = int(groups.max()) + 1 if n else 1
    order = np.argsort(groups, kind="stable")
    bounds = np.searchsorted(groups[order], np.arange(count + 1))
    coords = np.ascontiguousarray(xyz[order].T, dtype=np.float64)
    sorted_depths = None if depths is None else np.ascontiguousarray(depths[order])
    classes = 1 if depths is None else 2
    inv_width = 1.0 / width
    workers = check_workers(workers)
    if _native is not None and not numpy_only:
        counts = _native.unordered_pair_counts(coords, sorted_depths, bounds.astype(np.int64), inv_width, bins, workers)
        return counts.transpose(2, 0, 1, 3)
    result = np.zeros((count, count, classes * bins), np.int64)
    tasks = _tasks(bounds, _TASK_PAIRS)
    lock = threading.Lock()

    def run(task):
        g, h, rows, cols, triangle = task
        counts = _count_block(coords, sorted_depths, rows, cols, triangle, inv_width, bins)
        with lock:
            result[g, h] += counts

    if workers == 1 or len(tasks) <= 1:
        for task in tasks:
            run(task)
    else:
        with ThreadPoolExecutor(max_workers=workers) as pool:
            for future in [pool.submit(run, task) for task in tasks]:
                future.result()
    return result.reshape(count, count, classes, bins).transpose(2, 0, 1, 3)


def edge_distances(xyz, row, col):
    """Distances of the given pairs, evaluated as the sampler does."""
    dx = xyz[row, 0] - xyz[col, 0]
    dy = xyz[row, 1] - xyz[col, 1]
    dz = xyz[row, 2] - xyz[col, 2]
    return np.sqrt((dx * dx + dy * dy) + dz * dz)


def edge_counts(xyz, row, col, width, bins, groups=None, count=1, classes=None, nclasses=1):
    """Counts of the observed edges by (class, group of row, group of col, bin)."""
    # The same arithmetic as the pair counts, so an edge lands in its pair's bin.
    index = np.minimum((edge_distances(xyz, row, col) * (1.0 / width)).astype(np.intp), bins - 1)
    if groups is not None:
        index = index + (groups[row] * count + groups[col]) * bins
    if classes is not None:
        index = index + classes * (count * count * bins)
    counts = np.bincount(index, minlength=nclasses * count * count * bins)
    return counts.reshape(nclasses, count, count, bins)


def merge_bins(counts):
    """The same histogram with every two neighbouring bins merged (last axis)."""
    bins = counts.shape[-1]
    if bins % 2:
        counts = np.concatenate([counts, np.zeros(counts.shape[:-1] + (1,), counts.dtype)], axis=-1)
    return counts.reshape(counts.shape[:-1] + (-1, 2)).sum(axis=-1)
