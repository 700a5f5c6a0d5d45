"""Resource failures end a call with a clean exception, and the next call works.

Each case runs in a fresh interpreter under a lowered address-space limit, so
the test run itself never runs short.
"""

import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = os.environ.get("LINKGEN_SANITIZED") == "1"
# A sanitizer runtime reserves terabytes of address space for its shadow
# memory, so an address-space limit cannot model exhaustion there.
address_space_limited = pytest.mark.skipif(SANITIZED, reason="address-space limits do not apply under a sanitizer")

PRELUDE = """
import os
import resource
import time
import linkgen

def thread_count():
    return len(os.listdir("/proc/self/task"))

def threads_back_to(count):
    # A joined thread can stay listed for a moment after its join returns.
    deadline = time.monotonic() + 1
    while thread_count() > count and time.monotonic() < deadline:
        time.sleep(0.001)
    return thread_count() <= count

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


# With the address space nearly spent, glibc itself may end the process when
# a thread that did start cannot get its thread-local storage (which it
# allocates lazily, beyond anything the program can catch).
GLIBC_TLS_ABORTS = ("cannot allocate memory for thread-local data", "failed to register TLS destructor")


def run_isolated(body, attempts=3):
    """The printed words of `body` run in a fresh interpreter; a run that glibc ended for want of
    thread-local storage is run again, up to `attempts` runs in all."""
    code = PRELUDE + textwrap.dedent(body)
    for _ in range(attempts):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        if done.returncode == 0 or not any(message in done.stderr for message in GLIBC_TLS_ABORTS):
            break
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@address_space_limited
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


@address_space_limited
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


@address_space_limited
def test_worker_that_cannot_start_is_a_runtime_error_after_joining_the_others():
    # Each worker's stack needs address space: with 200 MB to spare, a few
    # dozen workers start and the rest cannot. A call takes a thread per
    # 2^22 pairs, so it has 2.25e10 pairs to want 5,000 of them.
    lines = run_isolated(
        """
        limit_address_space(200)
        before = thread_count()
        print(outcome(lambda: linkgen.ER(150000, 1e-9, 5000, 1, 2)))
        print(threads_back_to(before))
        print(outcome(lambda: linkgen.ER(100, 0.5, 4, 1, 2)))
        """
    )
    assert lines == ["RuntimeError", "True", "ok"]


# Rows 0, 2, 4, ... belong to share 0 (a worker) and rows 1, 3, ... to share 1
# (the calling thread) when threads = 2: giving only one parity a certain
# edge makes exactly one of the two shares exhaust memory.
@address_space_limited
@pytest.mark.parametrize("dense_share", ["worker", "calling thread"])
def test_memory_exhausted_in_one_share_only(dense_share):
    parity = 0 if dense_share == "worker" else 1
    lines = run_isolated(
        f"""
        n = 20000
        mtypes = [0 if row % 2 == {parity} else 1 for row in range(n)]
        xyz = [(0.0, 0.0, 0.0)] * n
        limit_address_space(300)
        print(outcome(lambda: linkgen.SBM(n, [[1.0, 1.0], [0.0, 0.0]], mtypes, 2, 1, 2)))
        print(outcome(lambda: linkgen.DD2_block_pre(n, [(1.0, 0.0), (0.0, 0.0)], mtypes, xyz, 2, 1, 2)))
        print(outcome(lambda: linkgen.SBM(100, [[1.0, 1.0], [0.0, 0.0]], mtypes, 2, 1, 2)))
        """
    )
    assert lines == ["MemoryError", "MemoryError", "ok"]


@address_space_limited
@pytest.mark.parametrize(
    "call",
    [
        "linkgen.SBM(150000, [[1e-9]], [0] * 150000, 5000, 1, 2)",
        "linkgen.DD2(150000, 1e-9, 1.0, [(0, 0, 0)] * 150000, 5000, 1, 2)",
        "linkgen.DD3(150000, 1e-9, 1, 1e-9, 1, [(0, 0, 0)] * 150000, [0.0] * 150000, 5000, 1, 2)",
        "linkgen.DD2_block(150000, [[(1e-9, 0.0)]], [0] * 150000, [(0, 0, 0)] * 150000, 5000, 1, 2)",
    ],
    ids=["SBM", "DD2", "DD3", "DD2_block"],
)
def test_every_model_joins_its_workers_when_one_cannot_start(call):
    lines = run_isolated(
        f"""
        limit_address_space(200)
        before = thread_count()
        for _ in range(3):
            print(outcome(lambda: {call}))
        print(threads_back_to(before))
        print(outcome(lambda: linkgen.ER(100, 0.5, 4, 1, 2)))
        """
    )
    assert lines == ["RuntimeError"] * 3 + ["True", "ok"]


# Arguments whose own methods raise part-way through conversion, after some
# vectors (and some elements of this one) have already been built.
RAISING_ARGUMENTS = """
class Boom(Exception):
    pass

def draining(items, fail_after):
    for i, item in enumerate(items):
        if i == fail_after:
            raise Boom("generator")
        yield item

class Sequence:
    def __init__(self, items, fail_at):
        self.items, self.fail_at = list(items), fail_at
    def __len__(self):
        if self.fail_at == "len":
            raise Boom("len")
        return len(self.items)
    def __getitem__(self, index):
        if index == self.fail_at:
            raise Boom("getitem")
        return self.items[index]

