"""Adjusted p-values: Holm's step-down and Benjamini and Hochberg's step-up, against their definitions."""

import numpy as np
import pytest

from linkgen_tools.adjust import adjusted, benjamini_hochberg, holm, p_text


def holm_by_definition(p):
    """max over the k smallest of (m - j + 1) p_(j), at most 1, for the k-th smallest."""
    order = np.argsort(p, kind="stable")
    m = len(p)
    out = np.empty(m)
    for rank, index in enumerate(order):
        out[index] = min(1.0, max((m - j) * p[order[j]] for j in range(rank + 1)))
    return out


def bh_rejections(p, level):
    """The step-up rule itself: reject the k smallest for the largest k with p_(k) <= k level / m."""
    order = np.argsort(p, kind="stable")
    m = len(p)
    passing = [k for k in range(1, m + 1) if p[order[k - 1]] <= k * level / m]
    rejected = np.zeros(m, bool)
    if passing:
        rejected[order[: max(passing)]] = True
    return rejected


@pytest.mark.parametrize("seed", range(5))
def test_adjustments_follow_their_definitions(seed):
    rng = np.random.default_rng(seed)
    # A mix of small and uniform p-values, with ties as Monte Carlo p-values have.
    p = np.concatenate([rng.uniform(0, 0.01, 8), rng.uniform(0, 1, 30)])
    p = np.round(p * 200) / 200
    assert np.allclose(holm(p), holm_by_definition(p))
    scipy_stats = pytest.importorskip("scipy.stats")
    assert np.allclose(benjamini_hochberg(p), scipy_stats.false_discovery_control(p, method="bh"))
    for level in (0.01, 0.05, 0.2):
        assert np.array_equal(benjamini_hochberg(p) <= level, bh_rejections(p, level))


def test_untested_rows_stay_out_of_the_family():
    p = np.array([0.01, np.nan, 0.04, 0.03])
    assert np.isnan(holm(p)[1]) and np.isnan(benjamini_hochberg(p)[1])
    assert np.allclose(holm(p)[[0, 2, 3]], holm(p[[0, 2, 3]]))
    assert np.allclose(benjamini_hochberg(p)[[0, 2, 3]], [0.03, 0.04, 0.04])
    assert np.all(np.isnan(holm(np.array([np.nan, np.nan]))))


@pytest.mark.parametrize(
    "p, method, message",
    [([0.1, 1.5], "bh", "between 0 and 1"), ([0.1], "bonferroni", "adjust must be one of"), ([[0.1]], "holm", "1-D")],
)
def test_bad_families_are_refused(p, method, message):
    with pytest.raises(ValueError, match=message):
        adjusted(p, method)


def test_p_text_names_an_underflow():
    assert p_text(0.0) == "<1e-300" and p_text(0.0123) == "0.012" and p_text(float("nan")) == "-"
