"""Fitting the p1 variant: the likelihood equations at the fit, checked with the law written
apart (tests/p1_law.py), planted parameters within their intervals, and controls from the fit."""

import numpy as np
import pytest

import linkgen_tools as lt
import p1_law
from linkgen_tools import fit
from linkgen_tools.controls import controls


def expected_by_oracle(model, parameters, variant, n):
    """Expected out- and in-degree of every node and expected reciprocal pairs, from the oracle's law."""
    lo, hi, law = p1_law.pair_laws(model, parameters, variant, n)
    forward, backward = law[:, 1] + law[:, 3], law[:, 2] + law[:, 3]
    out_degree = np.bincount(lo, forward, n) + np.bincount(hi, backward, n)
    in_degree = np.bincount(hi, forward, n) + np.bincount(lo, backward, n)
    return out_degree, in_degree, law[:, 3].sum()


def planted(model, parameters, n, seed, rho=1.3, spread=0.5):
    rng = np.random.default_rng(seed)
    variant = {
        "out_propensity": rng.uniform(-spread, spread, n),
        "in_propensity": rng.uniform(-spread, spread, n),
        "reciprocity": rho,
    }
    edges = getattr(lt, model)(n, *parameters, 4, seed, 3, **variant)
    return edges, variant


def observed_counts(edges, n):
    adjacency = np.zeros((n, n), dtype=bool)
    adjacency[edges.row, edges.col] = True
    return adjacency.sum(axis=1), adjacency.sum(axis=0), int(np.triu(adjacency & adjacency.T).sum())


