"""linkgen_tools draws linkgen's graphs: same edges in the same order for every
worker count and share range, from numpy arrays or lists, with clear errors."""

import contextlib
import math
import os
import random
import sys

import numpy as np
import pytest

import linkgen
import linkgen_tools as lt
from linkgen_tools import _native, catalog
from interrupt_support import SANITIZED, interrupt
from model_cases import MODELS, arguments, kinds

NAN = float("nan")
INF = float("inf")


def random_value(rng, low, high):
    if rng.random() < 0.05:
        return rng.choice([NAN, INF, -INF, 0.0])
    return rng.uniform(low, high)


def random_points(rng, count):
    points = [[rng.uniform(-4, 4) for _ in range(3)] for _ in range(count)]
    for point in points:
        if rng.random() < 0.1:
            point[:] = points[0]
        elif rng.random() < 0.03:
            point[1] = NAN
    return points


def random_args(rng, model):
    """Arguments of one random call, without the share count and the seeds."""
    n = rng.randint(0, 40)
    nodes = n + rng.randint(0, 3)
    type_count = rng.randint(1, 4)
    mtypes = [rng.randrange(type_count) for _ in range(nodes)]
    xyz = random_points(rng, nodes)

    draw = {
        catalog.PROBABILITY: lambda: random_value(rng, -0.2, 1.2),
        catalog.AMPLITUDE: lambda: random_value(rng, -0.2, 1.5),
        catalog.DECAY_RATE: lambda: random_value(rng, -0.3, 1.0),
        catalog.POSITIONS: lambda: xyz,
        catalog.DEPTHS: lambda: [rng.choice([0.0, 1.0, rng.uniform(-1, 1)]) for _ in range(nodes)],
        catalog.TYPES: lambda: mtypes,
    }
    return (n, *arguments(model, draw, rows=lambda: type_count, columns=lambda: type_count))


def random_seeds(rng):
    return tuple(rng.choice([rng.randrange(2**64 - 1), 2**64 - 2, rng.randrange(50)]) for _ in range(2))


def warns_for_nan_positions(model, args):
    """A call with NaN among its first n positions warns that those nodes never connect; others do not warn."""
    n, *inputs = args
    positions = [value for kind, value in zip(kinds(model), inputs) if kind is catalog.POSITIONS]
    if any(math.isnan(v) for points in positions for point in points[:n] for v in point):
        return pytest.warns(lt.NodeValueWarning, match="never connects")
    return contextlib.nullcontext()


def share_of_each_edge(result, shares):
    return [row % shares for row in result["row"]]


@pytest.mark.parametrize("model", MODELS)
def test_random_calls_give_linkgen_graph_for_every_worker_count_and_share_range(model):
    rng = random.Random(MODELS.index(model))
    for _ in range(60):
        args = random_args(rng, model)
        shares = rng.randint(1, 9)
        seed1, seed2 = random_seeds(rng)
        expected = getattr(linkgen, model)(*args, shares, seed1, seed2)
        tools = getattr(lt, model)
        for workers in (1, 2, rng.randint(3, 12)):
            with warns_for_nan_positions(model, args):
                edges = tools(*args, shares=shares, seed1=seed1, seed2=seed2, workers=workers)
            assert edges.to_dict() == expected, (model, args, shares, workers)

        # Consecutive ranges cover the graph; each holds exactly its shares' edges.
        cuts = sorted(rng.choices(range(shares + 1), k=rng.randint(0, 3)))
        bounds = [0, *cuts, shares]
        owner = share_of_each_edge(expected, shares)
        rows, cols = [], []
        for first, last in zip(bounds, bounds[1:]):
            with warns_for_nan_positions(model, args):
                part = tools(
                    *args, shares=shares, seed1=seed1, seed2=seed2, workers=rng.randint(1, 4), share_range=(first, last)
                )
            assert part.share_range == (first, last)
            mine = [i for i, share in enumerate(owner) if first <= share < last]
            assert part.row.tolist() == [expected["row"][i] for i in mine]
            rows += part.row.tolist()
            cols += part.col.tolist()
        assert {"row": rows, "col": cols} == expected


