"""Adjusted p-values for a family of tests: Holm's and Benjamini and Hochberg's.

Holm's step-down keeps the chance of any false rejection in the family at
most the level, under any dependence between the tests. Benjamini and
Hochberg's step-up keeps the expected share of false rejections among the
rejections (the false discovery rate) at most the level, for independent
or positively dependent tests (PRDS). Both take p-values that are valid
(P(p ≤ t) ≤ t under the null), as the Monte Carlo p-values of the controls
are. NaN p-values (tests that could not be made) stay out of the family and
stay NaN.
"""

import numpy as np

__all__ = ["ADJUSTMENTS", "holm", "benjamini_hochberg", "adjusted", "p_text"]

# The names `adjust=` takes, and the column each fills.
ADJUSTMENTS = {"holm": "p_holm", "bh": "p_bh"}


def _family(p):
    p = np.asarray(p, np.float64)
    if p.ndim != 1:
        raise ValueError(f"p-values must be 1-D, got shape {p.shape}")
    tested = np.flatnonzero(np.isfinite(p))
    if np.any((p[tested] < 0) | (p[tested] > 1)):
        raise ValueError("p-values must lie between 0 and 1")
    return p, tested


def holm(p):
    """Holm's adjusted p-values: the k-th smallest of m times (m − k + 1), made non-decreasing, at most 1."""
    p, tested = _family(p)
    adjusted = np.full(p.shape, np.nan)
    m = len(tested)
    if m:
        order = tested[np.argsort(p[tested], kind="stable")]
        adjusted[order] = np.minimum(np.maximum.accumulate((m - np.arange(m)) * p[order]), 1.0)
    return adjusted


def benjamini_hochberg(p):
    """Benjamini and Hochberg's adjusted p-values: the k-th smallest times m / k, made non-decreasing from
    the largest down, at most 1."""
    p, tested = _family(p)
    adjusted = np.full(p.shape, np.nan)
    m = len(tested)
    if m:
        order = tested[np.argsort(p[tested], kind="stable")]
        scaled = p[order] * m / np.arange(1, m + 1)
        adjusted[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    return adjusted


def adjusted(p, method):
    """The p-values adjusted by `method`, "holm" or "bh"."""
    if method == "holm":
        return holm(p)
    if method == "bh":
        return benjamini_hochberg(p)
    raise ValueError(f"adjust must be one of {', '.join(repr(name) for name in ADJUSTMENTS)}, got {method!r}")


def p_text(p):
    """A p-value in two significant digits; one that underflows to 0 as "<1e-300"."""
    if p != p:
        return "-"
    return "<1e-300" if p == 0 else f"{p:.2g}"
