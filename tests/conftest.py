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


# Under `make test-sanitize` the leak checker does not run at the exit of a
# process that runs tests (it can fault on threads that the interpreter is
# tearing down); that process's child processes get it back. With
# LINKGEN_SESSION_LEAK_CHECK=1 it checks itself once the session is over,
# while every thread is steady. With pytest-xdist the tests run in worker
# processes: each worker does this for itself, and the controller, which runs
# no test, leaves the environment that it starts the workers with alone.
SESSION_LEAK_CHECK = os.environ.get("LINKGEN_SESSION_LEAK_CHECK") == "1"


def runs_tests(config):
    return hasattr(config, "workerinput") or not getattr(config.option, "numprocesses", None)


def pytest_configure(config):
    if runs_tests(config) and "leak_check_at_exit=0" in os.environ.get("LSAN_OPTIONS", ""):
        os.environ["LSAN_OPTIONS"] = os.environ["LSAN_OPTIONS"].replace(":leak_check_at_exit=0", "")


def pytest_sessionfinish(session, exitstatus):
    config = session.config
    if SESSION_LEAK_CHECK and runs_tests(config):
        gc.collect()
        if ctypes.CDLL(None).__lsan_do_recoverable_leak_check() != 0:
            session.exitstatus = 1
            # A worker's exit status does not reach the controller's: its output does.
            if hasattr(config, "workeroutput"):
                config.workeroutput["leak_check_failed"] = True
    if WORKERS_WITH_LEAKS:
        print(f"\nleak check failed in {', '.join(WORKERS_WITH_LEAKS)}", file=sys.stderr)
        session.exitstatus = 1


WORKERS_WITH_LEAKS = []


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    if getattr(node, "workeroutput", {}).get("leak_check_failed"):
        WORKERS_WITH_LEAKS.append(node.gateway.id)