def test_result_records_everything_needed_to_draw_it_again():
    xyz = np.random.default_rng(1).uniform(0, 3, (50, 3))
    edges = lt.DD2(50, 0.8, 0.5, xyz, shares=4)
    assert 0 <= edges.seed1 < 2**64 - 1 and 0 <= edges.seed2 < 2**64 - 1
    assert (edges.model, edges.n, edges.shares, edges.share_range) == ("DD2", 50, 4, (0, 4))
    assert (edges.a, edges.b) == (0.8, 0.5) and edges.params["xyz"] is edges.xyz
    again = linkgen.DD2(50, edges.a, edges.b, xyz.tolist(), edges.shares, edges.seed1, edges.seed2)
    assert edges.to_dict() == again
    other = lt.DD2(50, 0.8, 0.5, xyz, shares=4)
    assert (other.seed1, other.seed2) != (edges.seed1, edges.seed2)


def test_drawn_seeds_avoid_the_value_linkgen_reserves(monkeypatch):
    draws = []
    monkeypatch.setattr("linkgen_tools.validation.secrets.randbelow", lambda bound: draws.append(bound) or bound - 1)
    edges = lt.ER(5, 0.5, 2)
    assert draws == [2**64 - 1, 2**64 - 1]
    assert edges.seed1 == edges.seed2 == 2**64 - 2
    assert edges.to_dict() == linkgen.ER(5, 0.5, 2, 2**64 - 2, 2**64 - 2)


def test_result_arrays_are_uint32_and_own_their_native_buffer():
    edges = lt.ER(200, 0.5, 3, 1, 2)
    for array in (edges.row, edges.col):
        assert array.dtype == np.uint32 and array.ndim == 1
        assert not array.flags.owndata and type(array.base).__name__ == "PyCapsule"
    assert len(edges) == len(edges.row) == len(edges.col)
    empty = lt.ER(1, 1.0, 3, 1, 2)
    assert len(empty) == 0 and empty.row.dtype == np.uint32 and empty.to_dict() == {"row": [], "col": []}


def test_arrays_of_any_layout_and_dtype_give_the_same_graph_as_lists():
    rng = np.random.default_rng(7)
    n = 60
    wide = rng.uniform(-2, 2, (n, 6))
    xyz = wide[:, ::2]  # not contiguous
    depths = rng.choice([0.0, 0.5, 1.0], n)
    mtypes = rng.integers(0, 3, n).astype(np.int16)
    block = rng.uniform(0, 1, (3, 3, 2))
    expected = linkgen.DD2_block(n, block.tolist(), mtypes.tolist(), xyz.tolist(), 3, 8, 9)
    assert lt.DD2_block(n, block, mtypes, xyz, 3, 8, 9).to_dict() == expected
    assert lt.DD2_block(n, list(block), list(mtypes), np.asfortranarray(xyz), 3, 8, 9).to_dict() == expected
    assert lt.DD2_block(n, block.tolist(), mtypes.astype(np.uint64), xyz.tolist(), 3, 8, 9).to_dict() == expected
    single = xyz.astype(np.float32)
    assert lt.DD3(n, 1, 0.3, 0.9, 0.2, single, depths, 2, 1, 1).to_dict() == linkgen.DD3(
        n, 1, 0.3, 0.9, 0.2, single.tolist(), depths.tolist(), 2, 1, 1
    )
    table = rng.uniform(0, 1, (3, 3))
    assert lt.SBM(n, table, mtypes, 4, 3, 3).to_dict() == linkgen.SBM(n, table.tolist(), mtypes.tolist(), 4, 3, 3)
    pre = rng.uniform(0, 1, (3, 2))
    assert lt.DD2_block_pre(n, pre, mtypes, xyz, 4, 3, 3).to_dict() == linkgen.DD2_block_pre(
        n, pre.tolist(), mtypes.tolist(), xyz.tolist(), 4, 3, 3
    )


def test_ragged_tables_are_read_row_by_row():
    # Type 1 never occurs, so its row may be short and type 0's row needs one entry.
    ragged = [[0.6], [0.1, 0.2, 0.3]]
    assert lt.SBM(10, ragged, [0] * 10, 2, 4, 5).to_dict() == linkgen.SBM(10, ragged, [0] * 10, 2, 4, 5)
    blocks = [[(1.0, 0.1), (0.5, 0.0)], [(0.2, 0.3)]]
    xyz = [(i, 0, 0) for i in range(6)]
    mtypes = [0, 1, 0, 0, 0, 0]
    assert lt.DD2_block(6, blocks, mtypes, xyz, 2, 4, 5).to_dict() == linkgen.DD2_block(6, blocks, mtypes, xyz, 2, 4, 5)


