import ctypes
import gc
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))


# Node files for the command-line tests; a test module using them sets N.
@pytest.fixture(scope="module")
def population(request):
    """The demo population with the test module's N nodes."""
    from linkgen_tools import demo

    return demo.population(request.module.N)


@pytest.fixture
def work(tmp_path, population):
    """A temporary folder holding the population as nodes.csv."""
    from linkgen_tools import demo

    demo.write_nodes(tmp_path / "nodes.csv", population)
    return tmp_path


# Under `make test-sanitize` this process checks for leaks itself once the
# session is over, while every thread is still in a steady state: the leak
# checker's own pass at exit can fault on threads that the interpreter is
# tearing down. Child processes keep the check at exit.
LEAK_CHECK_HERE = "leak_check_at_exit=0" in os.environ.get("LSAN_OPTIONS", "")
if LEAK_CHECK_HERE:
    os.environ["LSAN_OPTIONS"] = os.environ["LSAN_OPTIONS"].replace(":leak_check_at_exit=0", "")


def pytest_sessionfinish(session, exitstatus):
    if LEAK_CHECK_HERE:
        gc.collect()
        if ctypes.CDLL(None).__lsan_do_recoverable_leak_check() != 0:
            session.exitstatus = 1
