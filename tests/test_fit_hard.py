"""Fits on hard data: rising rates, far blocks, a single type, empty blocks.

Each fit must reach the maximum of the likelihood with the sampler's own
acceptance: a finite log-likelihood, and, wherever the model describes the
data, expected edges (Σ π over an entry's pairs) within 3·√observed of the
observed ones in every entry; where it cannot, or where the maximum lies on a
boundary, a warning that names the entry.
"""

import warnings
from types import SimpleNamespace

import numpy as np
import pytest

import linkgen_tools as lt
from linkgen_tools import fit
from linkgen_tools.fit import histograms


def acceptance(q):
    """The sampler's exact connection probability of a pair of probability q."""
    return np.where(q <= 0, 0.0, np.where(q >= 1, 1.0, np.ceil(q * 2.0**24) / 2.0**24))


def distances(xyz):
    diff = xyz[:, None, :] - xyz[None, :, :]
    return np.sqrt((diff[..., 0] ** 2 + diff[..., 1] ** 2) + diff[..., 2] ** 2)


def fitted(call, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args, **kwargs)
    return result, [str(w.message) for w in caught]


def exact_expected(result, xyz, mtypes):
    """Σ π per type pair over the actual pairs, by the sampler's own rule."""
    table = np.array(result.params[0], np.float64)
    if result.model == "DD2_block_pre":
        table = np.repeat(table[:, None, :], table.shape[0], axis=1)
    rule = table[mtypes[:, None], mtypes[None, :]]
    with np.errstate(over="ignore", invalid="ignore"):
        prob = acceptance(np.exp(distances(xyz) * -rule[..., 1]) * rule[..., 0])
    np.fill_diagonal(prob, 0.0)
    count = table.shape[0]
    out = np.zeros((count, count))
    np.add.at(out, (mtypes[:, None].repeat(len(xyz), 1), mtypes[None, :].repeat(len(xyz), 0)), prob)
    return out


def observed_table(edges, mtypes, count):
    out = np.zeros((count, count))
    np.add.at(out, (mtypes[np.asarray(edges.row)], mtypes[np.asarray(edges.col)]), 1)
    return out


def assert_sound(result):
    """Finite figures, and every entry's expected edges within 3√observed
    unless a warning names it."""
    assert np.isfinite(result.loglik) and np.isfinite(result.aic)
    assert np.all(np.isfinite(result.estimate))
    for row in result.check().rows:
        if abs(row["expected"] - row["observed"]) > 3 * np.sqrt(max(row["observed"], 1)):
            assert any(w.startswith(row["entry"] + ":") for w in result.warnings), row


# --- rising rates -------------------------------------------------------------


@pytest.fixture(scope="module")
def rising_capped():
    """Source type 2 connects more often the farther apart (up to a cap of
    one half); the other types connect less often. Few edges per entry in
    some blocks, as in small measured circuits."""
    rng = np.random.default_rng(2)
    n = 280
    xyz = rng.uniform(0, 100, (n, 3))
    mtypes = rng.integers(0, 3, n).astype(np.uint8)
    d = distances(xyz)
    prob = np.where(mtypes[:, None] == 2, np.minimum(4e-4 * np.exp(d / 14.6), 0.5), 0.01 * np.exp(-d / 30))
    np.fill_diagonal(prob, 0)
    row, col = np.nonzero(rng.random((n, n)) < prob)
    return {"xyz": xyz, "mtypes": mtypes, "edges": SimpleNamespace(row=row, col=col, n=n)}


@pytest.mark.parametrize("model", ["dd2_block", "dd2_block_pre", "dd2"])
def test_rising_rates_give_a_finite_maximum_and_name_the_entries_they_cannot_describe(model, rising_capped):
    g = rising_capped
    call = getattr(fit, model)
    args = (g["edges"], g["xyz"]) if model == "dd2" else (g["edges"], g["mtypes"], g["xyz"])
    result, caught = fitted(call, *args)
    assert_sound(result)
    assert any(result.model in w for w in caught) == bool(result.warnings)
    if model != "dd2":
        assert np.all(result.estimate[2, ..., 1] < 0)  # the rate rises for source type 2


