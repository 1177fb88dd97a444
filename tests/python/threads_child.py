"""What every child process of the thread tests shares: the module and the
stand-in found as the test run finds them, a watchdog that ends a hung child
with the stacks of all its threads, bounded waits, and the one line through
which a child hands its observations to the test ("RESULT " and JSON).

A child imports this first; the watchdog starts at import."""
import faulthandler
import json
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
MODULE_DIR = os.environ.get("NIMBO_MODULE_DIR", str(ROOT / "build" / ("python%d.%d" % sys.version_info[:2])))
# The test-only probe extension, built beside the module's folder.
PROBE_DIR = os.environ.get("NIMBO_PROBE_DIR",
                           os.path.join(os.path.dirname(MODULE_DIR), "probe%d.%d" % sys.version_info[:2]))
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, str(HERE))

import background  # noqa: E402
import standin as sd  # noqa: E402

# Seconds after which a child dumps every thread's stack and exits with
# status 1. The parent's own limit on the child is longer, so a hang is
# reported with the child's stacks.
WATCHDOG = float(os.environ.get("NIMBO_THREADS_WATCHDOG", "30"))
faulthandler.dump_traceback_later(WATCHDOG, exit=True)

STAND = sd.Standin(sd.default_dir())
FOLDER = STAND.folder
WAIT = sd.WAIT


class Hung(AssertionError):
    """A bounded wait of a child ran out."""


def bounded(event, what, timeout=WAIT):
    if not event.wait(timeout):
        raise Hung("timed out after %ss waiting for %s" % (timeout, what))


def poll(condition, what, timeout=WAIT):
    """Waits until condition() is true, checking it every few milliseconds."""
    deadline = time.monotonic() + timeout
    pause = threading.Event()
    while not condition():
        if time.monotonic() > deadline:
            raise Hung("timed out after %ss waiting for %s" % (timeout, what))
        pause.wait(0.002)


class Background(background.Background):
    """One call on a daemon thread; a wait for it that runs out raises Hung."""

    failure = Hung

    def outcome(self, timeout=WAIT):
        """The value, or the exception as "Type: message"."""
        try:
            return {"value": self.result(timeout)}
        except Hung:
            raise
        except BaseException as error:
            return {"error": describe(error)}

    def join(self, timeout=WAIT):
        self._thread.join(timeout)
        if self._thread.is_alive():
            raise Hung("thread of %s still running" % self._what)


def describe(error):
    return "%s: %s" % (type(error).__name__, error)


def attempt(fn, *args):
    """{"value": fn(*args)} or {"error": "Type: message"}."""
    try:
        return {"value": fn(*args)}
    except Exception as error:
        return {"error": describe(error)}


def report(result):
    sys.stdout.write("RESULT %s\n" % json.dumps(result, sort_keys=True))
    sys.stdout.flush()


def import_module():
    import PyNimboWrapper
    return PyNimboWrapper
