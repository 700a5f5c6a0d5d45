"""Ctrl-C in a child interpreter: a long call interrupted, and what it leaves behind."""

import os
import select
import signal
import subprocess
import sys
import time

# The child: `setup` (imports, data, warm calls that start every pool the call
# needs), then `call`, interrupted; it prints the threads it has beyond those
# before the call and the MiB it holds beyond them.
CHILD = """
import os, signal, time
# A shell that starts jobs in the background lets them ignore SIGINT:
# restore Python's own handler, as in an interactive session.
signal.signal(signal.SIGINT, signal.default_int_handler)
def threads():
    return len(os.listdir("/proc/self/task"))
def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
{setup}
before = threads(), resident()
print("running", flush=True)
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    # A joined thread can stay listed for a moment after its join returns.
    deadline = time.monotonic() + 1
    while threads() > before[0] and time.monotonic() < deadline:
        time.sleep(0.001)
    print("interrupted", threads() - before[0], (resident() - before[1]) // 2**20, flush=True)
"""

# Whether the tests run against the sanitizer build, which keeps freed memory
# in quarantine and slows every step: neither residence nor latency says
# anything there.
SANITIZED = os.environ.get("LINKGEN_SANITIZED") == "1"


def interrupt(setup, call):
    """Run `call` after `setup` in a child interpreter and send it SIGINT half a second in: (the words
    of the line it prints then, ["interrupted", threads left, MiB still held] where it stops as it
    should, and the seconds from the signal to that line)."""
    script = CHILD.format(setup=setup, call=call)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.5)
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        # The wait only bounds a hang: an instrumented child on a loaded
        # machine may take many seconds to free its buffers.
        answered, _, _ = select.select([child.stdout], [], [], 120)
        latency = time.monotonic() - sent
        line = child.stdout.readline().split() if answered else ["no answer"]
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    return line, latency
