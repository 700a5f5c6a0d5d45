"""Fitting the models to observed graphs: round trips, counts, inputs, binning."""

import itertools
import warnings

import numpy as np
import pytest

import linkgen_tools as lt
from linkgen_tools import catalog, fit
from linkgen_tools.fit import histograms
from model_cases import MODELS, example_parameters

pytestmark = pytest.mark.no_leak_check

N = 2500
SHARES = 4
# Two-sided level of the intervals checked in the round trips: a true value
# falls outside with probability 1e-6.
LEVEL = 1 - 1e-6
SEEDS = (20261220, 8)


@pytest.fixture(scope="module")
def nodes():
    rng = np.random.default_rng(11)
    xyz = rng.uniform(0.0, 400.0, (N, 3))
    depths = np.floor(xyz[:, 2] / 40.0)  # layers: many pairs of equal depth
    mtypes = rng.integers(0, 3, N).astype(np.uint8)
    return {"xyz": xyz, "depths": depths, "mtypes": mtypes}


TRUE = {
    "ER": (0.01,),
    "SBM": ([[0.01, 0.03, 0.0], [0.002, 0.05, 0.02], [0.1, 0.0005, 0.04]],),
    "DD2": (0.5, 0.02),
    "DD3": (0.4, 0.015, 0.7, 0.03),
    "DD2_block_pre": ([(0.5, 0.03), (0.2, 0.01), (0.8, 0.05)],),
    "DD2_block": (
        [
            [(0.5, 0.03), (0.2, 0.01), (0.3, 0.02)],
            [(0.1, 0.005), (0.6, 0.04), (0.05, 0.0)],
            [(0.3, 0.02), (0.9, 0.08), (0.4, 0.01)],
        ],
    ),
}

# Every other model is fitted at its example call over these nodes' three types.
TRUE.update({model: tuple(example_parameters(model, 3).values()) for model in MODELS if model not in TRUE})

NODE_ARGS = {model: catalog.node_arrays(model) for model in MODELS}

FITS = {model: getattr(fit, model.lower()) for model in MODELS}


def sample(model, params, nodes, seeds=SEEDS):
    node_data = [nodes[k] for k in NODE_ARGS[model]]
    return getattr(lt, model)(N, *params, *node_data, SHARES, *seeds)


def fit_model(model, edges, nodes):
    node_data = [nodes[k] for k in NODE_ARGS[model]]
    if not node_data:
        return FITS[model](edges, n=N)
    return FITS[model](edges, *node_data)


def true_estimate(model):
    params = TRUE[model]
    if not catalog.has_table(model):
        return np.array(params, np.float64)
    return np.array(params[0], np.float64)


def acceptance(q):
    """The sampler's exact connection probability of a pair of probability q."""
    return np.where(q <= 0, 0.0, np.where(q >= 1, 1.0, np.ceil(q * 2.0**24) / 2.0**24))


@pytest.mark.parametrize("model", MODELS)
def test_round_trip_recovers_the_true_parameters_within_the_intervals(model, nodes):
    edges = sample(model, TRUE[model], nodes)
    result = fit_model(model, edges, nodes)
    assert result.model == model and result.n_edges == len(edges)
    assert result.n_pairs == N * (N - 1)
    lower, upper = result.interval(LEVEL)
    truth = true_estimate(model)
    checked = np.isfinite(lower)
    assert np.all((lower[checked] <= truth[checked]) & (truth[checked] <= upper[checked])), (
        result.estimate,
        lower,
        upper,
    )
    if model != "SBM":
        assert checked.all()
    # The fitted parameters go straight back into the sampler.
    again = sample(model, result.params, nodes, seeds=(1, 2))
    assert abs(len(again) - len(edges)) < 6 * np.sqrt(len(edges))


@pytest.mark.parametrize("model", ["DD2", "DD3", "DD2_block_pre", "DD2_block"])
def test_binning_shift_is_far_below_the_standard_error(model, nodes):
    result = fit_model(model, sample(model, TRUE[model], nodes), nodes)
    fitted = result.stderr > 0
    assert np.all(result.binning_error[fitted] < 1e-3 * result.stderr[fitted])


def test_stated_binning_shift_predicts_the_effect_of_coarse_bins(nodes):
    edges = sample("DD2", TRUE["DD2"], nodes)
    fine = fit.dd2(edges, nodes["xyz"])
    coarse = fit.dd2(edges, nodes["xyz"], bins=48)
    moved = np.abs(coarse.estimate - fine.estimate)
    assert np.all(moved > 0.1 * coarse.stderr)  # coarse enough to matter
    assert np.all((moved > 0.5 * coarse.binning_error) & (moved < 2.0 * coarse.binning_error))