def test_rising_rate_fit_sits_at_the_maximum_of_the_exact_likelihood(rising_capped):
    # An independent optimiser on the exact per-pair likelihood of one entry
    # finds nothing better than the fit.
    from scipy.optimize import minimize

    g = rising_capped
    result, _ = fitted(fit.dd2_block_pre, g["edges"], g["mtypes"], g["xyz"])
    xyz, mtypes = g["xyz"], g["mtypes"]
    source = np.flatnonzero(mtypes == 2)
    d = distances(xyz)[source]
    adjacency = np.zeros((len(xyz), len(xyz)), bool)
    adjacency[np.asarray(g["edges"].row), np.asarray(g["edges"].col)] = True
    connected = adjacency[source]
    off = np.ones_like(connected)
    off[np.arange(len(source)), source] = False

    def minus_loglik(z):
        prob = np.clip(np.exp(z[0] - z[1] * d) + 2.0**-25, 2.0**-24, 1.0)
        with np.errstate(divide="ignore"):
            terms = np.where(connected, np.log(prob), np.log1p(-prob))
        value = -np.sum(terms[off])
        return value if np.isfinite(value) else 1e300

    a, b = result.estimate[2]
    at_fit = minus_loglik([np.log(a), b])
    better = minimize(
        minus_loglik, [np.log(a), b], method="Nelder-Mead", options={"xatol": 1e-9, "fatol": 1e-9, "maxiter": 4000}
    )
    assert at_fit < 1e300 and better.fun > at_fit - 0.05


@pytest.mark.parametrize("a, b", [(1e-3, -1 / 15), (1e-4, -1 / 12), (1e-5, -0.1), (0.02, -0.01)])
def test_rising_rates_drawn_by_the_sampler_are_fitted_back(a, b):
    # Far pairs reach q ≥ 1 for the steeper rules: they must all connect.
    rng = np.random.default_rng(1)
    n = 300
    xyz = rng.uniform(0, 100, (n, 3))
    mtypes = rng.integers(0, 3, n).astype(np.uint8)
    table = [(0.3, 0.03), (0.1, 0.01), (a, b)]
    edges = lt.DD2_block_pre(n, table, mtypes, xyz, 4, 1, 2)
    result, caught = fitted(fit.dd2_block_pre, edges, mtypes, xyz)
    assert_sound(result)
    assert result.check().worst <= 3.0
    saturated = a * np.exp(-b * distances(xyz).max()) >= 1
    assert any("q reaches 1" in w for w in result.warnings) == saturated
    expected = exact_expected(result, xyz, mtypes).sum(axis=1)
    observed = observed_table(edges, mtypes, 3).sum(axis=1)
    assert np.all(np.abs(expected - observed) <= 3 * np.sqrt(observed))


# --- far blocks -----------------------------------------------------------------


