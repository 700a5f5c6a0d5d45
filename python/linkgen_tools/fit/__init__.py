"""Fit the connectivity models to an observed graph.

One function per model, `fit.<model name in lower case>` (its row of
`catalog.REGISTRY` names the family in `FAMILIES` that fits it), takes the
observed edges and the node data that the model's sampler takes, and returns a `FitResult` whose `params` are the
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

from .comparison import Comparison, compare
from .distance import MIN_EDGES, MIN_PAIRS
from .families import FAMILIES, FITS
from .histograms import DEFAULT_BINS
from .observed import type_codes
from .p1 import VariantFit
from .result import Check, Entry, FitResult


# One fit per model, `fit.<name in lower case>`, from its row alone (see `families`).
def __getattr__(name):
    try:
        return FITS[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__():
    return sorted([*globals(), *FITS])


__all__ = [
    "FitResult",
    "VariantFit",
    "Check",
    "Entry",
    "Comparison",
    "type_codes",
    *FITS,
    "compare",
    "FAMILIES",
    "DEFAULT_BINS",
    "MIN_PAIRS",
    "MIN_EDGES",
]
