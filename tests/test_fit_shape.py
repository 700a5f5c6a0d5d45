"""The shape check of a fit: its reference law, its calibration on graphs of the fitted model, its power."""

import warnings

import numpy as np
import pytest

import linkgen_tools as lt
from linkgen_tools import demo, fit, seeding
from linkgen_tools.fit import shape

pytestmark = pytest.mark.no_leak_check

stats = pytest.importorskip("scipy.stats")
integrate = pytest.importorskip("scipy.integrate")


def convolved_tail(x, ones, density):
    """P(χ²_ones + B > x) for B of the given density on [0, ∞), by direct integration."""
    inside = integrate.quad(lambda b: density(b) * stats.chi2.sf(x - b, ones), 0, x, epsabs=0, epsrel=1e-11)[0]
    beyond = integrate.quad(density, x, np.inf, epsabs=0, epsrel=1e-11)[0]
    return inside + beyond


@pytest.mark.parametrize("x", [2.0, 15.0, 40.0, 80.0, 150.0])
def test_the_reference_law_is_the_convolution_of_its_parts(x):
    # Half of χ²_2 is the exponential law of mean 1.
    expected = convolved_tail(x, 18, lambda b: np.exp(-b))
    assert shape.weighted_chi2_sf(x, 18, [0.5, 0.5]) == pytest.approx(expected, rel=1e-8)
    # One partial weight w: B = w·χ²_1.
    w = 0.3
    expected = convolved_tail(x, 5, lambda b: stats.chi2.pdf(b / w, 1) / w)
    assert shape.weighted_chi2_sf(x, 5, [w]) == pytest.approx(expected, rel=1e-6)
    # No partial weights: the χ² tail itself; all weights 0: a law at 0.
    assert shape.weighted_chi2_sf(x, 7, []) == stats.chi2.sf(x, 7)
    assert shape.weighted_chi2_sf(x, 7, [0.0, 0.0]) == stats.chi2.sf(x, 7)


def shape_p_values(count, n, sampler, fitter, key):
    """Shape p-values of `count` fits, each to a graph drawn with seeds from a strong mix."""
    values = []
    for k in range(count):
        seeds = seeding.derive_seeds(20261220, 3, "shape", key, k)
        graph = sampler(seeds)
        with warnings.catch_warnings():
            # A fit that describes its graph still fails at the family level now and then.
            warnings.simplefilter("ignore", UserWarning)
            result = fitter(graph)
        values.append([entry.shape for entry in result.entries])
    return values


def test_shape_p_values_are_uniform_on_graphs_of_the_fitted_model():
    """The derived law against the law that ignores the fit: the test tells them apart.

    300 fits; a KS test at the 0.001 level accepts the derived p-values and
    rejects those of χ² with as many degrees of freedom as bins (the law
    without the fit's correction, whose p-values are too large: under it the
    KS p was 6e-8 in this set-up).
    """
    n = 400
    xyz = np.random.default_rng(5).uniform(0, 100, (n, 3))
    shapes = shape_p_values(
        300,
        n,
        lambda seeds: lt.DD2(n, 0.5, 0.03, xyz, 4, *seeds),
        lambda graph: fit.dd2(graph, xyz, bins=4096),
        "DD2",
    )
    derived = np.array([s.p for (s,) in shapes])
    uncorrected = np.array([stats.chi2.sf(s.statistic, s.bins) for (s,) in shapes])
    assert stats.kstest(derived, "uniform").pvalue > 1e-3
    assert stats.kstest(uncorrected, "uniform").pvalue < 1e-3
    # The rate of failures at the family level is that level, within three binomial standard errors.
    level = shape.SHAPE_LEVEL
    assert abs(np.mean(derived < level) - level) < 3 * np.sqrt(level * (1 - level) / len(derived))


@pytest.mark.slow
def test_shape_p_values_of_rules_that_share_parameters_are_uniform():
    """DD3's three rules under one joint fit: the correction uses the joint information."""
    n = 300
    xyz = np.random.default_rng(5).uniform(0, 100, (n, 3))
    depths = np.floor(xyz[:, 2] / 25)  # four layers: many pairs of equal depth
    shapes = shape_p_values(
        200,
        n,
        lambda seeds: lt.DD3(n, 0.6, 0.03, 0.4, 0.02, xyz, depths, 4, *seeds),
        lambda graph: fit.dd3(graph, xyz, depths, bins=4096),
        "DD3",
    )
    for rule in range(3):
        p = np.array([entry[rule].p for entry in shapes])
        assert not np.isnan(p).any()
        assert stats.kstest(p, "uniform").pvalue > 1e-3


@pytest.fixture(scope="module")
def demo_graph():
    n = 4000
    nodes = demo.population(n)
    measured = lt.DD2_block(*demo.model_calls(n, nodes)["DD2_block"], demo.SHARES, demo.SEED1, demo.SEED2)
    return measured, nodes, np.asarray(demo.type_names())[nodes["mtypes"]]


def test_on_the_demo_distance_alone_fails_by_shape_and_the_typed_fit_passes(demo_graph):
    measured, nodes, names = demo_graph
    with pytest.warns(UserWarning, match=r"all pairs: the fitted rule misses the edges' shape over distance") as caught:
        distance = fit.dd2(measured, nodes["xyz"])
    message = str(caught[0].message)
    # The warning names where: bins of distance, with observed and expected edges.
    assert "edges at 0–52.74" in message and "observed" in message and "expected" in message
    assert distance.check().failed == ["all pairs"]
    row = distance.check().rows[0]
    assert row["shape_p"] < 1e-100 and row["shape_bins"] >= 10
    typed = fit.dd2_block(measured, names, nodes["xyz"])
    check = typed.check()
    assert check.failed == [] and not typed.warnings
    tested = [r for r in check.rows if not r["shape_untested"]]
    assert len(tested) >= 56 and min(r["shape_p_holm"] for r in tested) > shape.SHAPE_LEVEL
    # The printout and the record carry the check.
    assert "shape X²" in str(distance) and "1 of 1 entries miss" in str(distance)
    assert "0 of 64 entries miss" in str(check)
    assert typed.statistics()["check"][0]["shape_p"] == pytest.approx(check.rows[0]["shape_p"])


def test_the_shape_check_is_on_the_fit_plot(demo_graph):
    pytest.importorskip("matplotlib")
    measured, nodes, _ = demo_graph
    with pytest.warns(UserWarning, match="misses the edges' shape"):
        distance = fit.dd2(measured, nodes["xyz"])
    (axes,) = distance.plot().axes
    texts = [text.get_text() for text in axes.texts]
    assert any(text.startswith("shape X²") and "misses in" in text for text in texts)
    labels = axes.get_legend_handles_labels()[1]
    assert "more edges than fitted (|z| > 3)" in labels and "fewer edges than fitted (|z| > 3)" in labels


def test_an_entry_with_few_expected_edges_is_not_tested():
    n = 200
    xyz = np.random.default_rng(2).uniform(0, 100, (n, 3))
    graph = lt.DD2(n, 0.02, 0.05, xyz, 2, 5, 6)
    result = fit.dd2(graph, xyz, bins=4096)
    (row,) = result.check().rows
    assert row["shape_untested"] and np.isnan(row["shape_p"])
    assert "shape not tested" in str(result.check()) and result.check().failed == []