CASES = {
    "ER": ("ER", lambda rng, n: (0.04,), fit.er, lambda edges, parameters, n: {"n": n}),
    "DD2": (
        "DD2",
        lambda rng, n: (0.5, 0.05, rng.uniform(0, 60, (n, 3))),
        fit.dd2,
        None,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_at_the_fit_every_expected_degree_and_the_reciprocal_pairs_equal_the_observed(name):
    model, make, fitter, _ = CASES[name]
    n = 400
    parameters = make(np.random.default_rng(2), n)
    edges, _ = planted(model, parameters, n, 5)
    nodes = [parameters[-1]] if model != "ER" else []
    keywords = {"n": n} if model == "ER" else {}
    result = fitter(edges, *nodes, degrees=True, reciprocity=True, **keywords)
    out_degree, in_degree, reciprocal = observed_counts(edges, n)
    fitted = catalog_arguments(result)
    expected_out, expected_in, expected_reciprocal = expected_by_oracle(model, fitted, result.variant, n)
    assert np.allclose(expected_out, out_degree, rtol=1e-6, atol=1e-6)
    assert np.allclose(expected_in, in_degree, rtol=1e-6, atol=1e-6)
    assert expected_reciprocal == pytest.approx(reciprocal, rel=1e-6)
    assert result.check().worst < 1e-4


def catalog_arguments(result):
    return tuple(result.sampler_arguments()[1:])


def test_nodes_without_edges_get_minus_infinity_and_a_warning():
    n = 300
    rng = np.random.default_rng(3)
    out = rng.uniform(-0.5, 0.5, n)
    out[:4] = -np.inf
    edges = lt.ER(n, 0.05, 2, 1, 2, out_propensity=out, reciprocity=1.0)
    with pytest.warns(UserWarning, match="without out-edges"):
        result = fit.er(edges, n=n, degrees=True, reciprocity=True)
    assert np.all(np.isneginf(result.variant["out_propensity"][:4]))
    assert np.all(np.isfinite(result.variant["out_propensity"][4:]))
    assert any("without out-edges" in text for text in result.warnings)


def test_the_planted_reciprocity_lies_in_its_interval_and_the_base_model_is_rejected():
    n = 1500
    edges, variant = planted("ER", (0.01,), n, 8, rho=1.5)
    result = fit.er(edges, n=n, degrees=True, reciprocity=True)
    rho = result.variant["reciprocity"]
    se = float(result.reciprocity_stderr[0, 0])
    assert abs(rho - 1.5) < 1.96 * se
    assert 0.01 < se < 0.2
    statistic, dof, p_value = result.likelihood_ratio()
    assert dof == result.n_params - fit.er(edges, n=n).n_params and p_value < 1e-10
    # The propensities track the planted ones.
    assert np.corrcoef(result.variant["out_propensity"], variant["out_propensity"])[0, 1] > 0.5


def test_reciprocity_alone_keeps_one_shared_level():
    n = 800
    edges = lt.ER(n, 0.02, 2, 4, 5, reciprocity=2.0)
    result = fit.er(edges, n=n, reciprocity=True)
    _, _, reciprocal = observed_counts(edges, n)
    assert result.reciprocal_expected[0, 0] == pytest.approx(reciprocal, rel=1e-6)
    assert float(np.sum(result.out_expected)) == pytest.approx(len(edges), rel=1e-6)
    assert abs(result.variant["reciprocity"] - 2.0) < 1.96 * float(result.reciprocity_stderr[0, 0])
    assert np.ptp(result.variant["out_propensity"]) == 0


@pytest.mark.parametrize("keywords", [{"reciprocity": True}, {"degrees": True, "reciprocity": True}])
def test_an_amplitude_the_propensities_carry_stays_at_the_base_fit_and_the_rate_settles(keywords):
    # DD2's amplitude differs from the propensities' level only by the
    # curvature of the log-odds: left free beside them it ran off (to 10^9
    # with the shared level alone) and the rounds of the rate never settled.
    n = 1500
    rng = np.random.default_rng(7)
    xyz = rng.uniform(0.0, 1000.0 * (n / 10_000) ** (1 / 3), (n, 3))
    alpha, beta = rng.normal(0.0, 0.5, (2, n))
    edges = lt.DD2(n, 0.2, 0.01, xyz, 4, 11, 12, out_propensity=alpha, in_propensity=beta, reciprocity=2.0)
    with pytest.warns(UserWarning, match="misses the edges' shape") as caught:
        base = fit.dd2(edges, xyz)
        result = fit.dd2(edges, xyz, **keywords)
    assert not [w for w in caught if "variant" in str(w.message)]
    assert result.estimate[0] == base.estimate[0]
    assert "the base model's a stays at the base fit where the data cannot tell it" in " ".join(result.notes)
    assert np.isfinite(result.stderr[1]) and abs(result.estimate[1] - base.estimate[1]) < 0.2 * base.estimate[1]
    _, _, reciprocal = observed_counts(edges, n)
    assert result.reciprocal_expected[0, 0] == pytest.approx(reciprocal, rel=1e-6)


@pytest.mark.parametrize(
    "table",
    [
        [[0.02, 0.06, 0.01], [0.03, 0.02, 0.05], [0.06, 0.01, 0.03]],
        # A row whose first entry is 0: the row's other entries are fitted all the same.
        [[0.02, 0.06, 0.01], [0.0, 0.02, 0.05], [0.06, 0.01, 0.03]],
    ],
)
def test_a_type_table_keeps_its_interactions_free_and_its_row_and_column_levels_held(table):
    # With every node's propensities, a type pair table's row and column
    # levels are the propensities' means; its interactions are the data's.
    n, k = 900, 3
    rng = np.random.default_rng(4)
    types = rng.integers(0, k, n).astype(np.uint8)
    table = np.array(table)
    alpha, beta = rng.normal(0.0, 0.4, (2, n))
    edges = lt.SBM(n, table, types, 4, 5, 6, out_propensity=alpha, in_propensity=beta, reciprocity=1.0)
    base = fit.sbm(edges, types)
    result = fit.sbm(edges, types, degrees=True, reciprocity=True)
    notes = " ".join(result.notes)
    assert "the base model's p stays at the base fit (in part)" in notes
    assert "the base model's p is fitted with the variant" in notes
    # Only the interactions move: the log of the table changes by a row and a column level at most
    # where every entry is held, so a change beyond them shows the interactions fitted.
    free = np.asarray(base.estimate) > 0
    change = np.log(np.asarray(result.estimate)[free] / np.asarray(base.estimate)[free])
    assert np.all(np.asarray(result.estimate)[~free] == 0)
    assert np.abs(change - change.mean()).max() > 1e-3
    # The entries that share their row with a 0 move too.
    ratio = np.where(free, np.asarray(result.estimate) / np.where(free, base.estimate, 1.0), 1.0)
    moved = np.abs(np.log(ratio)) > 1e-9
    assert np.all(moved[~free.all(axis=1)][:, 1:])
    out_degree, in_degree, _ = observed_counts(edges, n)
    np.testing.assert_allclose(result.out_expected, out_degree, rtol=1e-6)
    np.testing.assert_allclose(result.in_expected, in_degree, rtol=1e-6)


def test_controls_of_a_variant_fit_keep_the_reciprocal_pairs_the_base_model_misses():
    n = 600
    edges = lt.ER(n, 0.02, 2, 6, 7, reciprocity=2.5)
    z = {}
    for name, keywords in (("base", {}), ("variant", {"degrees": True, "reciprocity": True})):
        result = controls(fit.er(edges, n=n, **keywords), edges, 40, ["reciprocal_pairs"], seed1=3)
        z[name] = next(row["z"] for row in result.table if row["statistic"] == "reciprocal_pairs")
        # The record says which null drew the controls.
        assert ("variant" in result.null.describe()) == (name == "variant")
    assert z["base"] > 10
    assert abs(z["variant"]) < 3


def test_controls_of_a_variant_say_so_and_draw_apart_from_the_base_models():
    n = 200
    edges = lt.ER(n, 0.03, 2, 6, 7, reciprocity=2.0)
    base, variant = fit.er(edges, n=n), fit.er(edges, n=n, degrees=True, reciprocity=True)
    plain, kept = (controls(f, edges, 3, ["reciprocal_pairs"], seed1=3) for f in (base, variant))
    record = kept.to_json()["null"]["variant"]
    assert record["reciprocity"] == pytest.approx(float(np.ravel(variant.variant["reciprocity"])[0]))
    assert set(record) == {"out_propensity", "in_propensity", "reciprocity"}
    assert "variant" not in plain.to_json()["null"]
    # Unrelated streams: no control of the variant shares its seeds with the base model's.
    assert not set(map(tuple, plain.seeds)) & set(map(tuple, kept.seeds))
    assert kept.null.title != plain.null.title


@pytest.mark.cli
def test_the_command_line_fits_the_variant_and_samples_and_controls_from_its_params(tmp_path):
    from linkgen_tools.cli import main

    n = 300
    edges = lt.ER(n, 0.03, 2, 1, 2, reciprocity=2.0)
    path = tmp_path / "graph.npz"
    np.savez(path, row=edges.row, col=edges.col, n=n)
    params = tmp_path / "er.json"
    assert (
        main(["fit", "ER", "--edges", str(path), "--n", str(n), "--degrees", "--reciprocity", "--out", str(params)])
        == 0
    )
    sampled = tmp_path / "control.npz"
    command = ["sample", "ER", "--params", str(params), "--n", str(n), "--shares", "2", "--seed1", "4", "--seed2", "5"]
    assert main(command + ["--out", str(sampled)]) == 0
    again = np.load(sampled)
    from linkgen_tools.io.params import read_variant

    variant = read_variant(params)
    assert set(variant) == {"out_propensity", "in_propensity", "reciprocity"}
    assert len(again["row"]) > 0
    report = tmp_path / "controls.json"
    command = ["controls", "--params", str(params), "--edges", str(path), "--count", "5", "--seed1", "3"]
    assert main(command + ["--out", str(report)]) == 0


def dyad_loglik(edges, n):
    """The maximum log-likelihood of ER with one shared level and a reciprocity, written apart: the
    model is then the multinomial law of an unordered pair's three kinds (none, one edge, both), each
    with its own free probability."""
    _, _, mutual = observed_counts(edges, n)
    pairs = n * (n - 1) // 2
    asymmetric = len(edges) - 2 * mutual
    empty = pairs - asymmetric - mutual
    kinds = np.array([empty, asymmetric, mutual], float)
    # An asymmetric pair is one of two states (r → c or c → r) that share its probability.
    return float(np.sum(kinds * np.log(kinds / pairs)) - asymmetric * np.log(2.0))


def bernoulli_loglik(edges, n):
    p = len(edges) / (n * (n - 1))
    return len(edges) * np.log(p) + (n * (n - 1) - len(edges)) * np.log1p(-p)


@pytest.mark.parametrize(
    ("planted_rho", "seed", "significant"),
    [(2.0, 5, True), (0.0, 11, False)],
    ids=["planted reciprocity", "plain ER"],
)
def test_compare_tests_the_reciprocity_against_the_base_model(planted_rho, seed, significant):
    n = 800
    edges = lt.ER(n, 0.02, 2, 4, seed, reciprocity=planted_rho)
    base = fit.er(edges, n=n, label="ER")
    variant = fit.er(edges, n=n, reciprocity=True, label="ER + reciprocity")
    table = fit.compare(base, variant)
    rows = {row["label"]: row for row in table.rows}
    assert rows["ER"]["lr"] is None
    test = rows["ER + reciprocity"]["lr"]
    # The statistic from the fit's own fields, and from the two likelihoods written apart.
    assert test["statistic"] == 2.0 * (variant.loglik - variant.base_loglik)
    independent = 2.0 * (dyad_loglik(edges, n) - bernoulli_loglik(edges, n))
    assert test["statistic"] == pytest.approx(independent, rel=1e-6, abs=1e-6)
    assert variant.base_loglik == pytest.approx(base.loglik, rel=1e-9)
    assert test["dof"] == variant.n_params - variant.base_n_params == 1
    assert not test["boundary"]
    if significant:
        assert test["statistic"] > 200 and test["p_value"] < 1e-40
    else:
        assert test["p_value"] > 0.05
    text = str(table)
    assert "LR vs base" in text.splitlines()[0]
    line = next(line for line in text.splitlines() if line.startswith("ER + reciprocity "))
    assert f"{test['statistic']:.3f}" in line and "†" not in text
    assert rows["ER + reciprocity"]["variant"] == ["reciprocity"] and rows["ER"]["variant"] == []


def test_compare_prints_plain_fits_as_before():
    n = 300
    edges = lt.ER(n, 0.03, 2, 1, 2)
    text = str(fit.compare(fit.er(edges, n=n)))
    head = f"{'model':<14}{'params':>8}{'log-likelihood':>18}{'AIC':>18}{'ΔAIC':>14}  warnings"
    assert text.splitlines()[0] == head and "LR" not in text and len(text.splitlines()) == 2


def test_compare_marks_a_test_with_parameters_at_the_boundary():
    n = 300
    out = np.random.default_rng(3).uniform(-0.5, 0.5, n)
    out[:4] = -np.inf
    edges = lt.ER(n, 0.05, 2, 1, 2, out_propensity=out, reciprocity=1.0)
    with pytest.warns(UserWarning, match="without out-edges"):
        result = fit.er(edges, n=n, degrees=True, reciprocity=True)
    assert result.at_boundary
    # The four propensities at −inf are not counted: 2n − 2 propensities and one reciprocity, less four.
    assert result.n_params - result.base_n_params == 2 * n - 2 + 1 - 4
    table = fit.compare(result, fit.er(edges, n=n))
    text = str(table)
    assert "†" in text and "the chi-square law of the likelihood ratio is approximate" in text
    assert "approximate" in result.summary()
    assert next(row["lr"] for row in table.rows if row["lr"])["boundary"]


@pytest.mark.cli
def test_the_command_line_samples_the_fitted_variant_and_compares_it_with_its_base(tmp_path, capsys):
    import json

    from linkgen_tools.cli import main

    n = 300
    out = np.random.default_rng(4).uniform(-0.5, 0.5, n)
    out[:3] = -np.inf
    edges = lt.ER(n, 0.03, 2, 1, 2, out_propensity=out, reciprocity=2.0)
    path = tmp_path / "graph.npz"
    np.savez(path, row=edges.row, col=edges.col, n=n)
    variant_file, base_file = tmp_path / "variant.json", tmp_path / "er.json"
    fit_variant = ["fit", "ER", "--edges", str(path), "--n", str(n), "--degrees", "--reciprocity"]
    assert main(fit_variant + ["--out", str(variant_file)]) == 0
    assert "3 node(s) without out-edges" in capsys.readouterr().err
    assert main(["fit", "ER", "--edges", str(path), "--n", str(n), "--out", str(base_file)]) == 0
    document = json.loads(variant_file.read_text())
    # The params file's variant, read here apart from the package's reader (null is −inf).
    variant = {
        name: np.where(np.equal(value, None), -np.inf, value).astype(float) if isinstance(value, list) else value
        for name, value in document["variant"].items()
    }
    assert np.all(np.isneginf(variant["out_propensity"][:3]))
    command = ["sample", "ER", "--params", str(variant_file), "--n", str(n), "--shares", "3"]
    for method in ("scan", "skip"):
        target = tmp_path / f"{method}.npz"
        assert main(command + ["--seed1", "4", "--seed2", "5", "--method", method, "--out", str(target)]) == 0
        drawn = np.load(target)
        want = lt.ER(n, document["params"]["p"], 3, 4, 5, method=method, **variant)
        np.testing.assert_array_equal(drawn["row"], want.row)
        np.testing.assert_array_equal(drawn["col"], want.col)
        # The graph's metadata says it is the variant's, not the base model's.
        recorded = json.loads(str(drawn["metadata"]))["variant"]
        assert recorded["reciprocity"] == document["variant"]["reciprocity"]
        assert recorded["out_propensity"]["shape"] == [n]
    assert not np.any(np.isin(want.row, [0, 1, 2]))
    capsys.readouterr()
    assert main(["compare", str(variant_file), str(base_file)]) == 0
    printed = capsys.readouterr().out
    figures = document["fit"]
    statistic = 2.0 * (figures["loglik"] - figures["base_loglik"])
    assert figures["base_loglik"] == pytest.approx(json.loads(base_file.read_text())["fit"]["loglik"], rel=1e-9)
    line = next(line for line in printed.splitlines() if "variant.json" in line)
    assert f"{statistic:.3f}" in line and str(figures["n_params"] - figures["base_n_params"]) in line
    assert "†" in line and "approximate" in printed


def _slope_rows(rule, shifted_rules, steps, lo, hi):
    """Per pair and base parameter, the log-odds slope of each direction, as the base fits take it:
    the rule's finite difference over q~ (1 - q~), where q lies on the slope of the staircase."""
    rows = []
    for first, second in ((lo, hi), (hi, lo)):
        q = np.array([rule(int(r), int(c)) for r, c in zip(first, second)])
        q_quantised = p1_law.quantised(q)
        on_slope = (q > 0) & (q + 2.0**-25 > 2.0**-24) & (q + 2.0**-25 < 1) & (q_quantised < 1)
        slopes = []
        for shifted, step in zip(shifted_rules, steps):
            moved = np.array([shifted(int(r), int(c)) for r, c in zip(first, second)])
            with np.errstate(divide="ignore", invalid="ignore"):
                slope = (moved - q) / (step * q_quantised * (1 - q_quantised))
            slopes.append(np.where(on_slope, slope, 0.0))
        rows.append(np.array(slopes))
    return rows


BASE_SUM_CASES = {
    # A symmetric rule whose shifted settings stay symmetric.
    "DD2": lambda rng, n: ((0.45, 0.03, rng.uniform(0, 40, (n, 3))), [(0, 0.05), (1, 0.004)]),
    # An asymmetric rule.
    "DD3": lambda rng, n: (
        (0.5, 0.04, 0.3, 0.02, rng.uniform(0, 40, (n, 3)), rng.integers(0, 4, n).astype(float)),
        [(1, 0.003), (3, 0.002)],
    ),
    # A symmetric table whose shifted settings move one entry, and so are asymmetric.
    "SBM": lambda rng, n: (
        (np.array([[0.2, 0.05], [0.05, 0.3]]), rng.integers(0, 2, n).astype(np.uint8)),
        [((0, 1), 0.01), ((1, 1), 0.02)],
    ),
    # Tables of decays, an entry's amplitude and rate moved apart.
    "DD2_block_pre": lambda rng, n: (
        (
            np.array([[0.4, 0.03], [0.3, 0.05], [0.5, 0.02]]),
            rng.integers(0, 3, n).astype(np.uint8),
            rng.uniform(0, 40, (n, 3)),
        ),
        [((1, 0), 0.02), ((2, 1), 0.003)],
    ),
    "DD2_block": lambda rng, n: (
        (
            np.array([[[0.4, 0.03], [0.2, 0.02]], [[0.3, 0.05], [0.5, 0.04]]]),
            rng.integers(0, 2, n).astype(np.uint8),
            rng.uniform(0, 40, (n, 3)),
        ),
        [((0, 1, 0), 0.02), ((1, 0, 1), 0.003), ((1, 1, 1), 0.002)],
    ),
}


def _shift(arguments, where, step):
    arguments = list(arguments)
    if isinstance(where, tuple):
        table = np.array(arguments[0], copy=True)
        table[where] += step
        arguments[0] = table
    else:
        arguments[where] += step
    return tuple(arguments)


@pytest.mark.parametrize("cache_bytes", [0, 1 << 24], ids=["rule-each-pass", "cached"])
@pytest.mark.parametrize("model", list(BASE_SUM_CASES))
def test_the_derivatives_in_the_base_parameters_match_the_law_written_apart(model, cache_bytes):
    # Symmetric rules are evaluated once per pair and shifted ones per
    # direction where they are not: the gradient and information in the base
    # parameters must be the law's, pair by pair, either way.
    import oracle
    from linkgen_tools import _native

    n = 48
    rng = np.random.default_rng(5)
    arguments, shifts = BASE_SUM_CASES[model](rng, n)
    shifted = [_shift(arguments, where, step) for where, step in shifts]
    steps = np.array([step for _, step in shifts])
    edges = getattr(lt, model)(n, *arguments, 2, 8, 9)
    alpha, beta = rng.normal(0, 0.4, (2, n))
    rho = 0.7
    native_arguments = [tuple(np.ascontiguousarray(a) if isinstance(a, np.ndarray) else a for a in s) for s in shifted]
    likelihood = getattr(_native, model + "_p1_likelihood")
    pairs = likelihood(n, arguments, edges.row, edges.col, native_arguments, 2, cache_bytes)
    assert pairs.cached == (cache_bytes > 0)
    variant = (alpha, beta, np.array([rho]), np.zeros(0, np.uint8), 1)
    found = pairs.base_sums(*variant, steps)
    if isinstance(shifts[0][0], tuple):
        # Told which pairs each shifted entry reaches, the sums skip the others: the same numbers.
        types = np.ascontiguousarray(arguments[1], np.uint8)
        scopes = [(where[0], where[1] if len(where) == 3 or model == "SBM" else -1) for where, _ in shifts]
        scoped = likelihood(n, arguments, edges.row, edges.col, native_arguments, 2, cache_bytes, scopes, types)
        for key, value in scoped.base_sums(*variant, steps).items():
            np.testing.assert_array_equal(value, found[key])

    lo, hi, law = p1_law.pair_laws(
        model, arguments, {"out_propensity": alpha, "in_propensity": beta, "reciprocity": rho}, n
    )
    forward_slope, backward_slope = _slope_rows(
        oracle.RULES[model](*arguments), [oracle.RULES[model](*s) for s in shifted], steps, lo, hi
    )
    adjacency = np.zeros((n, n), bool)
    adjacency[edges.row, edges.col] = True
    x_f, x_b = adjacency[lo, hi], adjacency[hi, lo]
    pf, pb, pm = law[:, 1] + law[:, 3], law[:, 2] + law[:, 3], law[:, 3]
    gradient = forward_slope @ (x_f - pf) + backward_slope @ (x_b - pb)
    v_ff, v_bb, v_fb = pf * (1 - pf), pb * (1 - pb), pm - pf * pb
    information = (forward_slope * v_ff) @ forward_slope.T + (backward_slope * v_bb) @ backward_slope.T
    information += (forward_slope * v_fb) @ backward_slope.T + (backward_slope * v_fb) @ forward_slope.T
    assert np.abs(gradient).max() > 1 and np.abs(information).max() > 1
    np.testing.assert_allclose(found["gradient"], gradient, rtol=1e-9, atol=1e-9 * np.abs(gradient).max())
    np.testing.assert_allclose(np.reshape(found["information"], information.shape), information, rtol=1e-9, atol=1e-12)


def test_conjugate_gradients_from_a_guess_solve_every_row_and_leave_an_empty_one_at_zero():
    from linkgen_tools.fit.p1 import _conjugate_gradients

    rng = np.random.default_rng(2)
    root = rng.normal(size=(30, 30))
    matrix = root @ root.T + 30 * np.eye(30)
    calls = []

    def product(rows):
        calls.append(len(rows))
        return rows @ matrix

    rhs = np.vstack([rng.normal(size=30), np.zeros(30)])
    solved = _conjugate_gradients(product, rhs, lambda r: r, 1e-12, start_from=rng.normal(size=(2, 30)))
    np.testing.assert_allclose(solved[0], np.linalg.solve(matrix, rhs[0]), rtol=1e-9)
    assert np.all(solved[1] == 0) and len(calls) <= 31
