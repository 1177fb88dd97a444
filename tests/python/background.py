"""Background(fn, *args): one call on a daemon thread of its own; result()
waits for it, bounded, and gives its value or raises its exception, so that
a call that never returns fails the test instead of hanging the run. A
subclass chooses the exception of a wait that runs out (`failure`)."""
import threading

from standin import WAIT


class Background:
    failure = AssertionError

    def __init__(self, fn, *args):
        self.done = threading.Event()
        self._box = {}
        self._what = getattr(fn, "__name__", repr(fn))
        self._thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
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