def test_sbm_tables_are_the_exact_counts(nodes):
    n = 300
    edges = lt.SBM(n, *TRUE["SBM"], nodes["mtypes"], SHARES, 3, 4)
    result = fit.sbm(edges, nodes["mtypes"], n=n)
    types = nodes["mtypes"][:n].tolist()
    pairs = np.zeros((3, 3), int)
    for r, c in itertools.permutations(range(n), 2):
        pairs[types[r], types[c]] += 1
    counted = np.zeros((3, 3), int)
    for r, c in zip(edges.row.tolist(), edges.col.tolist()):
        counted[types[r], types[c]] += 1
    assert (result.pairs == pairs).all() and (result.edges == counted).all()
    assert np.array_equal(result.estimate, counted / pairs)
    assert result.params[0] == (counted / pairs).tolist()


def test_sbm_accounts_for_type_pairs_without_pairs():
    mtypes = np.array([0, 0, 0, 2, 0, 0], np.uint8)  # type 1 absent, type 2 alone
    result = fit.sbm(([0, 1, 3], [1, 3, 0]), mtypes)
    assert set(result.unfitted) == {(0, 1), (1, 0), (1, 1), (1, 2), (2, 1), (2, 2)}
    assert all(reason == "no pairs" for reason in result.unfitted.values())
    table = np.array(result.params[0])
    assert np.isnan(result.estimate[2, 2]) and table[2, 2] == 0.0
    assert result.estimate[0, 2] == 1 / 5 and result.estimate[2, 0] == 1 / 5
    assert result.n_params == 3
    lt.SBM(6, *result.params, mtypes, 1, 1, 2)  # the table is complete for the sampler


def test_typed_entries_with_too_few_pairs_are_reported_not_fitted(nodes):
    mtypes = nodes["mtypes"].copy()
    mtypes[:3] = 3  # a type of three nodes: six pairs among themselves
    table = [[(0.5, 0.02)] * 4 for _ in range(4)]
    edges = lt.DD2_block(N, table, mtypes, nodes["xyz"], SHARES, 5, 6)
    with pytest.warns(UserWarning, match="too few"), pytest.warns(UserWarning, match="3 → 3: a = 0 at the boundary"):
        result = fit.dd2_block(edges, mtypes, nodes["xyz"])
    assert result.unfitted[(3, 3)].startswith("too few pairs (6 pairs")
    assert (0, 0) not in result.unfitted
    pooled = fit.dd2(edges, nodes["xyz"]).estimate[1]
    assert result.estimate[3, 3, 1] == pytest.approx(pooled, rel=1e-9)
    assert np.isnan(result.stderr[3, 3, 1])


def test_an_absent_type_gets_an_entry_the_sampler_never_reads(nodes):
    mtypes = np.where(nodes["mtypes"] == 1, 2, nodes["mtypes"]).astype(np.uint8)
    edges = lt.DD2_block_pre(N, [(0.5, 0.03)] * 3, mtypes, nodes["xyz"], SHARES, 5, 6)
    result = fit.dd2_block_pre(edges, mtypes, nodes["xyz"])
    assert result.unfitted == {(1,): "no pairs"}
    assert result.params[0][1] == (0.0, 0.0)


def test_dd3_with_every_depth_equal_determines_only_product_and_sum(nodes):
    depths = np.zeros(N)
    edges = lt.DD3(N, 0.5, 0.01, 0.8, 0.02, nodes["xyz"], depths, SHARES, 7, 8)
    with pytest.warns(UserWarning, match=r"a1, b1, a2 and b2 are not determined apart.*a1·a2 = .* and b1 \+ b2 = "):
        result = fit.dd3(edges, nodes["xyz"], depths)
    a1, b1, a2, b2 = result.estimate
    assert a1 * a2 == pytest.approx(0.4, rel=0.05) and b1 + b2 == pytest.approx(0.03, rel=0.05)
    assert "only a1·a2" in result.unfitted[("a1", "b1", "a2", "b2")] and result.n_params == 2


def test_dd3_side_without_edges_gets_amplitude_zero(nodes):
    edges = lt.DD3(N, 0.5, 0.02, 0.0, 0.01, nodes["xyz"], nodes["depths"], SHARES, 7, 8)
    with pytest.warns(UserWarning, match="a2 = 0 at the boundary: its pairs hold no edges"):
        result = fit.dd3(edges, nodes["xyz"], nodes["depths"])
    assert result.params[2] == 0.0
    lower, upper = result.interval(LEVEL)
    assert lower[0] <= 0.5 <= upper[0] and lower[1] <= 0.02 <= upper[1]