POINTS = [(0, 0, 0)] * 4


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda: lt.DD2(4, 1, 1, np.zeros((4, 2)), 1), ValueError, "xyz"),
        (lambda: lt.DD2(4, 1, 1, POINTS[:3], 1), ValueError, "xyz"),
        (lambda: lt.DD2(4, 1, 1, [["a", "b", "c"]] * 4, 1), TypeError, "xyz"),
        (lambda: lt.DD2(4, 1, 1, [(0, 0, 0), (0, 0)], 1), ValueError, "xyz"),
        (lambda: lt.DD3(4, 1, 1, 1, 1, POINTS, np.zeros((4, 1)), 1), ValueError, "depths"),
        (lambda: lt.DD3(4, 1, 1, 1, 1, POINTS, [0, 0], 1), ValueError, "depths"),
        (lambda: lt.SBM(4, [[1.0]], np.zeros(4), 1), TypeError, "mtypes"),
        (lambda: lt.SBM(4, [[1.0]], [0, 0, 0, 256], 1), ValueError, "mtypes"),
        (lambda: lt.SBM(4, [[1.0]], [0, -1, 0, 0], 1), ValueError, "mtypes"),
        (lambda: lt.SBM(4, [[1.0]], [[0, 0], [0, 0]], 1), ValueError, "mtypes"),
        (lambda: lt.SBM(4, [[1.0]], [0, 0, 0], 1), ValueError, "mtypes"),
        (lambda: lt.SBM(4, [[1.0, 1.0]], [0, 1, 0, 0], 1), ValueError, "pathways"),
        (lambda: lt.SBM(4, [[1.0], [1.0, 1.0]], [0, 1, 0, 0], 1), ValueError, "pathways[0]"),
        (lambda: lt.SBM(4, np.ones((2, 2, 2)), [0, 1, 0, 0], 1), ValueError, "pathways"),
        (lambda: lt.SBM(4, [["x"]], [0] * 4, 1), TypeError, "pathways[0]"),
        (lambda: lt.DD2_block_pre(4, [(1, 0)], [0, 0, 1, 0], POINTS, 1), ValueError, "pathways"),
        (lambda: lt.DD2_block_pre(4, [(1, 0, 0)], [0] * 4, POINTS, 1), ValueError, "pathways"),
        (lambda: lt.DD2_block(4, [[(1, 0)]] * 2, [0, 1, 0, 0], POINTS, 1), ValueError, "pathways"),
        (lambda: lt.DD2_block(4, np.ones((1, 1, 3)), [0] * 4, POINTS, 1), ValueError, "pathways[0]"),
        (lambda: lt.ER(4, "0.5", 1), TypeError, "p"),
        (lambda: lt.ER(4.0, 0.5, 1), TypeError, "n"),
        (lambda: lt.ER(-1, 0.5, 1), ValueError, "n"),
        (lambda: lt.ER(4, 0.5, 0), ValueError, "shares"),
        (lambda: lt.ER(4, 0.5, 2, workers=0), ValueError, "workers"),
        (lambda: lt.ER(4, 0.5, 2, share_range=(1, 3)), ValueError, "share_range"),
        (lambda: lt.ER(4, 0.5, 2, share_range=(2, 1)), ValueError, "share_range"),
        (lambda: lt.ER(4, 0.5, 2, share_range=5), TypeError, "share_range"),
        (lambda: lt.ER(4, 0.5, 2, seed1=-1), ValueError, "seed1"),
        (lambda: lt.ER(4, 0.5, 2, seed2=2**64 - 1), ValueError, "seed2"),
        (lambda: lt.ER(4, 0.5, 2, seed1=1.0), TypeError, "seed1"),
        (lambda: lt.ER(4, 0.5, 2, callback=3), TypeError, "callback"),
    ],
)
def test_bad_arguments_name_themselves(call, error, words):
    with pytest.raises(error, match=words.replace("[", r"\[").replace("]", r"\]")):
        call()


@pytest.mark.parametrize("value", [-1, 2**64, 2**70])
def test_seed_out_of_range_states_the_range_a_seed_may_take(value):
    with pytest.raises(ValueError, match=r"seed1 must be between 0 and 2\*\*64 - 2 \(18446744073709551614\)"):
        lt.ER(4, 0.5, 2, seed1=value)


