"""Named node types, labels, the node data a fit keeps and its JSON."""

import json
import warnings

import numpy as np
import pytest

import linkgen_tools as lt
from linkgen_tools import fit
from linkgen_tools.io.provenance import fingerprint

N = 500
NAMES = ("glia", "int", "pyr")  # sorted


@pytest.fixture(scope="module")
def graph():
    rng = np.random.default_rng(3)
    xyz = rng.uniform(0, 100, (N, 3))
    codes = rng.integers(0, 3, N).astype(np.uint8)
    names = np.array(NAMES)[codes]
    table = [[(0.3, 0.03), (0.1, 0.02), (0.2, 0.01)]] * 3
    edges = lt.DD2_block(N, table, codes, xyz, 4, 1, 2)
    return {"xyz": xyz, "codes": codes, "names": names, "edges": edges}


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


@pytest.mark.parametrize("model", ["sbm", "dd2_block_pre", "dd2_block"])
def test_string_types_fit_as_their_sorted_codes_and_keep_their_names(model, graph):
    call = getattr(fit, model)
    node_data = () if model == "sbm" else (graph["xyz"],)
    named = quiet(call, graph["edges"], graph["names"], *node_data)
    coded = quiet(call, graph["edges"], graph["codes"], *node_data)
    assert np.array_equal(named.estimate, coded.estimate, equal_nan=True)
    assert named.params == coded.params
    assert named.type_names == NAMES and coded.type_names is None
    assert np.array_equal(named.nodes["mtypes"], graph["codes"])
    assert named.to_json()["types"] == list(NAMES)
    text = str(named)
    assert "pyr → glia" in text or "source pyr" in text
    assert all(row["entry"].split(" → ")[0].replace("source ", "") in NAMES for row in named.check().rows)


def test_a_given_order_and_a_categorical_order_set_the_codes(graph):
    pandas = pytest.importorskip("pandas")
    order = ("pyr", "glia", "int")
    given = quiet(fit.sbm, graph["edges"], graph["names"], types=order)
    categorical = quiet(fit.sbm, graph["edges"], pandas.Categorical(graph["names"], categories=order))
    series = pandas.Series(graph["names"], dtype="category").cat.reorder_categories(order)
    series = quiet(fit.sbm, graph["edges"], series)
    coded = quiet(fit.sbm, graph["edges"], graph["codes"])
    permutation = [NAMES.index(name) for name in order]
    expected = coded.estimate[np.ix_(permutation, permutation)]
    for result in (given, categorical, series):
        assert result.type_names == order
        assert np.array_equal(result.estimate, expected)
    with pytest.raises(ValueError, match="does not list"):
        fit.sbm(graph["edges"], graph["names"], types=("pyr", "glia"))
    with pytest.raises(ValueError, match="missing"):
        fit.sbm(graph["edges"], pandas.Categorical([None] + list(graph["names"][1:])))


def test_compare_prints_the_labels(graph):
    first = quiet(fit.dd2, graph["edges"], graph["xyz"], label="distance only")
    second = quiet(fit.dd2_block, graph["edges"], graph["names"], graph["xyz"], label="by class")
    table = str(fit.compare(first, second))
    assert "distance only" in table and "by class" in table
    assert "'by class'" in str(second)


@pytest.mark.parametrize(
    "model, arrays",
    [
        ("er", ()),
        ("sbm", ("mtypes",)),
        ("dd2", ("xyz",)),
        ("dd3", ("xyz", "depths")),
        ("dd2_block_pre", ("mtypes", "xyz")),
        ("dd2_block", ("mtypes", "xyz")),
    ],
)
def test_a_fit_keeps_the_node_data_it_used_and_their_fingerprint(model, arrays, graph):
    nodes = {"mtypes": graph["codes"], "xyz": graph["xyz"], "depths": np.floor(graph["xyz"][:, 2] / 20)}
    args = [nodes[a] for a in arrays]
    result = quiet(getattr(fit, model), graph["edges"], *args, n=N)
    assert result.nodes["n"] == N and set(result.nodes) == {"n", *arrays}
    for name in arrays:
        assert np.array_equal(result.nodes[name], nodes[name])
    document = result.to_json()["nodes"]
    assert document["n"] == N
    assert document["arrays"] == {name: fingerprint(name, nodes[name], N) for name in arrays}
    # The kept node data draw controls straight away.
    again = getattr(lt, result.model)(N, *result.params, *[result.nodes[a] for a in arrays], 2, 1, 2)
    assert len(again) > 0
    same = getattr(lt, result.model)(*result.sampler_arguments(), 2, 1, 2)
    assert np.array_equal(same.row, again.row) and np.array_equal(same.col, again.col)


def test_statistics_give_an_interval_per_parameter(graph):
    result = quiet(fit.dd2_block, graph["edges"], graph["names"], graph["xyz"])
    stats = json.loads(json.dumps(result.statistics()))
    lower, upper = result.interval()
    assert np.allclose(np.array(stats["interval_95"])[1, 2, 0], [lower[1, 2, 0], upper[1, 2, 0]])
    assert stats["types"] == list(NAMES)
    plain = quiet(fit.dd2, graph["edges"], graph["xyz"])
    lower, upper = plain.interval()
    assert plain.statistics()["interval_95"] == [[lower[0], upper[0]], [lower[1], upper[1]]]
    assert [row["entry"] for row in plain.statistics()["check"]] == ["all pairs"]


def test_plots_name_the_types(graph, tmp_path):
    pytest.importorskip("matplotlib")
    result = quiet(fit.dd2_block, graph["edges"], graph["names"], graph["xyz"])
    figure = result.plot(tmp_path / "fit.png")
    titles = [ax.get_title() for ax in figure.axes]
    assert "pyr → int" in titles
    ticks = [t.get_text() for ax in figure.axes for t in ax.get_xticklabels()]
    assert set(NAMES) <= set(ticks)