# The generating model, another, and the entries of the other whose fitted
# rule misses the shape of the edges over distance (none where the other
# has no distance, or where the graph has none to miss).
MISFITS = [
    ("DD2", "ER", []),
    ("SBM", "DD2", []),
    ("DD3", "DD2", ["all pairs"]),
    ("DD2_block", "DD2_block_pre", ["source 0", "source 1", "source 2"]),
    ("DD2_block_pre", "DD2", ["all pairs"]),
    ("ER", "SBM", []),
]


@pytest.mark.parametrize("truth, other, misses", MISFITS)
def test_the_generating_model_scores_best_and_the_other_misses_by_shape(truth, other, misses, nodes):
    edges = sample(truth, TRUE[truth], nodes)
    right = fit_model(truth, edges, nodes)
    if misses:
        with pytest.warns(UserWarning, match="misses the edges' shape over distance"):
            wrong = fit_model(other, edges, nodes)
    else:
        wrong = fit_model(other, edges, nodes)
    assert right.check().failed == [] and wrong.check().failed == misses
    table = fit.compare(wrong, right)
    assert table.best == truth
    if truth != "ER":  # ER is nested in SBM: more parameters fit at least as well
        assert right.loglik > wrong.loglik
    assert str(table).splitlines()[1].startswith(truth)


def test_compare_refuses_fits_of_different_graphs(nodes):
    first = fit.er(sample("ER", (0.01,), nodes), n=N)
    second = fit.er(sample("ER", (0.02,), nodes), n=N)
    with pytest.raises(ValueError, match="same graph"):
        fit.compare(first, second)


def test_loglik_is_the_exact_bernoulli_likelihood_of_the_sampler(nodes):
    n = 400
    xyz = nodes["xyz"][:n]
    edges = lt.DD2(n, 0.6, 0.01, xyz, 2, 9, 10)
    result = fit.dd2(edges, xyz)
    a, b = result.params
    diff = xyz[:, None, :] - xyz[None, :, :]
    d = np.sqrt((diff[..., 0] ** 2 + diff[..., 1] ** 2) + diff[..., 2] ** 2)
    prob = acceptance(np.exp(d * -b) * a)
    adjacency = np.zeros((n, n), bool)
    adjacency[edges.row, edges.col] = True
    off = ~np.eye(n, dtype=bool)
    exact = np.sum(np.log(np.where(adjacency, prob, 1 - prob))[off])
    assert result.loglik == pytest.approx(exact, rel=1e-6)


def test_far_edges_at_the_floor_rate_do_not_bias_the_decay():
    # Pairs whose probability is below 2^-24 still connect when their draw is
    # 0. Here most bins are that far, holding about a thousand such edges; a
    # fit without that floor would read them as a much slower decay.
    from linkgen_tools.fit.distance import _fit_single

    rng = np.random.default_rng(4)
    width, bins, a, b = 1.0, 2000, 0.5, 0.05
    pairs = np.full(bins, 10**7, np.int64)
    centre = (np.arange(bins) + 0.5) * width
    edges = rng.binomial(pairs, acceptance(a * np.exp(-b * centre)))
    assert edges[centre > 400].sum() > 500
    found = _fit_single(width, pairs, edges)
    z = 4.9
    assert np.all(np.abs(found.theta - [a, b]) < z * found.stderr), (found.theta, found.stderr)


def test_every_form_of_observed_edges_gives_the_same_fit(nodes):
    edges = sample("DD2", TRUE["DD2"], nodes)
    reference = fit.dd2(edges, nodes["xyz"])
    forms = [(edges.row, edges.col), edges.to_dict(), edges.to_scipy("csr"), edges.to_scipy("coo")]
    for form in forms:
        assert np.array_equal(fit.dd2(form, nodes["xyz"]).estimate, reference.estimate)


