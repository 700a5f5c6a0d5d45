import ctypes
import gc
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds (a local cluster, a dataset)")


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


# Under `make test-sanitize` the leak checker does not run at this process's
# exit (it can fault on threads that the interpreter is tearing down);
# child processes get it back. With LINKGEN_SESSION_LEAK_CHECK=1 this process
# checks itself once the session is over, while every thread is steady.
if "leak_check_at_exit=0" in os.environ.get("LSAN_OPTIONS", ""):
    os.environ["LSAN_OPTIONS"] = os.environ["LSAN_OPTIONS"].replace(":leak_check_at_exit=0", "")
SESSION_LEAK_CHECK = os.environ.get("LINKGEN_SESSION_LEAK_CHECK") == "1"


def pytest_sessionfinish(session, exitstatus):
    if SESSION_LEAK_CHECK:
        gc.collect()
        if ctypes.CDLL(None).__lsan_do_recoverable_leak_check() != 0:
            session.exitstatus = 1
