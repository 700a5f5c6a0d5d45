"""Resource failures end a call with a clean exception, and the next call works.

Each case runs in a fresh interpreter under a lowered address-space limit, so
the test run itself never runs short.
"""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import resource
import linkgen

def limit_address_space(extra_megabytes):
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[0])
    current = pages * resource.getpagesize()
    limit = current + extra_megabytes * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as error:
        return type(error).__name__
"""


def run_isolated(body):
    code = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_memory_exhausted_while_shares_grow(threads):
    # Every pair connects: 4*10^8 edges cannot fit in 300 MB more, whichever
    # share (worker or calling thread) runs out first.
    lines = run_isolated(
        f"""
        limit_address_space(300)
        print(outcome(lambda: linkgen.ER(20000, 1.0, {threads}, 1, 2)))
        print(outcome(lambda: linkgen.ER(200, 1.0, {threads}, 1, 2)))
        """
    )
    assert lines == ["MemoryError", "ok"]


def test_result_lists_that_do_not_fit_are_a_runtime_error():
    # The edges fit as 32-bit indices (about 170 MB at their peak) but not as
    # two lists of 8-byte references (230 MB; the integers are shared, so it
    # is a list that cannot be allocated).
    lines = run_isolated(
        """
        limit_address_space(250)
        try:
            linkgen.ER(3800, 1.0, 1, 1, 2)
        except RuntimeError as error:
            print(str(error).replace(" ", "_"))
        print(outcome(lambda: linkgen.ER(100, 1.0, 1, 1, 2)))
        """
    )
    assert lines == ["Could_not_allocate_list_object!", "ok"]


def test_worker_that_cannot_start_is_a_runtime_error_after_joining_the_others():
    # Each worker's stack needs address space: with 200 MB to spare, a few
    # dozen workers start and the rest cannot.
    lines = run_isolated(
        """
        import os
        limit_address_space(200)
        before = len(os.listdir("/proc/self/task"))
        print(outcome(lambda: linkgen.ER(3000, 0.01, 5000, 1, 2)))
        print(len(os.listdir("/proc/self/task")) == before)
        print(outcome(lambda: linkgen.ER(100, 0.5, 4, 1, 2)))
        """
    )
    assert lines == ["RuntimeError", "True", "ok"]
