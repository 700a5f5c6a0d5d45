"""One graph over a real Dask cluster of two worker processes: the same edges as in-process,
also when a worker dies mid-run, and never a dataset that looks complete but is not."""

import json
import os
import shutil
import signal
import threading
import time

import numpy as np
import pytest

import linkgen_tools
from linkgen_tools import catalog, shards
from linkgen_tools import io as lgio
from model_cases import example_parameters

pytestmark = [pytest.mark.cli, pytest.mark.no_leak_check]

distributed = pytest.importorskip("distributed")
pytest.importorskip("pyarrow")
lgd = pytest.importorskip("linkgen_tools.dask")

N = 300


def start_cluster(**config):
    import dask

    with dask.config.set(config):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    return cluster, distributed.Client(cluster)


# A nanny restarts a killed worker in a few seconds, but under a sanitizer
# build the new process can take longer than the 15 s after which a local
# cluster gives a lost worker up and closes its nanny for good.
WORKER_RESTART_TIMEOUT = 300


def wait_for_full_cluster(client):
    client.wait_for_workers(2, timeout=WORKER_RESTART_TIMEOUT)


@pytest.fixture(scope="module")
def client():
    import dask

    with dask.config.set({"distributed.deploy.lost-worker-timeout": f"{WORKER_RESTART_TIMEOUT}s"}):
        cluster, client = start_cluster()
        yield client
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def nodes():
    rng = np.random.default_rng(3)
    return {
        "xyz": rng.uniform(0, 400, (N + 5, 3)),
        "depths": rng.uniform(0, 400, N + 5).round(-1),
        "mtypes": rng.integers(0, 3, N + 5).astype(np.uint8),
    }


PARAMS = {model: example_parameters(model, 3) for model in catalog.MODELS}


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
    # pathways, mtypes and xyz: one input each, whatever the number of tasks. The copy on every
    # worker is only a head start: the scheduler's memory manager may drop it again at any time.
    scattered = {key for keys in client.has_what().values() for key in keys} - before
    assert len(scattered) == 3
    for key in scattered:
        assert 1 <= len(client.who_has()[key]) <= 2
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


def kill_a_busy_worker(client, done, holders=False):
    """Start a thread that SIGKILLs the first worker seen with a task in hand.

    With `holders`, every worker that holds data at that moment is killed
    with it, so no copy of the run's inputs is left on the cluster. Returns
    the record it fills: the workers' addresses and how many parts (`done`,
    a list the caller appends to) were finished at that moment.
    """
    pids = client.run(os.getpid)
    record = {}

    def watch():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            busy = [address for address, keys in client.processing().items() if keys]
            if busy:
                victims = {busy[0]}
                if holders:
                    victims |= {address for address, keys in client.has_what().items() if keys}
                record.update(address=busy[0], addresses=victims, done=len(done))
                for address in victims:
                    os.kill(pids[address], signal.SIGKILL)
                return
            time.sleep(0.002)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    record["thread"] = thread
    return record


@pytest.mark.parametrize("victims", ["busy", "holders"])
@pytest.mark.parametrize("path", ["parquet", "frame"])
def test_a_worker_killed_mid_run_has_its_tasks_redone_with_the_same_result(client, tmp_path, path, victims):
    # Tasks of a few tens of milliseconds each, so the kill lands on a worker
    # in the middle of one. "holders" also kills every worker that holds a
    # copy of the inputs: the run must rebuild them on the workers that
    # replace the dead ones.
    n = 16000
    xyz = np.random.default_rng(9).uniform(0, 1000, (n, 3))
    args = catalog.sampler_arguments("DD2", n, {"a": 0.3, "b": 0.01}, {"xyz": xyz})
    done = []
    wait_for_full_cluster(client)
    record = kill_a_busy_worker(client, done, holders=victims == "holders")
    if path == "parquet":
        document = lgd.write_parquet(
            tmp_path / "g", "DD2", *args, shares=40, seed1=8, seed2=9, client=client, runs=40, on_part=done.append
        )
        row, col, _ = shards.read_dataset(tmp_path / "g")
        assert document["edges"] == len(row) and len(done) == 40
        assert sorted(p.name for p in tmp_path.iterdir()) == ["g"]
    else:
        frame = lgd.sample("DD2", *args, shares=40, seed1=8, seed2=9, client=client, runs=40).frame.compute()
        row, col = frame["row"].to_numpy(), frame["col"].to_numpy()
    record["thread"].join()
    assert record["done"] < 40 and not record["addresses"] & set(client.scheduler_info()["workers"])
    want = in_process("DD2", args, 40, 8, 9)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    wait_for_full_cluster(client)


def test_a_run_that_fails_leaves_no_dataset_behind(tmp_path):
    cluster, client = start_cluster(**{"distributed.scheduler.allowed-failures": 0})
    try:
        args = catalog.sampler_arguments("ER", 20000, {"p": 0.001}, {})
        done = []
        record = kill_a_busy_worker(client, done)
        with pytest.raises(distributed.KilledWorker):
            lgd.write_parquet(
                tmp_path / "g", "ER", *args, shares=40, seed1=1, seed2=2, client=client, runs=40, on_part=done.append
            )
        record["thread"].join()
        assert record["done"] < 40
        assert list(tmp_path.iterdir()) == []
    finally:
        client.close()
        cluster.close()