POINTS = [(i, 0.5, 1.0) for i in range(50)]
RAISING_CALLS = [
    lambda: linkgen.DD2(50, 1.0, 0.1, draining(POINTS, 37), 2, 1, 2),
    lambda: linkgen.DD2(50, 1.0, 0.1, POINTS[:30] + [Sequence((0, 0, 0), 2)] + POINTS[31:], 2, 1, 2),
    lambda: linkgen.DD3(50, 1, 1, 1, 1, POINTS, Sequence([0.0] * 50, 40), 2, 1, 2),
    lambda: linkgen.SBM(50, [[0.5] * 4, Sequence([0.5] * 4, 3)], [0, 1] * 25, 2, 1, 2),
    lambda: linkgen.SBM(50, draining([[0.5] * 4] * 4, 2), [0] * 50, 2, 1, 2),
    lambda: linkgen.DD2_block_pre(50, [(1.0, 0.1)], Sequence([0] * 50, "len"), POINTS, 2, 1, 2),
    lambda: linkgen.DD2_block(50, [draining([(1.0, 0.1)] * 3, 2)], [0] * 50, POINTS, 2, 1, 2),
    lambda: linkgen.DD2_block(50, [[(1.0, 0.1)]], {0}, draining(POINTS, 49), 2, 1, 2),
]
"""


def test_an_argument_that_raises_mid_conversion_ends_the_call_with_its_own_error():
    lines = run_isolated(
        RAISING_ARGUMENTS
        + """
for call in RAISING_CALLS:
    try:
        call()
        print("returned")
    except Boom:
        print("Boom")
print(outcome(lambda: linkgen.DD2(50, 1.0, 0.1, POINTS, 2, 1, 2)))
"""
    )
    assert lines == ["Boom"] * 8 + ["ok"]


@pytest.mark.slow
def test_many_failing_and_succeeding_calls_leave_memory_flat():
    # A length of 2^40 doubles cannot be reserved (MemoryError); under a
    # sanitizer, whose allocator aborts instead, one beyond any vector's
    # reach (ValueError) is asked for.
    too_long = 2**61 if SANITIZED else 2**40
    lines = run_isolated(
        RAISING_ARGUMENTS
        + f"""
import gc
import sys

class LongLength:
    def __len__(self):
        return {too_long}
    def __getitem__(self, index):
        raise IndexError(index)

class RaisingFloat:
    def __float__(self):
        raise Boom("float")
"""
        + """
xyz = [(i % 7, i % 5, i % 3) for i in range(40)]
mtypes = [i % 3 for i in range(40)]
GOOD = [
    lambda: linkgen.ER(40, 0.3, 3, 1, 2),
    lambda: linkgen.SBM(40, [[0.3] * 3] * 3, mtypes, 2, 1, 2),
    lambda: linkgen.DD2(40, 0.9, 0.2, xyz, 4, 1, 2),
    lambda: linkgen.DD3(40, 0.9, 0.2, 0.5, 0.1, xyz, mtypes, 2, 1, 2),
    lambda: linkgen.DD2_block_pre(40, [(0.9, 0.2)] * 3, mtypes, xyz, 2, 1, 2),
    lambda: linkgen.DD2_block(40, [[(0.9, 0.2)] * 3] * 3, mtypes, xyz, 3, 1, 2),
]
BAD = RAISING_CALLS + [
    lambda: linkgen.ER(40, "p", 3, 1, 2),
    lambda: linkgen.ER(40, RaisingFloat(), 3, 1, 2),
    lambda: linkgen.ER(40, 0.5, 0, 1, 2),
    lambda: linkgen.SBM(40, [[0.3]], mtypes, 2, 1, 2),
    lambda: linkgen.DD2(40, 0.9, 0.2, xyz[:10], 2, 1, 2),
    lambda: linkgen.DD2_block(40, [[(0.9, 0.2)] * 3] * 3, mtypes, xyz + [(0, 0)], 3, 1, 2),
    lambda: linkgen.DD3(40, 1, 1, 1, 1, xyz, LongLength(), 2, 1, 2),
]

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096

def rounds(count):
    kinds = set()
    for _ in range(count):
        for call in GOOD:
            call()
        for call in BAD:
            try:
                call()
            except Exception as error:
                kinds.add(type(error).__name__)
    return kinds

rounds(200)
gc.collect()
blocks, memory = sys.getallocatedblocks(), resident()
kinds = rounds(1000)
gc.collect()
print(sys.getallocatedblocks() - blocks, (resident() - memory) // 2**20, *sorted(kinds))
"""
    )
    blocks, megabytes, *kinds = lines
    assert kinds == sorted(["Boom", "TypeError", "ValueError"] + ([] if SANITIZED else ["MemoryError"]))
    # 1000 rounds of 21 calls: one object or buffer lost per call would show
    # as thousands of blocks or megabytes.
    assert int(blocks) < 200
    if not SANITIZED:  # a sanitizer holds freed memory in quarantine
        assert int(megabytes) < 4


@address_space_limited
def test_memory_exhausted_while_linkgen_tools_merges_shares():
    # Shares of 6 MB each, two at a time, fit easily; the merged result of
    # 4*10^8 edges does not, so the call fails as it merges them. Its workers
    # are joined and its memory given back.
    lines = run_isolated(
        """
        import os
        import linkgen_tools as lt
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        expected = lt.ER(300, 0.5, 4, 1, 2).to_dict()
        before = thread_count(), resident()
        limit_address_space(300)
        print(outcome(lambda: lt.ER(20000, 1.0, 500, 1, 2, workers=2)))
        print(threads_back_to(before[0]))
        print((resident() - before[1]) // 2**20 < 20)
        print(lt.ER(300, 0.5, 4, 1, 2, workers=3).to_dict() == expected)
        """
    )
    assert lines == ["MemoryError", "True", "True", "True"]