def test_short_inputs_are_fine_when_nothing_is_read():
    assert len(lt.DD2_block(1, [], [], [], 3, 1, 1)) == 0
    assert len(lt.SBM(0, np.zeros((0, 0)), [], 2, 1, 1)) == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda: _native.SBM(4, [np.ones(2)], np.zeros(4), 1, (0, 1), 1, 1, 1, None),
        lambda: _native.SBM(4, [np.ones(2, dtype=np.float32)], np.zeros(4, np.uint8), 1, (0, 1), 1, 1, 1, None),
        lambda: _native.DD2(4, 1.0, 1.0, np.zeros((4, 2)), 1, (0, 1), 1, 1, 1, None),
        lambda: _native.DD2(4, 1.0, 1.0, np.zeros(12), 1, (0, 1), 1, 1, 1, None),
        lambda: _native.DD2_block_pre(
            4, np.zeros((1, 3)), np.zeros(4, np.uint8), np.zeros((4, 3)), 1, (0, 1), 1, 1, 1, None
        ),
    ],
)
def test_native_layer_checks_every_buffer_itself(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: _native.ER(4, 0.5, 2, (0, 3), 1, 1, 1, None),
        lambda: _native.ER(4, 0.5, 2, (0, 2), 1, 1, 0, None),
        lambda: _native.ER(4, 0.5, 2, (0, 2), 2**64 - 1, 1, 1, None),
        lambda: _native.DD2(4, 1.0, 1.0, np.zeros((3, 3)), 1, (0, 1), 1, 1, 1, None),
    ],
)
def test_native_layer_refuses_inconsistent_calls(call):
    with pytest.raises(ValueError):
        call()


def test_to_scipy_is_the_adjacency_matrix():
    pytest.importorskip("scipy")
    edges = lt.ER(30, 0.2, 3, 5, 6)
    matrix = edges.to_scipy()
    assert matrix.format == "csr" and matrix.shape == (30, 30) and matrix.nnz == len(edges)
    dense = np.zeros((30, 30))
    dense[edges.row, edges.col] = 1
    assert (matrix.toarray() == dense).all()
    assert edges.to_scipy("coo").format == "coo"
    assert lt.ER(7, 0.0, 2, 1, 1).to_scipy().shape == (7, 7)


def test_to_networkx_keeps_isolated_nodes():
    networkx = pytest.importorskip("networkx")
    edges = lt.SBM(6, [[0.0, 1.0], [0.0, 0.0]], [0, 1, 1, 0, 1, 0], 2, 3, 4)
    graph = edges.to_networkx()
    assert isinstance(graph, networkx.DiGraph)
    assert sorted(graph.nodes) == list(range(6))
    assert sorted(graph.edges) == sorted(zip(edges.row.tolist(), edges.col.tolist()))


@pytest.mark.parametrize("module, method", [("scipy.sparse", "to_scipy"), ("networkx", "to_networkx")])
def test_missing_extra_is_named(monkeypatch, module, method):
    monkeypatch.setitem(sys.modules, module, None)
    extra = module.split(".")[0]
    with pytest.raises(ImportError, match=rf'pip install "linkgen\[{extra}\]"'):
        getattr(lt.ER(3, 1.0, 1, 1, 1), method)()


# A call long enough to be caught running: DD2 evaluates one exponential per
# pair, and with this amplitude almost no pair connects.
LONG_CALL = "lt.DD2(n, 1e-9, 0.1, xyz, 2, 1, 2, workers=2)"
LONG_SETUP = "import numpy as np, linkgen_tools as lt; n = 200_000; xyz = np.zeros((n, 3))"


def test_other_python_threads_run_while_shares_are_sampled():
    import threading
    import time

    ticks = 0
    running = True

    def count():
        nonlocal ticks
        while running:
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = ticks
        time.sleep(0.1)
        rate_alone = (ticks - before) / 0.1
        n = 2000
        while True:  # a call long enough to watch, however fast the kernels are
            xyz = np.zeros((n, 3))
            before, start = ticks, time.perf_counter()
            lt.DD2(n, 1e-9, 0.1, xyz, 2, 1, 2, workers=2)
            elapsed = time.perf_counter() - start
            if elapsed > 0.25 or n > 10**6:
                break
            n *= 2
        rate_during = (ticks - before) / elapsed
    finally:
        running = False
        counter.join()
    # Held by the call, the lock would leave the counter next to nothing.
    assert rate_during > 0.05 * rate_alone


