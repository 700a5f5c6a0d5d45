"""The result lists: filled on several threads with shared integer objects,
whose reference counts must come out exact."""

import gc
import os
import subprocess
import sys
import textwrap
import tracemalloc

import pytest

import linkgen
import linkgen_tools
import oracle
from shim_support import build_shim

SANITIZED = os.environ.get("LINKGEN_SANITIZED") == "1"


def shared_objects(result, values):
    """For each value: how often the two lists hold it, and its one object (None if absent)."""
    position = {value: at for at, value in enumerate(values)}
    counts = [0] * len(values)
    objects = [None] * len(values)
    for column in (result["row"], result["col"]):
        for item in column:
            at = position.get(item)
            if at is not None:
                counts[at] += 1
                if objects[at] is None:
                    objects[at] = item
                assert objects[at] is item, "equal indices share one object"
    return counts, objects


# Dense enough for shared objects, and long enough for the lists to be filled
# in several parts on several threads.
@pytest.mark.parametrize(
    "n, p, threads", [(1200, 0.5, 1), (1200, 0.5, 4), (1200, 0.5, 15), (900, 0.9, 7), (300, 0.2, 3)]
)
def test_reference_counts_are_exact_and_drop_back_when_the_result_goes(n, p, threads):
    result = linkgen.ER(n, p, threads, 11, 12)
    # Above 256: the small integers are immortal and keep no count.
    counts, objects = shared_objects(result, [257, (257 + n) // 2, n - 1])
    assert None not in objects
    # The lists' references, the one in `objects` and getrefcount's argument.
    assert [sys.getrefcount(item) - 1 for item in objects] == [count + 2 for count in counts]
    del result
    gc.collect()
    assert [sys.getrefcount(item) - 1 for item in objects] == [2] * len(objects)


def test_small_integers_are_left_immortal():
    before = [sys.getrefcount(value) for value in (0, 1, 200, 256)]
    for _ in range(3):
        result = linkgen.ER(600, 0.7, 6, 1, 2)
        del result
    assert [sys.getrefcount(value) for value in (0, 1, 200, 256)] == before


@pytest.mark.parametrize("threads", [1, 2, 5, 15, 32])
def test_lists_equal_the_arrays_of_the_same_shares(threads):
    # About 1.4 million edges per list: several fill parts at every thread count above 1.
    n, p = 1700, 0.5
    arrays = linkgen_tools.ER(n, p, threads, 5, 6, workers=4).to_dict()
    assert linkgen.ER(n, p, threads, 5, 6) == arrays


@pytest.mark.parametrize("n, p, threads", [(60, 0.3, 4), (60, 0.01, 4), (200, 0.05, 9), (40, 1.0, 40)])
def test_lists_equal_the_oracle_either_side_of_the_shared_objects(n, p, threads):
    # p = 0.01 at n = 60 gives fewer edges than nodes: one new object per run.
    assert linkgen.ER(n, p, threads, 3, 4) == oracle.sample("ER", n, p, threads, 3, 4)


def test_memory_stays_flat_over_repeated_calls():
    def call():
        result = linkgen.ER(800, 0.6, 8, 1, 2)
        del result

    call()
    gc.collect()
    tracemalloc.start()
    try:
        call()
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(10):
            call()
        gc.collect()
        assert tracemalloc.get_traced_memory()[0] - baseline < 64 * 1024
    finally:
        tracemalloc.stop()


# pthread_create refuses every thread once its budget is spent, so the lists'
# helpers fail to start after the sampling threads did.
THREAD_BUDGET_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

static int budget = -1;

void set_thread_budget(int threads) { budget = threads; }

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) {
        real = dlsym(RTLD_NEXT, "pthread_create");
    }
    if (budget == 0) {
        return EAGAIN;
    }
    if (budget > 0) {
        --budget;
    }
    return real(thread, attr, start, arg);
}
"""


@pytest.fixture(scope="module")
def thread_budget_library(tmp_path_factory):
    return build_shim(tmp_path_factory.mktemp("thread_shim"), "thread_budget", THREAD_BUDGET_SHIM)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime must see every thread start")
@pytest.mark.parametrize("budget", [3, 4, 5])
def test_list_helpers_that_cannot_start_leave_the_calling_thread_to_fill_the_rest(thread_budget_library, budget):
    # Four shares start three workers; what is left of the budget goes to the
    # helpers of the first list, none to the second.
    code = textwrap.dedent(
        f"""
        import ctypes, gc, sys
        import linkgen
        expected = linkgen.ER(1500, 0.6, 4, 8, 9)
        ctypes.CDLL({str(thread_budget_library)!r}).set_thread_budget({budget})
        result = linkgen.ER(1500, 0.6, 4, 8, 9)
        print(result == expected)
        item = result["col"][result["col"].index(777)]
        print(sys.getrefcount(item) - 2 == result["row"].count(777) + result["col"].count(777))
        del result, expected
        gc.collect()
        print(sys.getrefcount(item))
        """
    )
    env = dict(os.environ, LD_PRELOAD=str(thread_budget_library))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True", "2"]