@pytest.fixture(scope="module")
def far_blocks():
    """Two clusters of 300 nodes 1000 apart; the edges between them sit on
    their nearest pairs (a steep decay that needs an amplitude of 10^29)."""
    rng = np.random.default_rng(5)
    n = 600
    mtypes = np.repeat([0, 1], n // 2).astype(np.uint8)
    xyz = rng.uniform(0, 100, (n, 3))
    xyz[mtypes == 1, 0] += 1000.0
    b = 0.08
    a = 0.02 * np.exp(b * 900.0)
    table = [[(0.3, 0.03), (a, b)], [(a, b), (0.3, 0.03)]]
    return {"xyz": xyz, "mtypes": mtypes, "table": table, "edges": lt.DD2_block(n, table, mtypes, xyz, 4, 1, 2)}


def test_far_blocks_are_fitted_to_their_edges(far_blocks):
    g = far_blocks
    result, _ = fitted(fit.dd2_block, g["edges"], g["mtypes"], g["xyz"])
    assert_sound(result)
    assert result.check().worst <= 3.0
    expected = exact_expected(result, g["xyz"], g["mtypes"])
    observed = observed_table(g["edges"], g["mtypes"], 2)
    assert observed[0, 1] > 10 and observed[1, 0] > 10
    assert np.all(np.abs(expected - observed) <= 3 * np.sqrt(np.maximum(observed, 1)))


def test_controls_from_far_block_params_have_the_observed_edges(far_blocks):
    g = far_blocks
    result, _ = fitted(fit.dd2_block, g["edges"], g["mtypes"], g["xyz"])
    observed = observed_table(g["edges"], g["mtypes"], 2)
    draws = [
        observed_table(lt.DD2_block(600, *result.params, g["mtypes"], g["xyz"], 4, seed, 9), g["mtypes"], 2)
        for seed in range(20)
    ]
    mean = np.mean(draws, axis=0)
    # 20 draws: the mean's spread is √(observed / 20).
    assert np.all(np.abs(mean - observed) <= 3 * np.sqrt(observed) / np.sqrt(20) + 1)


# --- a single type, empty blocks ----------------------------------------------


def test_a_single_type_fits_as_the_plain_distance_model():
    rng = np.random.default_rng(8)
    n = 400
    xyz = rng.uniform(0, 100, (n, 3))
    edges = lt.DD2(n, 0.002, -0.03, xyz, 4, 3, 4)
    mtypes = np.zeros(n, np.uint8)
    plain, _ = fitted(fit.dd2, edges, xyz)
    typed, _ = fitted(fit.dd2_block, edges, mtypes, xyz)
    assert_sound(plain) and assert_sound(typed)
    assert plain.check().worst <= 3.0 and typed.check().worst <= 3.0
    assert typed.estimate[0, 0] == pytest.approx(plain.estimate, rel=1e-6)


def test_empty_blocks_are_named_and_expect_no_edges():
    rng = np.random.default_rng(9)
    n = 500
    xyz = rng.uniform(0, 100, (n, 3))
    mtypes = rng.choice(np.array([0, 1, 3], np.uint8), n)  # type 2 absent
    table = [[(0.3, 0.03), (0.0, 0.0), (0.1, 0.01), (0.2, 0.02)] for _ in range(4)]
    edges = lt.DD2_block(n, table, mtypes, xyz, 4, 5, 6)
    result, caught = fitted(fit.dd2_block, edges, mtypes, xyz)
    assert_sound(result)
    assert result.check().worst <= 3.0
    assert result.unfitted[(2, 2)] == "no pairs"
    zero = [w for w in result.warnings if "a = 0" in w]
    assert sorted(w.split(":")[0] for w in zero) == ["0 → 1", "1 → 1", "3 → 1"]
    assert all(result.params[0][t][1][0] == 0.0 for t in (0, 1, 3))
    assert any("0 → 1" in w for w in caught)


# --- one model, one rule the data contradict ---------------------------------------


def test_dd3_reports_each_depth_rule_and_names_the_one_the_data_contradict():
    rng = np.random.default_rng(10)
    n = 600
    xyz = rng.uniform(0, 100, (n, 3))
    depths = rng.integers(0, 3, n).astype(float)
    # Equal-depth pairs connect far more often than ½·a1·a2 allows.
    d = distances(xyz)
    equal = depths[:, None] == depths[None, :]
    prob = np.where(equal, 0.3 * np.exp(-d / 40), 0.1 * np.exp(-d / 40))
    np.fill_diagonal(prob, 0)
    row, col = np.nonzero(rng.random((n, n)) < prob)
    result, caught = fitted(fit.dd3, (row, col), xyz, depths)
    entries = {r["entry"]: r for r in result.check().rows}
    assert set(entries) == {"shallower source (a1, b1)", "deeper source (a2, b2)", "equal depth (a1·a2/2, b1 + b2)"}
    assert_sound(result)
    assert any(w.startswith("equal depth") for w in result.warnings)
    assert "equal depth" in str(result)

    # The same layout drawn from the model itself: every rule holds.
    edges = lt.DD3(n, 0.4, 0.03, 0.2, 0.02, xyz, depths, 4, 1, 2)
    result, _ = fitted(fit.dd3, edges, xyz, depths)
    assert result.check().worst <= 3.0 and not result.warnings


# --- sizes a user can pass ------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda x, t: fit.dd2(([0], [1]), x, bins=10**9),
        lambda x, t: fit.dd3(([0], [1]), x, np.zeros(len(x)), bins=10**9),
        lambda x, t: fit.dd2_block(([0], [1]), t, x, bins=2**40),
        lambda x, t: fit.dd2_block_pre(([0], [1]), t, x, bins=1),
    ],
)
def test_a_bin_count_beyond_the_limit_is_refused_before_anything_is_counted(call, monkeypatch):
    def never(*args, **kwargs):
        raise AssertionError("histogram allocated")

    monkeypatch.setattr(histograms, "unordered_pair_counts", never)
    xyz = np.random.default_rng(1).uniform(0, 1, (20, 3))
    with pytest.raises(ValueError, match="bins must lie between 2 and"):
        call(xyz, np.zeros(20, np.uint8))