@pytest.mark.parametrize(
    "call",
    [
        LONG_CALL,
        # Dense: the shares hold hundreds of MB of edges when the signal comes.
        "lt.ER(n, 0.2, 4, 1, 2, workers=2)",
    ],
    ids=["sparse", "dense"],
)
def test_ctrl_c_stops_a_long_call_soon_and_leaves_nothing_behind(call):
    line, latency = interrupt(f"{LONG_SETUP}\nlt.ER(100, 0.5, 2, 1, 2)", call)
    assert line[:2] == ["interrupted", "0"], line
    if not SANITIZED:
        assert int(line[2]) < 20, f"{line[2]} MB still resident after the interrupt"
        assert latency < 0.5


def test_callback_follows_the_pairs_and_can_stop_the_call():
    reports = []
    edges = lt.ER(2000, 0.01, 4, 1, 2, workers=2, callback=lambda done, total: reports.append((done, total)))
    assert reports[-1] == (2000 * 1999, 2000 * 1999)
    assert [done for done, _ in reports] == sorted(done for done, _ in reports)
    assert len(edges) > 0

    part = []
    lt.ER(100, 0.5, 10, 1, 2, share_range=(2, 5), callback=lambda done, total: part.append((done, total)))
    assert part[-1] == (30 * 99, 30 * 99)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    namespace = {}
    exec(LONG_SETUP.replace("200_000", "60_000"), namespace)
    with pytest.raises(Stop):
        lt.DD2(60_000, 1e-9, 0.1, namespace["xyz"], 2, 1, 2, workers=2, callback=stop)


def test_progress_bar_counts_pairs(capsys):
    pytest.importorskip("tqdm")
    lt.ER(300, 0.1, 3, 1, 2, progress=True)
    shown = capsys.readouterr().err
    assert "ER" in shown and "89.7k/89.7k" in shown and "pair/s" in shown


def test_progress_without_tqdm_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match=r'pip install "linkgen\[progress\]"'):
        lt.ER(3, 1.0, 1, 1, 1, progress=True)


def test_to_scipy_of_any_edge_order_is_the_adjacency_matrix():
    pytest.importorskip("scipy")
    rng = np.random.default_rng(3)
    for n, p, shares in [(40, 0.3, 1), (40, 0.3, 7), (500, 0.001, 3), (300, 0.9, 50)]:
        edges = lt.ER(n, p, shares, 5, 6)
        dense = np.zeros((n, n))
        dense[edges.row, edges.col] = 1
        for matrix in (edges.to_scipy(), edges.to_scipy("csc", dtype=np.int8)):
            assert matrix.shape == (n, n) and matrix.nnz == len(edges)
            assert (matrix.toarray() == dense).all()
        # A row split over two runs, as after joining parts out of order, takes the general path.
        order = rng.permutation(len(edges))
        shuffled = lt.Edges(
            edges.row[order],
            edges.col[order],
            n=n,
            shares=shares,
            seed1=5,
            seed2=6,
            model="ER",
            params={"p": p},
            share_range=(0, shares),
        )
        assert (shuffled.to_scipy().toarray() == dense).all()


def test_shares_beyond_the_rows_cost_nothing():
    shares = 2**31 - 1
    edges = lt.ER(50, 0.5, shares, 3, 4)
    # With at least n shares, share i holds row i alone: the graph of n shares.
    assert edges.to_dict() == linkgen.ER(50, 0.5, 50, 3, 4)
    tail = lt.ER(50, 0.5, shares, 3, 4, share_range=(10, shares))
    head = lt.ER(50, 0.5, shares, 3, 4, share_range=(0, 10))
    assert np.concatenate([head.row, tail.row]).tolist() == edges.row.tolist()
    assert len(lt.ER(50, 0.5, shares, 3, 4, share_range=(50, shares))) == 0


def test_calls_from_several_python_threads_run_side_by_side():
    from concurrent.futures import ThreadPoolExecutor

    expected = linkgen.ER(400, 0.3, 5, 1, 2)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda w: lt.ER(400, 0.3, 5, 1, 2, workers=w).to_dict(), [1, 2, 3, 4] * 3))
    assert all(result == expected for result in results)


def test_edges_survive_pickling_for_other_processes():
    import pickle

    edges = lt.DD2_block_pre(40, [(0.9, 0.2)], [0] * 40, np.ones((40, 3)), 3, 1, 2, share_range=(1, 3))
    copy = pickle.loads(pickle.dumps(edges))
    assert copy.to_dict() == edges.to_dict() and copy.row.dtype == np.uint32
    assert (copy.model, copy.n, copy.shares, copy.share_range, copy.seed1, copy.seed2) == (
        "DD2_block_pre",
        40,
        3,
        (1, 3),
        1,
        2,
    )
    assert (copy.xyz == edges.xyz).all()