@pytest.mark.parametrize("output", ["graph", "graph.npz"])
def test_cli_sample_on_a_running_cluster(client, nodes, tmp_path, capsys, output):
    from linkgen_tools import cli, demo

    population = demo.population(N)
    demo.write_nodes(tmp_path / "nodes.csv", population)
    status = cli.main(
        [
            "sample",
            "DD2_block_pre",
            "--nodes",
            str(tmp_path / "nodes.csv"),
            "--pathways",
            str(write_table(tmp_path, np.column_stack((np.full(8, 0.3), np.full(8, 0.01))))),
            "--shares",
            "6",
            "--seed1",
            "3",
            "--seed2",
            "4",
            "--scheduler",
            client.scheduler.address,
            "--out",
            str(tmp_path / output),
        ]
    )
    captured = capsys.readouterr()
    assert status == 0, captured.err
    row, col, info = lgio.read_edges(tmp_path / output)
    args = catalog.sampler_arguments(
        "DD2_block_pre", N, {"pathways": np.column_stack((np.full(8, 0.3), np.full(8, 0.01)))}, population
    )
    want = in_process("DD2_block_pre", args, 6, 3, 4)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert info["seed1"] == 3 and f"{len(want):,} edges" in captured.out


def write_table(folder, table):
    path = folder / "table.json"
    path.write_text(json.dumps(table.tolist()))
    return path


def test_cli_reports_an_unreachable_scheduler_in_one_line(tmp_path, capsys):
    import dask

    from linkgen_tools import cli

    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        status = cli.main(
            [
                "sample",
                "ER",
                "--n",
                "50",
                "--param",
                "p=0.1",
                "--shares",
                "2",
                "--scheduler",
                "tcp://127.0.0.1:9",
                "--out",
                str(tmp_path / "g"),
            ]
        )
    err = capsys.readouterr().err
    assert status == 2 and len(err.strip().splitlines()) == 1 and "cannot reach the Dask scheduler" in err
    assert list(tmp_path.iterdir()) == []


def test_lists_and_ragged_tables_are_taken_as_in_process(client):
    mtypes = [0, 1, 0, 0, 1, 0] * 10
    table = [[0.3, 0.2], [0.5, 0.9]]
    graph = lgd.sample("SBM", 60, table, mtypes, shares=3, client=client, runs=3, seed1=1, seed2=2)
    frame = graph.frame.compute()
    np.testing.assert_array_equal(frame["col"].to_numpy(), linkgen_tools.SBM(60, table, mtypes, 3, 1, 2).col)
    ragged = lgd.sample("SBM", 2, [[0.1, 1.0], [0.3]], [0, 1], shares=1, client=client, seed1=1, seed2=2)
    assert (
        ragged.frame.compute()["row"].tolist()
        == linkgen_tools.SBM(2, [[0.1, 1.0], [0.3]], [0, 1], 1, 1, 2).row.tolist()
    )


def test_bad_input_fails_on_the_client_before_any_task(client, tmp_path):
    with pytest.raises(ValueError, match="pathways"):
        lgd.write_parquet(tmp_path / "g", "SBM", 5, [[0.1]], [0, 1, 0, 0, 0], shares=2, client=client)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("task_workers, error", [(0, ValueError), (-2, ValueError), (1.5, TypeError), ("2", TypeError)])
@pytest.mark.parametrize("entry", ["sample", "write_parquet"])
def test_bad_task_workers_fail_on_the_client_before_any_task(client, tmp_path, entry, task_workers, error):
    before = set(client.who_has())
    with pytest.raises(error, match="task_workers"):
        if entry == "sample":
            lgd.sample("ER", 50, 0.1, shares=2, client=client, task_workers=task_workers)
        else:
            lgd.write_parquet(tmp_path / "g", "ER", 50, 0.1, shares=2, client=client, task_workers=task_workers)
    # Nothing new on the cluster; what earlier tests left may be released meanwhile.
    assert set(client.who_has()) <= before
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("overwrite", [False, True])
def test_write_parquet_keeps_a_folder_that_appears_at_the_output_during_the_run(client, tmp_path, overwrite):
    out = tmp_path / "g"
    if overwrite:
        lgd.write_parquet(out, "ER", 100, 0.1, shares=2, seed1=1, seed2=2, client=client, runs=2)

    def appear(_):
        # Another program takes the path, once (replacing the dataset there, if any).
        if not (out / "notes.txt").exists():
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            (out / "notes.txt").write_text("mine")

    refusal = "changed while this run" if overwrite else "created while this run"
    with pytest.raises(lgio.InputError, match=refusal):
        lgd.write_parquet(
            out, "ER", 100, 0.1, shares=4, seed1=3, seed2=4, client=client, runs=4, overwrite=overwrite, on_part=appear
        )
    assert [p.name for p in out.iterdir()] == ["notes.txt"] and (out / "notes.txt").read_text() == "mine"
    assert [p.name for p in tmp_path.iterdir()] == ["g"]