@pytest.mark.parametrize(
    "mtypes, words",
    [
        (np.array([0, 100_000]), "0 .. 255"),
        (np.array([f"t{i}" for i in range(300)]), "at most 256"),
    ],
)
def test_more_types_than_the_models_take_are_refused(mtypes, words):
    xyz = np.zeros((len(mtypes), 3))
    with pytest.raises(ValueError, match=words):
        fit.sbm(([0], [1]), mtypes)
    with pytest.raises(ValueError, match=words):
        fit.dd2_block(([0], [1]), mtypes, xyz + np.arange(len(mtypes))[:, None])


def test_er_without_n_says_what_it_needs():
    with pytest.raises(ValueError, match="n="):
        fit.er(([0, 1], [1, 0]))


def test_a_long_table_naming_a_type_beyond_255_is_refused(tmp_path):
    from linkgen_tools.errors import InputError
    from linkgen_tools.io.tables import read_table

    path = tmp_path / "table.csv"
    path.write_text("source,target,a,b\n0,0,0.1,0.01\n100000,0,0.1,0.01\n")
    with pytest.raises(InputError, match="type 100000 .* types are 0 to 255"):
        read_table(path, "DD2_block")


def test_a_rate_below_the_sampler_resolution_is_named():
    n = 5000  # 2.5·10^7 pairs, one edge: p = 4·10^-8 < 2^-24
    result, caught = fitted(fit.er, ([0], [1]), n=n)
    assert any("below the sampler's resolution" in w for w in result.warnings)
    assert result.check().rows[0]["expected"] == pytest.approx(n * (n - 1) * 2.0**-24)


def random_histograms(count, seed=0):
    """Histograms of one distance rule of every kind: rising and falling rates,
    bins far from 0, rules whose far or near bins all connect."""
    rng = np.random.default_rng(seed)
    for case in range(count):
        bins = int(rng.integers(50, 3000))
        lo = int(rng.integers(0, bins - 10))
        pairs = np.zeros(bins, np.int64)
        hi = int(rng.integers(lo + 5, bins))
        pairs[lo:hi] = rng.integers(1, 2000, hi - lo) * (rng.random(hi - lo) < 0.8)
        centre = np.arange(bins) + 0.5
        b = rng.uniform(-0.05, 0.3) * (10 / (hi - lo))
        log_a = rng.uniform(-12, 2) + b * centre[lo]
        prob = np.clip(np.exp(log_a - b * centre) + 2.0**-25, 2.0**-24, 1)
        yield case, pairs, rng.binomial(pairs, prob), (log_a, b)


