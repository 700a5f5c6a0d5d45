"""One graph over a real Dask cluster of two worker processes: the same edges as in-process,
also when a worker dies mid-run, and never a dataset that looks complete but is not."""

import os
import signal
import time

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import catalog, shards

distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")
lgd = pytest.importorskip("linkgen_tools.dask")

N = 300


def start_cluster(**config):
    import dask

    with dask.config.set(config):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=":0")
    return cluster, distributed.Client(cluster)


@pytest.fixture(scope="module")
def client():
    cluster, client = start_cluster()
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def nodes():
    rng = np.random.default_rng(3)
    return {"xyz": rng.uniform(0, 400, (N + 5, 3)), "depths": rng.uniform(0, 400, N + 5).round(-1),
            "mtypes": rng.integers(0, 3, N + 5).astype(np.uint8)}


PARAMS = {
    "ER": {"p": 0.05},
    "SBM": {"pathways": np.array([[0.1, 0.02, 0.0], [0.05, 0.2, 0.01], [0.3, 0.0, 0.05]])},
    "DD2": {"a": 0.4, "b": 0.006},
    "DD3": {"a1": 0.4, "b1": 0.006, "a2": 0.2, "b2": 0.01},
    "DD2_block_pre": {"pathways": np.array([[0.4, 0.006], [0.2, 0.01], [0.9, 0.02]])},
    "DD2_block": {"pathways": np.array([[[0.4, 0.006], [0.2, 0.01], [0.1, 0.0]]] * 3)},
}


def in_process(model, args, shares, seed1, seed2):
    return getattr(linkgen_tools, model)(*args, shares, seed1, seed2)


@pytest.mark.parametrize("model", catalog.MODELS)
def test_dataframe_equals_the_in_process_graph(client, nodes, model):
    args = catalog.sampler_arguments(model, N, PARAMS[model], nodes)
    graph = lgd.sample(model, *args, shares=9, client=client, runs=4)
    frame = graph.frame.compute()
    want = in_process(model, args, 9, graph.seed1, graph.seed2)
    assert graph.frame.npartitions == 4 and graph.runs == [(0, 2), (2, 4), (4, 6), (6, 9)]
    assert list(frame.dtypes) == [np.uint32, np.uint32]
    np.testing.assert_array_equal(frame["row"].to_numpy(), want.row)
    np.testing.assert_array_equal(frame["col"].to_numpy(), want.col)
    # Each partition is one run of shares, in share order.
    first = graph.frame.get_partition(1).compute()
    part = getattr(linkgen_tools, model)(*args, 9, graph.seed1, graph.seed2, share_range=(2, 4))
    np.testing.assert_array_equal(first["col"].to_numpy(), part.col)


def test_seeds_are_drawn_once_on_the_client(client, nodes):
    args = catalog.sampler_arguments("DD2", N, PARAMS["DD2"], nodes)
    graph = lgd.sample("DD2", *args, shares=6, client=client, runs=6)
    again = graph.frame.compute()
    np.testing.assert_array_equal(again["row"].to_numpy(), graph.frame.compute()["row"].to_numpy())
    assert graph.info["seed1"] == graph.seed1 and graph.info["seed2"] == graph.seed2
    other = lgd.sample("DD2", *args, shares=6, client=client, runs=6)
    assert (other.seed1, other.seed2) != (graph.seed1, graph.seed2)


def test_inputs_are_scattered_once_for_all_tasks(client, nodes):
    # Fresh arrays, since scattered data is keyed by its content.
    rng = np.random.default_rng()
    fresh = {"xyz": rng.uniform(0, 400, (N, 3)), "mtypes": rng.integers(0, 3, N).astype(np.uint8)}
    args = catalog.sampler_arguments("DD2_block", N, {"pathways": rng.uniform(0, 1, (3, 3, 2))}, fresh)
    before = {key for keys in client.has_what().values() for key in keys}
    graph = lgd.sample("DD2_block", *args, shares=8, client=client, runs=8, seed1=1, seed2=2)
    # pathways, mtypes and xyz: one scattered copy each, held by both workers.
    scattered = {key for keys in client.has_what().values() for key in keys} - before
    assert len([key for key in scattered if str(key).startswith("ndarray-")]) == 3
    for key in scattered:
        assert len(client.who_has()[key]) == 2
    graph.frame.compute()


def test_write_parquet_equals_the_in_process_graph(client, nodes, tmp_path):
    args = catalog.sampler_arguments("DD3", N, PARAMS["DD3"], nodes)
    document = lgd.write_parquet(tmp_path / "g", "DD3", *args, shares=10, seed1=4, seed2=5, client=client, runs=4)
    row, col, read = shards.read_dataset(tmp_path / "g")
    want = in_process("DD3", args, 10, 4, 5)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert read == document
    assert (document["model"], document["n"], document["shares"], document["edges"]) == ("DD3", N, 10, len(want))
    assert document["params"] == PARAMS["DD3"] and "dask" in document["versions"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g"]


def worker_pids(client):
    return client.run(os.getpid)


def test_a_worker_killed_mid_run_has_its_tasks_redone_with_the_same_result(client, tmp_path):
    n = 4000
    xyz = np.random.default_rng(9).uniform(0, 300, (n, 3))
    args = catalog.sampler_arguments("DD2", n, {"a": 0.3, "b": 0.01}, {"xyz": xyz})
    victims = []

    def kill_a_busy_worker(part):
        if victims:
            return
        pids = worker_pids(client)
        busy = [address for address, keys in client.processing().items() if keys] or list(pids)
        victims.append(busy[0])
        os.kill(pids[busy[0]], signal.SIGKILL)

    document = lgd.write_parquet(tmp_path / "g", "DD2", *args, shares=40, seed1=8, seed2=9, client=client,
                                 runs=40, on_part=kill_a_busy_worker)
    assert victims and victims[0] not in client.scheduler_info()["workers"]
    row, col, _ = shards.read_dataset(tmp_path / "g")
    want = in_process("DD2", args, 40, 8, 9)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert document["edges"] == len(want)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["g"]
    client.wait_for_workers(2, timeout=30)


def test_a_run_that_fails_leaves_no_dataset_behind(tmp_path):
    cluster, client = start_cluster(**{"distributed.scheduler.allowed-failures": 0})
    try:
        n = 3000
        args = catalog.sampler_arguments("ER", n, {"p": 0.01}, {})
        killed = []

        def kill_a_busy_worker(part):
            if not killed:
                pids = worker_pids(client)
                busy = [address for address, keys in client.processing().items() if keys] or list(pids)
                killed.append(busy[0])
                os.kill(pids[busy[0]], signal.SIGKILL)

        with pytest.raises(distributed.KilledWorker):
            lgd.write_parquet(tmp_path / "g", "ER", *args, shares=30, seed1=1, seed2=2, client=client,
                              runs=30, on_part=kill_a_busy_worker)
        deadline = time.monotonic() + 10
        while list(tmp_path.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert list(tmp_path.iterdir()) == []
    finally:
        client.close()
        cluster.close()
