import ctypes
import gc
import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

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
