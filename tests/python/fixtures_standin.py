"""Fixtures for tests against the stand-in service library. A test module
takes them with `from fixtures_standin import *`.

- standin: the stand-in's controls (standin.Standin), reset before and
  after the test.
- nimbo: the proxy module PyNimboWrapper.
- make_wrapper(init=True, sid=SID, folder=STANDIN_DIR): a new
  PyNimboWrapper proxy object, set up with Init (asserted to succeed)
  unless init is False; every object made is taken down (UnInit) and
  dropped after the test, before the stand-in is reset. Construct objects
  after log_on when a test reads log lines: the switch is read at each
  construction.
- variant(name): the folder of a stand-in variant (no_export,
  negative_factory, null_kernel).
- bounded(...): a bounded wait on a threading.Event, failing the test.
- Background(fn, *args): runs a call on a daemon thread; result() waits
  for it, bounded, so that a call that never returns fails the test
  instead of hanging the run.
"""
import gc
import threading

import pytest

from background import Background
from standin import WAIT, Standin, default_dir

STANDIN_DIR = default_dir().resolve()
SID = "test-product-sid"
__all__ = ["STANDIN_DIR", "SID", "WAIT", "bounded", "standin_session", "standin", "nimbo", "make_wrapper", "variant", "Recorder", "Background"]


def bounded(event, what, timeout=WAIT):
    """Waits for a threading.Event, at most `timeout` seconds."""
    assert event.wait(timeout), "timed out after %ss waiting for %s" % (timeout, what)


class Recorder:
    """A callable for SetSSOEnable that records each call with the thread
    it came on and whether that thread belongs to the stand-in."""

    def __init__(self, standin, raises=None):
        self._standin = standin
        self._raises = raises
        self.calls = []  # (args, thread ident, on a stand-in thread)
        self.called = threading.Event()

    def __call__(self, *args):
        self.calls.append((args, threading.get_ident(), self._standin.on_standin_thread()))
        self.called.set()
        if self._raises is not None:
            raise self._raises

    @property
    def codes(self):
        return [args[0] for args, _, _ in self.calls]


@pytest.fixture(scope="session")
def standin_session():
    return Standin(STANDIN_DIR)


@pytest.fixture
def standin(standin_session):
    standin_session.reset()
    yield standin_session
    standin_session.reset()


@pytest.fixture(scope="session")
def nimbo():
    import PyNimboWrapper
    return PyNimboWrapper


@pytest.fixture
def make_wrapper(nimbo, standin):
    made = []

    def make(init=True, sid=SID, folder=STANDIN_DIR):
        w = nimbo.PyNimboWrapper()
        made.append(w)
        if init:
            assert w.Init(str(folder), sid) == nimbo.NIMBO_RESULT_S_OK
        return w

    yield make
    for w in made:
        w.UnInit()
    made.clear()
    gc.collect()


@pytest.fixture
def variant():
    def folder(name):
        path = STANDIN_DIR / name
        assert (path / "NimboLib.dll").is_file(), "stand-in variant %s not built" % name
        return path
    return folder
