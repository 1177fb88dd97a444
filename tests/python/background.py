"""Background(fn, *args): one call on a daemon thread of its own; result()
waits for it, bounded, and gives its value or raises its exception, so that
a call that never returns fails the test instead of hanging the run. A
subclass chooses the exception of a wait that runs out (`failure`).

A wait that runs out leaves its call running; ended() waits for every call
started so far, so that a test's teardown can see that none of its calls
goes on into the next test (conftest's background_calls_end)."""
import threading
import time

from standin import WAIT

_started = []  # the calls started and not yet seen to end
_started_lock = threading.Lock()


class Background:
    failure = AssertionError

    def __init__(self, fn, *args):
        self.done = threading.Event()
        self._box = {}
        self._what = getattr(fn, "__name__", repr(fn))
        self._thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
        with _started_lock:
            _started.append(self)
        self._thread.start()

    def _run(self, fn, args):
        try:
            self._box["result"] = fn(*args)
        except BaseException as error:  # handed to the caller by result()
            self._box["error"] = error
        finally:
            # The thread keeps no reference to the call or its arguments.
            fn = args = None
            self.done.set()

    def result(self, timeout=WAIT):
        if not self.done.wait(timeout):
            raise self.failure("timed out after %ss waiting for %s to return" % (timeout, self._what))
        if "error" in self._box:
            raise self._box["error"]
        return self._box["result"]


def ended(timeout=WAIT):
    """Waits, at most `timeout` seconds in all, until every call started so
    far has ended; forgets them and returns the names of those still
    running."""
    with _started_lock:
        calls = list(_started)
        del _started[:]
    deadline = time.monotonic() + timeout
    for call in calls:
        call._thread.join(max(deadline - time.monotonic(), 0))
    return [call._what for call in calls if call._thread.is_alive()]