def test_self_loops_and_repeated_edges_are_dropped_and_counted(nodes):
    row = np.array([0, 1, 1, 2, 2, 2])
    col = np.array([1, 2, 2, 2, 0, 0])
    with pytest.warns(UserWarning, match="1 self-loops and 2 repeated"):
        result = fit.er((row, col), n=10)
    assert result.n_edges == 3
    assert result.dropped == {"self_loops": 1, "duplicate_edges": 2}


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda x: fit.dd2(([0], [5]), x[:5]), ValueError, "0 .. 4"),
        (lambda x: fit.dd2(([0], [1]), x[:5], n=6), ValueError, "5 entries, but n is 6"),
        (lambda x: fit.dd2(([0.0], [1.0]), x[:5]), ValueError, "integer"),
        (lambda x: fit.dd2(([0], [1]), np.where(x[:5] > 200, np.nan, x[:5])), ValueError, "non-finite"),
        (lambda x: fit.dd2(([0, 1], [1]), x[:5]), ValueError, "equal length"),
        (lambda x: fit.dd2("edges.csv", x[:5]), TypeError, "Edges object"),
        (lambda x: fit.sbm(([0], [1]), [0, 300]), ValueError, "0 .. 255"),
        (lambda x: fit.er(([0], [1]), n=2).interval(1.5), ValueError, "level"),
    ],
)
def test_bad_input_is_refused_with_a_clear_message(call, error, words, nodes):
    with pytest.raises(error, match=words):
        call(nodes["xyz"])


native = pytest.mark.skipif(histograms._native is None, reason="native helper not built")


@pytest.mark.parametrize("workers, numpy_only", [(1, True), (3, True), (1, False), (3, False)])
def test_pair_histogram_counts_every_unordered_pair_once(workers, numpy_only):
    rng = np.random.default_rng(2)
    m = 260
    xyz = rng.uniform(0, 10, (m, 3))
    groups = rng.integers(0, 3, m)
    depths = rng.integers(0, 4, m).astype(float)
    depths[5] = np.nan
    bins = 50
    width = histograms.distance_width(xyz, bins)
    counts = histograms.unordered_pair_counts(
        xyz, width, bins, groups=groups, depths=depths, workers=workers, numpy_only=numpy_only
    )
    expected = np.zeros_like(counts)
    for i, j in itertools.combinations(range(m), 2):
        d = np.sqrt(np.sum((xyz[i] - xyz[j]) ** 2))
        g, h = sorted((groups[i], groups[j]))
        equal = not (depths[i] < depths[j] or depths[i] > depths[j])
        expected[int(equal), g, h, min(int(d / width), bins - 1)] += 1
    assert np.array_equal(counts, expected)


@native
@pytest.mark.parametrize("groups, with_depths", [(1, False), (1, True), (5, False), (3, True)])
def test_native_pair_histogram_equals_the_numpy_one(groups, with_depths):
    rng = np.random.default_rng(groups * 2 + with_depths)
    m = 3000
    xyz = rng.normal(0, 50, (m, 3))
    xyz[:10] = xyz[10]  # coincident nodes: distance 0
    depths = None
    if with_depths:
        depths = rng.integers(0, 6, m).astype(float)
        depths[:40] = [np.nan, np.inf, -np.inf, -0.0, 0.0] * 8
    labels = rng.integers(0, groups, m)
    for bins in (7, 4096):
        width = histograms.distance_width(xyz, bins) * 0.5  # far pairs pile into the last bin
        both = [
            histograms.unordered_pair_counts(xyz, width, bins, groups=labels, depths=depths, workers=4, numpy_only=flag)
            for flag in (False, True)
        ]
        assert np.array_equal(*both)


@native
@pytest.mark.parametrize(
    "change, words",
    [
        ({"coords": np.zeros((2, 4))}, "shape \\(3, n\\)"),
        ({"bounds": np.array([0, 3])}, "from 0 to n = 4"),
        ({"bounds": np.array([0, 3, 2, 4])}, "not decrease"),
        ({"depths": np.zeros(3)}, "depths"),
        ({"inv_width": np.nan}, "inv_width"),
        ({"bins": 0}, "bins"),
        ({"workers": 0}, "workers"),
        ({"bins": 2**40}, "too large"),
    ],
)
def test_native_pair_histogram_refuses_inconsistent_buffers(change, words):
    args = {
        "coords": np.zeros((3, 4)),
        "depths": None,
        "bounds": np.array([0, 4]),
        "inv_width": 1.0,
        "bins": 8,
        "workers": 2,
    }
    args.update(change)
    with pytest.raises(ValueError, match=words):
        histograms._native.unordered_pair_counts(**args)


@pytest.mark.parametrize("model", MODELS)
def test_plot_draws_every_model(model, nodes, tmp_path):
    pytest.importorskip("matplotlib")
    n = 600
    small = {k: v[:n] for k, v in nodes.items()}
    node_data = [small[k] for k in NODE_ARGS[model]]
    edges = getattr(lt, model)(n, *TRUE[model], *node_data, 2, 1, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = FITS[model](edges, *node_data) if node_data else FITS[model](edges, n=n)
    path = tmp_path / "fit.png"
    figure = result.plot(path)
    assert path.stat().st_size > 1000 and figure.axes