@pytest.mark.parametrize("entry", ["cli", "library"])
def test_a_relative_output_is_taken_from_the_clients_folder(client, tmp_path, monkeypatch, capsys, entry):
    from cli_support import run

    # The workers keep the folder they were started in, not this one.
    assert client.run(os.getcwd) and all(cwd != str(tmp_path) for cwd in client.run(os.getcwd).values())
    monkeypatch.chdir(tmp_path)
    if entry == "cli":
        status, _, err = run(
            [
                "sample",
                "ER",
                "--n",
                100,
                "--param",
                "p=0.1",
                "--shares",
                3,
                "--seed1",
                1,
                "--seed2",
                2,
                "--scheduler",
                client.scheduler.address,
                "--out",
                "g",
            ],
            capsys,
        )
        assert status == 0, err
    else:
        lgd.write_parquet("g", "ER", 100, 0.1, shares=3, seed1=1, seed2=2, client=client)
    row, col, _ = shards.read_dataset(tmp_path / "g")
    want = linkgen_tools.ER(100, 0.1, 3, 1, 2)
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    assert [p.name for p in tmp_path.iterdir()] == ["g"]


@pytest.mark.parametrize("model", ["ER", "DD2", "DD2_block"])
def test_skip_over_the_cluster_is_the_in_process_skip_graph(client, nodes, tmp_path, model):
    args = catalog.sampler_arguments(model, N, PARAMS[model], nodes)
    graph = lgd.sample(model, *args, shares=9, seed1=4, seed2=5, client=client, runs=4, method="skip")
    frame = graph.frame.compute()
    want = getattr(linkgen_tools, model)(*args, 9, 4, 5, method="skip")
    np.testing.assert_array_equal(frame["row"].to_numpy(), want.row)
    np.testing.assert_array_equal(frame["col"].to_numpy(), want.col)
    assert graph.method == "skip" and graph.info["method"] == "skip"
    document = lgd.write_parquet(
        tmp_path / "g", model, *args, shares=9, seed1=4, seed2=5, client=client, runs=3, method="skip"
    )
    row, col, read = shards.read_dataset(tmp_path / "g")
    np.testing.assert_array_equal(col, want.col)
    assert read["method"] == "skip" and document["edges"] == len(want)
    local = shards.write_dataset(tmp_path / "h", model, args, 9, 4, 5, runs=2, method="skip")
    assert local["method"] == "skip" and np.array_equal(shards.read_dataset(tmp_path / "h")[1], want.col)
    assert "method" not in shards.write_dataset(tmp_path / "i", model, args, 9, 4, 5, runs=2)


@pytest.mark.parametrize("model", ["ER", "DD2_block"])
def test_a_p1_variant_over_the_cluster_is_the_in_process_graph(client, nodes, tmp_path, model):
    args = catalog.sampler_arguments(model, N, PARAMS[model], nodes)
    rng = np.random.default_rng(7)
    out = rng.uniform(-1, 1, N)
    out[:3] = -np.inf
    reciprocity = 1.5 if model == "ER" else np.array([[2.0, 0.5, -1.0], [0.5, 1.0, 0.0], [-1.0, 0.0, -np.inf]])
    variant = {"out_propensity": out, "in_propensity": rng.uniform(-1, 1, N), "reciprocity": reciprocity}
    want = getattr(linkgen_tools, model)(*args, 9, 4, 5, **variant)
    assert not np.array_equal(want.col, getattr(linkgen_tools, model)(*args, 9, 4, 5).col)
    graph = lgd.sample(model, *args, shares=9, seed1=4, seed2=5, client=client, runs=4, **variant)
    frame = graph.frame.compute()
    np.testing.assert_array_equal(frame["row"].to_numpy(), want.row)
    np.testing.assert_array_equal(frame["col"].to_numpy(), want.col)
    document = lgd.write_parquet(
        tmp_path / "g", model, *args, shares=9, seed1=4, seed2=5, client=client, runs=3, **variant
    )
    row, col, read = shards.read_dataset(tmp_path / "g")
    np.testing.assert_array_equal(row, want.row)
    np.testing.assert_array_equal(col, want.col)
    # The metadata says which variant drew the graph: it is not the base model's.
    assert read == document and graph.info["variant"] == document["variant"]
    assert set(document["variant"]) == set(variant)
    assert document["variant"]["out_propensity"]["shape"] == [N]
    local = shards.write_dataset(tmp_path / "h", model, args, 9, 4, 5, runs=2, **variant)
    assert local["variant"] == document["variant"]
    assert np.array_equal(shards.read_dataset(tmp_path / "h")[1], want.col)
    assert "variant" not in shards.write_dataset(tmp_path / "i", model, args, 9, 4, 5, runs=2)
