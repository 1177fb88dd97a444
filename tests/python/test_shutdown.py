"""The interpreter exits while the module is busy: objects set up, the
stand-in firing events at them from its own threads, and (by turns) a
thread waiting inside the module, objects kept by a cycle, a callable that
raises, sys.exit, a take-down racing the exit (shutdown_script.py). Each of
50 runs must exit with status 0, without a fatal error, within its time
limit."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "shutdown_script.py"
RUNS = 50
PARALLEL = max(2, min(8, os.cpu_count() or 2))
TIMEOUT = 60  # seconds for one run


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


def one_run(index):
    try:
        done = subprocess.run([sys.executable, str(SCRIPT), str(index)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=TIMEOUT, env=environment())
    except subprocess.TimeoutExpired as expired:
        return index, None, expired.stdout or "", expired.stderr or ""
    return index, done.returncode, done.stdout, done.stderr


def test_exit_while_events_arrive_ends_cleanly_every_time():
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(one_run, range(RUNS)))
    failed = []
    for index, status, out, err in results:
        if status is None:
            failed.append("run %d hung (no exit within %ss)\n%s\n%s" % (index, TIMEOUT, out, err[-3000:]))
        elif status != 0 or "leaving:" not in out or "Fatal Python error" in err:
            failed.append("run %d: exit status %s\nstdout:\n%s\nstderr:\n%s" % (index, status, out, err[-3000:]))
        elif "events received" in out and " 0 events received" in out:
            failed.append("run %d: no event had arrived before the exit:\n%s" % (index, out))
    survived = RUNS - len(failed)
    print("%d of %d runs exited cleanly" % (survived, RUNS))
    assert not failed, "%d of %d runs failed:\n%s" % (len(failed), RUNS, "\n".join(failed[:5]))
