"""Fit the connectivity models to an observed graph.

One function per model takes the observed edges and the node data that the
model's sampler takes, and returns a `FitResult` whose `params` are the
sampler's own arguments between `n` and the node data::

    from linkgen_tools import fit
    result = fit.dd2(observed, xyz)
    controls = linkgen_tools.DD2(n, *result.params, xyz, shares)

Every fit is maximum likelihood over all n·(n−1) ordered pairs, with the
sampler's acceptance rule: a pair of probability q connects with probability
⌈q · 2^24⌉ / 2^24. ER and SBM are closed form (`threshold`); the distance
models are fitted on histograms of the pairs' distances (`distance`). The
observed edges may take any of the forms `observed` describes, and type
columns may hold names, which stay on the fit (`type_names`) and in its
printout, plots and params. Every fit takes a `label` for `compare` and keeps
the node data it used (`nodes`).

Where a maximum lies on a boundary, does not exist, gives an entry
expected edges more than 3·√observed from the observed ones, or gives a
distance entry a rule whose shape over distance misses its edges (the shape
check, `fit.shape`, at the family level `shape.SHAPE_LEVEL` after Holm's
adjustment across the entries), `FitResult.warnings` says so, naming the
entry and the distance bins, and so does a Python warning.
`FitResult.check()` sets observed and expected edges (Σ π over the pairs) of
every entry side by side, with the shape check of each distance entry.

Every fit also takes degrees=True and reciprocity=True (either or both) for
the p1 variant of its model (`p1`): each node's propensities and the
reciprocity, fitted by maximum likelihood over all pairs.
"""

from . import distance, threshold
from .comparison import Comparison, compare
from .distance import MIN_EDGES, MIN_PAIRS
from .histograms import DEFAULT_BINS
from .observed import type_codes
from .p1 import VariantFit, with_variant
from .result import Check, Entry, FitResult

er = with_variant(threshold.er)
sbm = with_variant(threshold.sbm)
dd2 = with_variant(distance.dd2)
dd3 = with_variant(distance.dd3)
dd2_block_pre = with_variant(distance.dd2_block_pre)
dd2_block = with_variant(distance.dd2_block)

__all__ = [
    "FitResult",
    "VariantFit",
    "Check",
    "Entry",
    "Comparison",
    "type_codes",
    "er",
    "sbm",
    "dd2",
    "dd3",
    "dd2_block_pre",
    "dd2_block",
    "compare",
    "DEFAULT_BINS",
    "MIN_PAIRS",
    "MIN_EDGES",
]
