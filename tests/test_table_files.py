"""Tables read from CSV: a header is told from a first row of data by a rule that can
never shift the rows, and what stays ambiguous is refused with a message saying how
to write the file."""

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import catalog, demo
from linkgen_tools import io as lgio
from cli_support import run

N = 300
BOM = "\ufeff"
# Eight types in the demo population.
PRE = np.column_stack((np.linspace(0.1, 0.8, 8), np.linspace(0.002, 0.016, 8)))
SBM = np.linspace(0.01, 0.64, 64).reshape(8, 8)
BLOCK = np.stack((np.linspace(0.1, 0.7, 64).reshape(8, 8), np.full((8, 8), 0.006)), axis=-1)


def csv(rows, header=None, bom=False):
    lines = ([",".join(header)] if header is not None else []) + [",".join(repr(float(v)) for v in r) for r in rows]
    return (BOM if bom else "") + "\n".join(lines) + "\n"


def pandas_csv(array, **keywords):
    pandas = pytest.importorskip("pandas")
    return pandas.DataFrame(array).to_csv(**keywords)


def indices(count):
    return [str(i) for i in range(count)]


READ_AS_MEANT = {
    "pre, no header": ("DD2_block_pre", lambda: csv(PRE), PRE),
    "pre, names": ("DD2_block_pre", lambda: csv(PRE, ["a", "b"]), PRE),
    "pre, pandas' column numbers": ("DD2_block_pre", lambda: pandas_csv(PRE, index=False), PRE),
    "pre, a byte-order mark": ("DD2_block_pre", lambda: csv(PRE, bom=True), PRE),
    "pre, a byte-order mark and names": ("DD2_block_pre", lambda: csv(PRE, ["a", "b"], bom=True), PRE),
    "pre, a byte-order mark and column numbers": ("DD2_block_pre", lambda: csv(PRE, indices(2), bom=True), PRE),
    "sbm, no header": ("SBM", lambda: csv(SBM), SBM),
    "sbm, pandas' column numbers": ("SBM", lambda: pandas_csv(SBM, index=False), SBM),
    "sbm, a byte-order mark": ("SBM", lambda: csv(SBM, bom=True), SBM),
    # As a header, 0,1 would leave one row of two: not a table. So it is data.
    "sbm, a 2 x 2 table whose first row is 0, 1": (
        "SBM",
        lambda: csv([[0, 1], [0.5, 0.2]]),
        np.array([[0.0, 1.0], [0.5, 0.2]]),
    ),
    "block, pandas' column numbers": ("DD2_block", lambda: pandas_csv(BLOCK.reshape(8, 16), index=False), BLOCK),
    "block, a byte-order mark": ("DD2_block", lambda: csv(BLOCK.reshape(8, 16), bom=True), BLOCK),
}


@pytest.mark.parametrize("case", READ_AS_MEANT)
def test_a_csv_table_is_read_as_meant(tmp_path, case):
    model, text, want = READ_AS_MEANT[case]
    path = tmp_path / "table.csv"
    path.write_text(text(), encoding="utf-8")
    np.testing.assert_array_equal(lgio.read_table(path, model, types=len(want)), want)


REFUSED = {
    # 0,1 as a header leaves 7 rows for 8 types, a table missing a type; as
    # data it is type 0's a and b. Either may be what was meant.
    "pre, 0,1 over a row for all but one type": ("DD2_block_pre", lambda: csv(PRE[:7], indices(2)), "header=False"),
    "pre, pandas' index column": ("DD2_block_pre", lambda: pandas_csv(PRE), "index"),
    "sbm, pandas' index column": ("SBM", lambda: pandas_csv(SBM), "index"),
    "sbm, a numeric header that is not the column numbers": ("SBM", lambda: csv(SBM, indices(9)[1:]), "header"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_an_ambiguous_csv_table_is_refused_with_how_to_write_it(tmp_path, case):
    model, text, words = REFUSED[case]
    path = tmp_path / "table.csv"
    path.write_text(text(), encoding="utf-8")
    with pytest.raises(lgio.InputError, match=words):
        lgio.read_table(path, model, types=8)


@pytest.mark.cli
def test_sample_with_a_pandas_table_draws_the_graph_of_that_table(tmp_path, capsys):
    population = demo.population(N)
    demo.write_nodes(tmp_path / "nodes.csv", population)
    (tmp_path / "table.csv").write_text(pandas_csv(PRE, index=False))
    status, _, err = run(
        [
            "sample",
            "DD2_block_pre",
            "--nodes",
            tmp_path / "nodes.csv",
            "--pathways",
            tmp_path / "table.csv",
            "--shares",
            4,
            "--seed1",
            1,
            "--seed2",
            2,
            "--out",
            tmp_path / "g.npz",
        ],
        capsys,
    )
    assert status == 0, err
    row, col, info = lgio.read_edges(tmp_path / "g.npz")
    args = catalog.sampler_arguments("DD2_block_pre", N, {"pathways": PRE}, population)
    want = linkgen_tools.DD2_block_pre(*args, 4, 1, 2)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    np.testing.assert_array_equal(info["params"]["pathways"], PRE)


@pytest.mark.cli
def test_sample_refuses_a_table_whose_first_line_may_be_either_a_header_or_data(tmp_path, capsys):
    demo.write_nodes(tmp_path / "nodes.csv", demo.population(N))
    (tmp_path / "table.csv").write_text(csv(PRE[:7], indices(2)))
    status, _, err = run(
        [
            "sample",
            "DD2_block_pre",
            "--nodes",
            tmp_path / "nodes.csv",
            "--pathways",
            tmp_path / "table.csv",
            "--shares",
            4,
            "--out",
            tmp_path / "g.npz",
        ],
        capsys,
    )
    assert status == 2 and len(err.strip().splitlines()) == 1 and "header=False" in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["nodes.csv", "table.csv"]
