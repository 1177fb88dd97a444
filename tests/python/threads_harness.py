"""Runs one case of the thread tests in a child process of its own and
hands back what it observed.

The child (a script beside this file, importing threads_child) dumps the
stacks of all its threads and exits once its own watchdog runs out; the
wait here is longer still, and both stay below pytest's limit for one test,
so a case that hangs fails with its name and the child's stacks instead of
stalling the run."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# These bound a child's whole run, not one wait. The longest child takes
# about 4 s in a plain build on one busy processor (two exit bounds of 2 s)
# and 6 s under the sanitizers on two busy ones: there, with more work on
# the machine, 20 s is within reach, so the sanitized children get three
# times as long.
SLOW = 3 if os.environ.get("NIMBO_SANITIZED") else 1
CHILD_WATCHDOG = 20 * SLOW  # seconds; threads_child.WATCHDOG
PARENT_TIMEOUT = CHILD_WATCHDOG + 20  # seconds; pytest's limit for one test is 120


def environment(leaks=True, extra=None):
    env = dict(os.environ)
    env["NIMBO_THREADS_WATCHDOG"] = str(CHILD_WATCHDOG)
    env.setdefault("PYTHONFAULTHANDLER", "1")
    if not leaks and "ASAN_OPTIONS" in env:
        # A child that leaves objects set up or threads inside a callable on
        # purpose: what they hold at exit is no leak.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    if extra:
        env.update(extra)
    return env


class Child:
    def __init__(self, name, status, out, err):
        self.name = name
        self.status = status
        self.out = out
        self.err = err
        self.result = None
        for line in out.splitlines():
            if line.startswith("RESULT "):
                self.result = json.loads(line[len("RESULT "):])

    def describe(self):
        return "case %s: exit status %s\n--- stdout\n%s\n--- stderr\n%s" % (
            self.name, self.status, self.out[-4000:], self.err[-8000:])

    def expect_clean(self):
        """Exit status 0, its result reported, no abort or fatal error."""
        assert self.status == 0, self.describe()
        assert self.result is not None, self.describe()
        for sign in ("terminate called", "Fatal Python error", "AddressSanitizer", "runtime error:"):
            assert sign not in self.err, self.describe()
        return self.result


def run(script, *args, name=None, timeout=PARENT_TIMEOUT, leaks=True, env=None):
    """Runs HERE/script with args under the interpreter running the tests."""
    name = name or " ".join([script] + [str(a) for a in args])
    command = [sys.executable, str(HERE / script)] + [str(a) for a in args]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=timeout, env=environment(leaks, env))
    except subprocess.TimeoutExpired as expired:
        out = expired.stdout or ""
        err = expired.stderr or ""
        if isinstance(out, bytes):
            out = out.decode("utf-8", "replace")
        if isinstance(err, bytes):
            err = err.decode("utf-8", "replace")
        pytest.fail("case %s hung: no exit within %ss\n--- stdout\n%s\n--- stderr\n%s"
                    % (name, timeout, out[-4000:], err[-8000:]))
    return Child(name, done.returncode, done.stdout, done.stderr)
