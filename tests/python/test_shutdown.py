"""The interpreter exits while the module is busy: objects set up, the
stand-in firing events at them from its own threads, and (by turns) a
thread waiting inside the module, objects kept by a cycle, a callable that
raises, sys.exit, a take-down racing the exit (shutdown_script.py). Each of
50 runs must exit with status 0, without a fatal error, within its time
limit.

This pins a mend: a callable holder that simply takes the interpreter lock
on the library's thread for each event would, during the interpreter's
finalisation, hang that thread or have it ended inside the listener's lock;
the module stops calling into Python once the exit begins."""
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent / "shutdown_script.py"
RUNS = 50
PARALLEL = max(2, min(8, os.cpu_count() or 2))
# Sanitized builds run several times slower: the limits grow with them.
SLOW = 4 if os.environ.get("NIMBO_SANITIZED") else 1
TIMEOUT = 30 * SLOW  # seconds for one run
# Seconds for all the runs together. A run gets what is left of it when
# that is less than its own limit, and runs not started by then are
# reported as such, so that the test itself names the runs that hung
# before pytest's limit (a little later) stops the whole session.
BUDGET = 90 * SLOW
MARGIN = 30


def environment():
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Under AddressSanitizer: memory errors stay fatal, but no leak scan
        # at exit. That scan suspends every thread with ptrace, and these
        # runs leave the stand-in's threads firing on purpose; the scan then
        # now and then fails by itself ("Tracer caught signal 11"). What the
        # objects left set up still hold at exit is not a leak either.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def one_run(index, deadline):
    """(index, exit status, stdout, stderr, limit); the status is None for a
    run that did not exit within `limit` seconds, and "not started" when the
    budget ran out before its turn."""
    limit = min(TIMEOUT, deadline - time.monotonic())
    if limit <= 0:
        return index, "not started", "", "", 0
    try:
        done = subprocess.run([sys.executable, str(SCRIPT), str(index)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=limit, env=environment())
    except subprocess.TimeoutExpired as expired:
        return index, None, _text(expired.stdout), _text(expired.stderr), limit
    return index, done.returncode, done.stdout, done.stderr, limit


def _text(output):
    if isinstance(output, bytes):  # what TimeoutExpired holds on some versions
        return output.decode("utf-8", "replace")
    return output or ""


@pytest.mark.timeout(BUDGET + MARGIN)
def test_exit_while_events_arrive_ends_cleanly_every_time():
    deadline = time.monotonic() + BUDGET
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(one_run, range(RUNS), [deadline] * RUNS))
    failed = []
    for index, status, out, err, limit in results:
        if status == "not started":
            failed.append("run %d not started: the %ss for all runs had run out" % (index, BUDGET))
        elif status is None:
            cut = "" if limit >= TIMEOUT else ", all that was left of the %ss for all runs" % BUDGET
            failed.append("run %d hung (no exit within %.1fs%s)\n%s\n%s" % (index, limit, cut, out, err[-3000:]))
        elif status != 0 or "leaving:" not in out or "Fatal Python error" in err:
            failed.append("run %d: exit status %s\nstdout:\n%s\nstderr:\n%s" % (index, status, out, err[-3000:]))
        elif "events received" in out and " 0 events received" in out:
            failed.append("run %d: no event had arrived before the exit:\n%s" % (index, out))
    survived = RUNS - len(failed)
    print("%d of %d runs exited cleanly" % (survived, RUNS))
    assert not failed, "%d of %d runs failed:\n%s" % (len(failed), RUNS, "\n".join(failed[:5]))
