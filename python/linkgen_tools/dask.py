"""One graph sampled over a Dask cluster, each task a run of consecutive shares.

The shares of a graph are independent and the graph is a pure function of
the model, its parameters, the share count and the two seeds, so any task
can run on any worker, and a task that is lost with its worker is simply run
again with the same result. Seeds left as None are drawn once, here on the
client; node arrays and tables are sent to the cluster once and shared
by all tasks, as tasks of their own that the scheduler can run again when
the workers holding them are lost.

    from distributed import Client
    import linkgen_tools.dask as lgd

    client = Client()                      # or Client("tcp://scheduler:8786")
    graph = lgd.sample("DD2", n, 0.3, 0.005, xyz, shares=256)
    graph.frame                            # dask DataFrame: row, col (uint32)
    lgd.write_parquet("graph/", "DD2", n, 0.3, 0.005, xyz, shares=256)

Needs the extra `linkgen[dask]`.
"""

import contextlib
import dataclasses
import uuid
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from . import shards
from .call import ModelCall
from .extras import require
from .io import outputs
from .io.fileio import PathLike
from .io.provenance import describe
from .validation import check_seed, check_workers

dask = require("dask", "dask")
distributed = require("distributed", "dask")


@dataclass(frozen=True)
class DaskSample:
    """A graph planned over a cluster: its identity and its edges as a Dask DataFrame.

    `frame` has the columns row and col (uint32) and one partition per run of
    shares, in share order: `frame.compute()` holds exactly the edges of the
    in-process result, in the same order.
    """

    model: str
    n: int
    params: dict
    shares: int
    seed1: int
    seed2: int
    runs: list
    frame: object = field(repr=False)
    info: dict = field(repr=False)
    method: str = "scan"


def _client(client):
    if client is not None:
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise ValueError("no Dask client: pass client=, or create a distributed.Client first") from None


@dataclass(frozen=True)
class _Plan:
    """A graph planned over a cluster: its checked call, seeds and runs of shares, its metadata,
    and the call the tasks get, whose node arrays and tables are on the cluster."""

    call: ModelCall
    seed1: int
    seed2: int
    runs: list
    info: dict
    remote: ModelCall


def _plan(call, shares, seed1, seed2, client, runs, task_workers):
    if task_workers is not None:
        check_workers(task_workers, "task_workers")
    seed1, seed2 = check_seed("seed1", seed1), check_seed("seed2", seed2)
    # Bad input fails here, on the client, before any task is sent.
    call = call.checked(shares, seed1, seed2)
    if runs is None:
        runs = 4 * max(1, sum(client.nthreads().values()))
    plan = shards.share_runs(shares, runs)
    info = describe(call, shares, seed1, seed2)
    large = {name: value for name, value in {**call.params, **call.nodes}.items() if not isinstance(value, float)}
    # The tasks get the call through dask.delayed, which hands each a copy
    # with these futures replaced by the values they stand for.
    remote = call.with_values(_inputs_on_cluster(client, large))
    return _Plan(call, seed1, seed2, plan, info, remote)


def _input(value):
    return value


def _inputs_on_cluster(client, values):
    """Each value as a future that every task of the run shares, copied to every worker.

    Scattered data has no recipe: once the scheduler's memory manager has
    dropped the extra copies, the loss of the one worker left holding it
    would end the run. A value sent as the argument of a task stays with
    the scheduler as that task's recipe instead, so whichever workers die,
    or join later, it is computed again or fetched, and the run goes on.
    """
    if not values:
        return {}
    token = uuid.uuid4().hex[:10]
    with warnings.catch_warnings():
        # Sending the inputs in the graph is the point here, and done once.
        warnings.filterwarnings("ignore", message="Sending large graph", category=UserWarning)
        futures = {
            name: client.submit(_input, value, key=f"linkgen-input-{name}-{token}") for name, value in values.items()
        }
    # A copy on every worker now spares each its first fetch. It only saves
    # time: a worker that leaves meanwhile can make the scheduler refuse
    # it, and the tasks then fetch or recompute the inputs themselves.
    with contextlib.suppress(Exception):
        client.replicate(list(futures.values()))
    return futures


def _tasks(function, plan, shares, task_workers, key, leading=lambda index: ()):
    """One delayed task per run of shares of `plan`, keyed `key`-index:
    function(*leading(index), call, shares, seed1, seed2, share_range, task_workers)."""
    task = dask.delayed(function, pure=True)
    return [
        task(
            *leading(index),
            plan.remote,
            shares,
            plan.seed1,
            plan.seed2,
            share_range,
            task_workers,
            dask_key_name=f"{key}-{index}",
        )
        for index, share_range in enumerate(plan.runs)
    ]


def _run_frame(call, shares, seed1, seed2, share_range, workers):
    import pandas as pd

    row, col = shards.sample_run(call, shares, seed1, seed2, share_range, workers)
    return pd.DataFrame({"row": np.asarray(row, dtype=np.uint32), "col": np.asarray(col, dtype=np.uint32)})