# A sanitizer's shadow memory needs more address space than these limits leave.
address_space_limited = pytest.mark.skipif(
    os.environ.get("LINKGEN_SANITIZED") == "1", reason="address-space limits do not apply under a sanitizer"
)


@address_space_limited
def test_memory_running_out_raises_memory_error_and_the_next_call_works():
    import subprocess

    # Under a 2 GiB address space the reservations and then the growth of
    # the share buffers fail in the workers; the call must fail cleanly.
    script = """
import resource
import linkgen, linkgen_tools as lt
small = lt.ER(300, 0.5, 4, 1, 2)
resource.setrlimit(resource.RLIMIT_AS, (2 * 2**30, 2 * 2**30))
try:
    lt.ER(20_000, 0.9, 4, 1, 2, workers=4)
    print("sampled")
except MemoryError:
    print("memory error")
print(lt.ER(300, 0.5, 4, 1, 2, workers=3).to_dict() == small.to_dict() == linkgen.ER(300, 0.5, 4, 1, 2))
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.stdout.split("\n")[:2] == ["memory error", "True"], result.stderr


@address_space_limited
def test_a_call_carries_on_with_the_workers_the_system_gives():
    import subprocess

    # Each thread's stack needs 8 MiB of address space: under this limit only
    # a few of the 64 workers can start.
    script = """
import resource
import linkgen, linkgen_tools as lt
expected = linkgen.ER(2000, 0.01, 64, 1, 2)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 48 * 2**20, resource.RLIM_INFINITY))
print(lt.ER(2000, 0.01, 64, 1, 2, workers=64).to_dict() == expected)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "True", result.stderr


@pytest.mark.parametrize("shares, workers", [(40, 6), (3, 3)])
def test_a_dense_graph_of_millions_of_edges_matches_linkgen(shares, workers):
    # Large enough for every path of the collector: batches of several
    # groups, copies split over threads, workers waiting for room.
    rng = np.random.default_rng(11)
    n = 3000
    mtypes = rng.integers(0, 4, n)
    table = rng.uniform(0.6, 1.0, (4, 4))
    edges = lt.SBM(n, table, mtypes, shares, 21, 22, workers=workers)
    expected = linkgen.SBM(n, table.tolist(), mtypes.tolist(), shares, 21, 22)
    assert len(edges) > 5_000_000
    assert np.array_equal(edges.row, np.asarray(expected["row"], dtype=np.uint32))
    assert np.array_equal(edges.col, np.asarray(expected["col"], dtype=np.uint32))


def test_native_order_format_prefixes_are_plain_doubles():
    # Arrays made from ctypes (and some deserialised ones) export "<d" rather than "d".
    import ctypes

    xyz = np.ctypeslib.as_array((ctypes.c_double * 30)()).reshape(10, 3)
    xyz[:] = np.arange(30).reshape(10, 3) * 0.1
    assert memoryview(xyz).format != "d"
    plain = np.ascontiguousarray(xyz, dtype="=f8").copy()
    assert memoryview(plain).format == "d"
    got = _native.DD2(10, 1.0, 0.3, xyz, 2, (0, 2), 5, 6, 1, None)
    want = _native.DD2(10, 1.0, 0.3, plain, 2, (0, 2), 5, 6, 1, None)
    assert [np.asarray(a).tolist() for a in got] == [np.asarray(a).tolist() for a in want]


@pytest.mark.parametrize("sampler", ["SBM", "SBM_skip"])
def test_a_type_pair_table_may_be_a_two_dimensional_array(sampler):
    # The rows of a 2-D array are views made as the table is read: each must
    # stay alive while its numbers are copied.
    from linkgen_tools import _native

    n = 300
    table = np.array([[0.2, 0.05, 0.1], [0.05, 0.3, 0.0], [0.4, 0.1, 0.2]])
    types = np.random.default_rng(3).integers(0, 3, n).astype(np.uint8)
    run = getattr(_native, sampler)
    as_array = run(n, table, types, 4, (0, 4), 5, 6, 2, None)
    as_rows = run(n, [row.copy() for row in table], types, 4, (0, 4), 5, 6, 2, None)
    assert len(as_array[0]) > 0
    for found, expected in zip(as_array, as_rows):
        np.testing.assert_array_equal(found, expected)
