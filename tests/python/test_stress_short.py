"""A short stress run (tests/stress/stress.py) inside the tests: 8 threads
of mixed calls on shared and per-thread objects while the stand-in fires
events from two threads of its own, objects churn, and every event fired
at a set-up object with a registered callable must arrive exactly once.

The run is a process of its own: its watchdog ends it with every thread's
traceback when anything stops making progress, and the test's own time-out
ends it if even that does not happen."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STRESS = ROOT / "tests" / "stress" / "stress.py"

# Sanitized builds run several times slower: every limit here grows with them.
SLOW = 4 if os.environ.get("NIMBO_SANITIZED") else 1

THREADS = 8
CALLS = 500          # per thread
BURST = 400          # events per stand-in thread and round
STALL = 30 * SLOW    # seconds without progress that fail the run
TIMEOUT = 150 * SLOW  # seconds for the whole process
# pytest's own limit comes after the test's, so that a run that stops is
# reported by the test, with the run's output, not by the watchdog.
MARGIN = 30


def run_stress(*extra):
    cmd = [sys.executable, str(STRESS), "--threads", str(THREADS), "--calls", str(CALLS), "--burst", str(BURST),
           "--stall", str(STALL), "--json"] + list(extra)
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("the stress run did not end within %ss\nstdout:\n%s\nstderr:\n%s"
                    % (TIMEOUT, expired.stdout, expired.stderr))
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    figures = json.loads(lines[-1]) if lines else None
    return done, figures


@pytest.mark.timeout(TIMEOUT + MARGIN)
def test_mixed_calls_under_events_lose_nothing_and_stop_nowhere():
    done, figures = run_stress()
    report = "exit status %d\nstdout:\n%s\nstderr:\n%s" % (done.returncode, done.stdout, done.stderr[-6000:])
    assert done.returncode == 0, report
    assert figures is not None, report
    assert figures["failures"] == [], report
    assert figures["exceptions"] == 0, report
    # Every worker made all its calls (and a few more: its objects' set-up
    # and take-down), and the churn thread added its own.
    assert figures["calls"] >= THREADS * CALLS, report
    # Events arrived in numbers: at least the forwarded events of one round
    # (two stand-in threads, three of every four events forwarded).
    assert figures["events_delivered"] >= 2 * BURST * 3 // 4, report
    assert figures["objects_checked"] >= THREADS + 2, report
    assert figures["live_kernels_after"] == 0, report
    print(done.stdout)


TAKEDOWN = ROOT / "tests" / "stress" / "takedown.py"
TAKEDOWN_STALL = 10 * SLOW    # seconds without progress of one thread that fail the run
TAKEDOWN_TIMEOUT = 60 * SLOW  # seconds for the whole process


# UnInit on one thread while other threads call the same object: the calls
# under way finish first (a waiting call gets its outcome), and no call uses
# the kernel that UnInit releases. This pins a mend: an object without a lock
# of its own, whose callers had to keep a take-down apart from their other
# calls themselves, would use a released kernel here.
@pytest.mark.timeout(TAKEDOWN_TIMEOUT + MARGIN)
def test_object_taken_down_while_other_threads_call_it():
    cmd = [sys.executable, str(TAKEDOWN), "--threads", "4", "--cycles", "200", "--stall", str(TAKEDOWN_STALL)]
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=TAKEDOWN_TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("the take-down run did not end within %s s\n%s" % (TAKEDOWN_TIMEOUT, (expired.stderr or "")[-3000:]))
    assert done.returncode == 0, "exit status %d\n%s\n%s" % (done.returncode, done.stdout, done.stderr[-3000:])