def sample(
    model: str,
    *args: Any,
    method: str = "scan",
    out_propensity: Any = None,
    in_propensity: Any = None,
    reciprocity: Any = None,
    **options: Any,
) -> DaskSample:
    """Plan the graph `model(*args, shares, seed1, seed2)` over the cluster of `client`.

    `args` are the sampler's arguments before `shares` (for DD2: n, a, b,
    xyz); `method` is the sampler's, "scan" or "skip", and `out_propensity`,
    `in_propensity`, `reciprocity` its p1 variant (see linkgen_tools.ER).
    The `options` are those of `sample_call`: `shares`, `seed1`, `seed2`,
    `client`, `runs` and `task_workers`.
    """
    variant = {"out_propensity": out_propensity, "in_propensity": in_propensity, "reciprocity": reciprocity}
    return sample_call(ModelCall.of(model, args, method, variant), **options)


def sample_call(
    call: ModelCall,
    *,
    shares: int,
    seed1: int | None = None,
    seed2: int | None = None,
    client: Any = None,
    runs: int | None = None,
    task_workers: int = 1,
) -> DaskSample:
    """Plan the graph of `call` for `shares` and the seeds over the cluster of `client`.

    `runs` is the number of tasks and partitions (default: four per worker
    thread, at most one per share); `task_workers` the threads each task
    samples with. Returns a `DaskSample`; nothing runs until its frame is
    computed.
    """
    import pandas as pd

    dataframe = require("dask.dataframe", "dask")
    client = _client(client)
    plan = _plan(call, shares, seed1, seed2, client, runs, task_workers)
    parts = _tasks(_run_frame, plan, shares, task_workers, f"linkgen-{call.model}-{uuid.uuid4().hex[:10]}")
    meta = pd.DataFrame({"row": np.array([], dtype=np.uint32), "col": np.array([], dtype=np.uint32)})
    frame = dataframe.from_delayed(parts, meta=meta, verify_meta=False)
    checked = plan.call
    return DaskSample(
        checked.model,
        checked.n,
        dict(checked.params),
        int(shares),
        plan.seed1,
        plan.seed2,
        plan.runs,
        frame,
        plan.info,
        checked.method,
    )


def write_parquet(
    path: PathLike,
    model: str,
    *args: Any,
    method: str = "scan",
    out_propensity: Any = None,
    in_propensity: Any = None,
    reciprocity: Any = None,
    **options: Any,
) -> dict[str, Any]:
    """Sample `model(*args, shares, seed1, seed2)` over the cluster into a Parquet dataset.

    `args` are the sampler's arguments before `shares`; `method` is the
    sampler's, "scan" or "skip", and `out_propensity`, `in_propensity`,
    `reciprocity` its p1 variant, both recorded in the metadata. The
    `options` are those of `write_call`: `shares`, `seed1`, `seed2`,
    `client`, `runs`, `task_workers`, `overwrite` and `on_part`.
    """
    variant = {"out_propensity": out_propensity, "in_propensity": in_propensity, "reciprocity": reciprocity}
    return write_call(path, ModelCall.of(model, args, method, variant), **options)


def write_call(
    path: PathLike | outputs.Claim,
    call: ModelCall,
    *,
    shares: int,
    seed1: int | None = None,
    seed2: int | None = None,
    client: Any = None,
    runs: int | None = None,
    task_workers: int = 1,
    overwrite: bool = False,
    on_part: Callable[[dict[str, Any]], object] | None = None,
) -> dict[str, Any]:
    """Sample the graph of `call` for `shares` and the seeds over the cluster into a Parquet dataset.

    Each task writes its own part file where it runs, so `path` must be on a
    file system that the workers and the client share. Returns the dataset's
    metadata (see `linkgen_tools.shards`). A failed or interrupted run leaves
    no dataset at `path`. `on_part(entry)` is called as each part is done.
    """
    client = _client(client)
    # The workers resolve a relative path in their own working folder.
    if isinstance(path, outputs.Claim):
        path = dataclasses.replace(path, path=path.path.absolute())
    else:
        path = Path(path).absolute()
    plan = _plan(call, shares, seed1, seed2, client, runs, task_workers)
    key = f"linkgen-write-{call.model}-{uuid.uuid4().hex[:10]}"
    with shards.staged(path, overwrite) as (staging, target):
        futures = client.compute(
            _tasks(
                shards.write_run,
                plan,
                shares,
                task_workers,
                key,
                lambda index: (str(staging), index, len(plan.runs), shards.identity_digest(plan.info)),
            )
        )
        try:
            parts = []
            for future in distributed.as_completed(futures):
                parts.append(future.result())
                if on_part is not None:
                    on_part(parts[-1])
        except BaseException:
            client.cancel(futures)
            raise
        return shards.finish(staging, target, plan.info, parts)