# Kinks where a fully connected bin reaches q = 1 (38, 239), rising rates
# whose edges sit only on the farthest bins (10, 275: no finite maximum),
# and ordinary rules.
HARD_CASES = {0, 1, 2, 3, 10, 38, 239, 275}


def test_single_rule_fits_are_never_beaten_by_an_independent_optimiser():
    from scipy.optimize import minimize

    from linkgen_tools.fit.distance import _fit_single
    from linkgen_tools.fit.likelihood import Term, expected_edges, loglik

    for case, pairs, edges, truth in random_histograms(max(HARD_CASES) + 1):
        if case not in HARD_CASES or edges.sum() == 0:
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            found = _fit_single(1.0, pairs, edges)
        term = Term.from_histogram(1.0, pairs, edges)
        ours = loglik([term], found.theta)

        def minus(z, term=term):
            value = loglik([term], np.array([np.exp(z[0]), z[1]]))
            return -value if np.isfinite(value) else 1e300

        best = max(
            -minimize(minus, start, method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 5000}).fun
            for start in ([np.log(edges.sum() / pairs.sum()), 0.0], truth)
        )
        assert np.isfinite(ours)
        if not any("no finite maximum" in note for note in found.notes):
            assert ours >= best - 1e-6, (case, ours, best, found.notes)
        assert abs(expected_edges(term, found.theta) - edges.sum()) <= 3 * np.sqrt(edges.sum())


@pytest.mark.parametrize("model", ["dd2", "dd2_block"])
def test_edges_on_exactly_the_near_pairs_stop_at_finite_parameters_with_a_warning(model):
    # Every pair closer than 8 connects, no other: the likelihood rises as the
    # decay steepens without end. The fit stops at finite parameters, says
    # that no finite maximum exists, and still expects the observed edges.
    rng = np.random.default_rng(1)
    n = 300
    xyz = rng.uniform(0, 100, (n, 3))
    row, col = np.nonzero((distances(xyz) < 8) & ~np.eye(n, dtype=bool))
    mtypes = (xyz[:, 0] > 50).astype(np.uint8)
    args = ((row, col), xyz) if model == "dd2" else ((row, col), mtypes, xyz)
    result, caught = fitted(getattr(fit, model), *args)
    assert np.all(np.isfinite(result.estimate)) and np.isfinite(result.loglik)
    assert all(np.isfinite(v) for v in np.ravel(result.params[0] if model != "dd2" else result.params))
    assert any("no finite maximum" in w for w in result.warnings)
    assert any("no finite maximum" in w for w in caught)
    assert result.check().worst <= 3.0


# Distances that fix only a combination of the parameters: the warning names what
# is not determined and what is.
TETRAHEDRON = np.array([[1, 1, 1], [1, -1, -1], [-1, 1, -1], [-1, -1, 1]], float)


@pytest.mark.parametrize(
    "case, message",
    [
        ("all positions equal", r"b is not determined: all positions are equal.*only a, the connection probability"),
        ("one distance", r"a and b are not determined apart: every pair lies at a distance in .*a·exp\(−b·d\)"),
    ],
)
def test_a_dd2_fit_says_which_parameter_the_distances_leave_open(case, message):
    if case == "all positions equal":
        xyz = np.zeros((300, 3))
    else:
        xyz = np.repeat(TETRAHEDRON, 1, axis=0)
    n = len(xyz)
    graph = lt.DD2(n, 0.6, 0.01, xyz, 2, 5, 6)
    with pytest.warns(UserWarning, match=message):
        result = fit.dd2(graph, xyz)
    assert result.n_params == 1
    # No binning shift measured in standard errors that are not there.
    (binning,) = [line for line in str(result).splitlines() if "distance bins of width" in line]
    assert ("not measured" in binning) == bool(np.isnan(result.stderr).all())
    if case == "all positions equal":
        assert result.params == (pytest.approx(len(graph) / (n * (n - 1))), 0.0)
        assert np.isfinite(result.stderr[0]) and np.isnan(result.stderr[1])
