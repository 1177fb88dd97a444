"""The interpreter lock around the module's blocking calls and its calls of
the registered callable, seen from inside a real interpreter through the
test-only extension _nimbo_probe (tests/python/probe): GilReleaseScope on a
thread that holds the lock, on one that has let it go, and on threads that
Python has never seen; InvokeCallable with each kind of format, on the
calling thread and on a foreign one, and what becomes of the callable's
result. Each case runs in an interpreter of its own: a scope or a call that
takes or drops the lock wrongly ends that interpreter with a fatal error or
leaves it hanging, which then fails that case alone, under its name."""
import json
import os
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import pytest

from conftest import MODULE_DIR
from fixtures_standin import *  # noqa: F401,F403
import standin as sd

# Built beside the module's folder, never in it (tests/python/probe).
PROBE_DIR = Path(os.environ.get("NIMBO_PROBE_DIR", MODULE_DIR.parent / ("probe%d.%d" % sys.version_info[:2])))
CASE_TIMEOUT = 30  # seconds for one child interpreter

PRELUDE = textwrap.dedent("""
    import json, sys, threading, weakref
    sys.path.insert(0, %r)
    import _nimbo_probe as probe
""" % str(PROBE_DIR))


def run_child(body):
    """Runs `body` after PRELUDE in a new interpreter; returns what it
    printed as its last line, read as JSON."""
    code = PRELUDE + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=CASE_TIMEOUT)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("the child interpreter hung (no exit within %ss)\n%s" % (CASE_TIMEOUT, expired.stderr or ""))
    assert done.returncode == 0 and done.stdout, "exit status %d\n%s" % (done.returncode, done.stderr[-3000:])
    return json.loads(done.stdout.splitlines()[-1])


def test_the_probe_is_built():
    assert any(PROBE_DIR.glob("_nimbo_probe*")), "no _nimbo_probe in %s: build with ./run build" % PROBE_DIR


# ------------------------------------------------------------------ GilReleaseScope

HELD = [1, 1]       # holds the lock, has a thread state
RELEASED = [0, 1]   # has a thread state, does not hold the lock
UNKNOWN = [0, 0]    # no thread state (so no lock either)


@pytest.mark.parametrize("kind, before, inside, after", [
    # The only case in which the scope does anything: released inside, taken back after.
    ("holding", HELD, RELEASED, HELD),
    # A thread that has let the lock go itself: nothing to release, and
    # nothing taken at the close either.
    ("released", RELEASED, RELEASED, RELEASED),
    # Threads of the library that Python has never seen: no thread state is
    # made for them, whether another thread holds the lock or nobody does.
    ("foreign, lock held", UNKNOWN, UNKNOWN, UNKNOWN),
    ("foreign, lock free", UNKNOWN, UNKNOWN, UNKNOWN),
], ids=["holding", "released", "foreign, lock held", "foreign, lock free"])
@pytest.mark.parametrize("sub_interpreter", [False, True], ids=["one interpreter", "after a sub-interpreter"])
def test_gil_release_scope(kind, before, inside, after, sub_interpreter):
    # Once a sub-interpreter has existed, PyGILState_Check answers yes on
    # every thread; the scope must still release only a lock it holds.
    body = textwrap.dedent("""
        try:
            import _testcapi
        except ImportError:
            print(json.dumps("no _testcapi"))
            sys.exit(0)
        _testcapi.run_in_subinterp("pass")
    """) if sub_interpreter else ""
    seen = run_child(body + "print(json.dumps(probe.scope(%r)))" % kind)
    if seen == "no _testcapi":
        pytest.skip("this interpreter has no _testcapi to make a sub-interpreter with")
    assert seen == [before, inside, after]


# ------------------------------------------------------------------ InvokeCallable

INVOKE = """
    main = threading.get_ident()
    calls, results = [], []

    class Fresh:
        pass

    def callable_(*args):
        calls.append([list(args), threading.get_ident() == main])
        result = Fresh()
        results.append(weakref.ref(result))
        return result

    refs = sys.getrefcount(callable_)
    probe.invoke(callable_, %r, %r, 3)
    print(json.dumps({"calls": calls, "results alive": sum(r() is not None for r in results),
                      "callable refs": sys.getrefcount(callable_) - refs}))
"""


@pytest.mark.parametrize("foreign", [False, True], ids=["calling thread", "foreign thread"])
@pytest.mark.parametrize("format_, args", [
    # No format, or an empty one: the callable is called without arguments.
    ("<null>", []),
    ("", []),
    # One character: a tuple of one, whatever the character.
    ("i", [7]),
    # Longer formats as given; they describe the tuple.
    ("(ii)", [1, 2]),
    ("is", [3, "x"]),
], ids=["no format", "empty format", "one character", "tuple", "longer"])
def test_invoke_callable(format_, args, foreign):
    seen = run_child(INVOKE % (format_, foreign))
    assert seen["calls"] == [[args, not foreign]] * 3
    # Each result dropped at once (the objects have no cycles: only a
    # reference kept by the holder could keep them), and the reference
    # taken for each call given back.
    assert seen["results alive"] == 0
    assert seen["callable refs"] == 0


def test_result_of_the_registered_callable_is_released_after_each_event(make_wrapper, standin):
    """End to end: events from the library's thread reach a callable that
    returns a fresh object, then one it keeps; neither is kept by the module."""
    class Fresh:
        pass

    kept = Fresh()
    results = []

    def fresh(code):
        result = Fresh()
        results.append(weakref.ref(result))
        return result

    w = make_wrapper()
    kernel = standin.find_kernel(SID)
    w.SetSSOEnable(1, fresh)
    for _ in range(5):
        # fire() returns once the callback has returned on the library's thread.
        assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
    assert len(results) == 5
    assert [r() for r in results] == [None] * 5

    codes = []

    def keeping(code):
        codes.append(code)
        return kept

    w.SetSSOEnable(1, keeping)
    refs = sys.getrefcount(kept)
    for _ in range(5):
        assert standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel) == 1
    assert codes == [sd.ACTION_SSO_SIGNOUT] * 5
    assert sys.getrefcount(kept) == refs
