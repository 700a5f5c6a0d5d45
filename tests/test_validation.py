"""One check of seeds and worker counts for every entry point: the same value is taken or refused alike."""

import os

import numpy as np
import pytest

import linkgen_tools as lt
from linkgen_tools import catalog, fit, shards, stats
from linkgen_tools.controls import controls
from linkgen_tools.fit import histograms

N = 40
ARGS = catalog.sampler_arguments("ER", N, {"p": 0.2}, {})
GRAPH = lt.ER(*ARGS, 2, 1, 2)


def refusal(call, *args):
    """(type, message) of what `call(*args)` raises."""
    with pytest.raises((TypeError, ValueError)) as caught:
        call(*args)
    return type(caught.value), str(caught.value)


SEED_ENTRIES = {
    "sampler": lambda seed, path: lt.ER(*ARGS, 2, seed1=seed),
    "dataset": lambda seed, path: shards.write_dataset(path / "g", "ER", ARGS, 2, seed, 5),
    "controls": lambda seed, path: controls("ER", GRAPH, 2, params=(0.2,), seed1=seed),
}


@pytest.mark.parametrize("seed", [-1, 2**64, 2**64 - 1, 1.5, "7", True])
def test_every_entry_point_refuses_a_seed_in_the_same_words(seed, tmp_path):
    refusals = {name: refusal(entry, seed, tmp_path) for name, entry in SEED_ENTRIES.items()}
    assert len(set(refusals.values())) == 1, refusals
    assert list(tmp_path.iterdir()) == []


@pytest.mark.cli  # writes a dataset: pyarrow
@pytest.mark.parametrize("seed", [0, np.uint64(2**64 - 2), 2**40 + 3])
def test_every_entry_point_takes_the_same_seeds(seed, tmp_path):
    for entry in SEED_ENTRIES.values():
        entry(seed, tmp_path)


WORKER_ENTRIES = {
    "sampler": lambda workers: lt.ER(*ARGS, 2, 1, 2, workers=workers),
    "statistics": lambda workers: stats.triad_census(GRAPH, workers=workers),
    "controls": lambda workers: controls("ER", GRAPH, 2, params=(0.2,), seed1=1, workers=workers),
    "fit": lambda workers: fit.dd2(GRAPH, np.random.default_rng(1).random((N, 3)), bins=64, workers=workers),
}


@pytest.mark.parametrize("workers", [0, -3, 2**31, 2**40, 1.5, True])
def test_every_entry_point_refuses_a_worker_count_in_the_same_words(workers):
    refusals = {name: refusal(entry, workers) for name, entry in WORKER_ENTRIES.items()}
    assert len(set(refusals.values())) == 1, refusals


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity"), reason="no CPU affinity on this system")
def test_the_pair_histograms_default_to_the_cpus_the_process_may_run_on(monkeypatch):
    if histograms._native is None:
        pytest.skip("the native histograms are not built")
    native = histograms._native
    counts = []

    class Counting:
        def unordered_pair_counts(self, *args):
            counts.append(args[-1])
            return native.unordered_pair_counts(*args)

    monkeypatch.setattr(histograms, "_native", Counting())
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1})
    histograms.unordered_pair_counts(np.random.default_rng(2).random((30, 3)), 0.1, 32)
    assert counts == [2]


@pytest.mark.parametrize(
    "keywords, message",
    [
        ({"share_range": (True, 2)}, "share_range[0] must be an integer, got bool"),
        ({"share_range": (0, False)}, "share_range[1] must be an integer, got bool"),
        ({"workers": True}, "workers must be an integer, got bool"),
    ],
)
def test_a_bool_is_no_count(keywords, message):
    with pytest.raises(TypeError, match=message.replace("[", r"\[").replace("]", r"\]")):
        lt.ER(*ARGS, 2, 1, 2, **keywords)
    with pytest.raises(TypeError, match="shares must be an integer, got bool"):
        lt.ER(*ARGS, True, 1, 2)
