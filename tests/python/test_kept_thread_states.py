"""Thread states of the library's threads: each thread gets one at its first
event and keeps it, so threading.local() values and threading.current_thread()
last across its events; a thread that ends gives its state back (where the
platform tells a thread's end: not on Windows, where the interpreter keeps it
until it finalises); and so do the threads of a library that UnInit unloads,
before a later Init of another copy starts threads of its own. A child
forked in the middle of the traffic has none of the parent's states."""
import ctypes
import os
import shutil
import sys
import threading

import pytest

import standin as sd
import threads_harness
from fixtures_standin import *  # noqa: F401,F403
from interpreter_threads import thread_states

GIVEN_BACK = sys.platform != "win32"


class PerThread:
    """The registered callable: counts each library thread's events in a
    threading.local() and records, per thread, the counts it saw, its
    threading.current_thread() objects and whether PyGILState_Check holds."""

    def __init__(self):
        self.local = threading.local()
        self.lock = threading.Lock()
        # a thread's first event's token (a thread that ends may pass its
        # ident on to a new one) -> [(count, thread object, PyGILState_Check)]
        self.seen = {}

    def __call__(self, code):
        if not hasattr(self.local, "token"):
            self.local.token, self.local.count = object(), 0
        self.local.count += 1
        entry = (self.local.count, threading.current_thread(), ctypes.pythonapi.PyGILState_Check())
        with self.lock:
            self.seen.setdefault(self.local.token, []).append(entry)

    def check(self, *events):
        """One library thread per number of events given; each counted its
        own events 1, 2, ... in one local and saw one thread object."""
        assert sorted(len(entries) for entries in self.seen.values()) == sorted(events)
        for entries in self.seen.values():
            assert [count for count, _, _ in entries] == list(range(1, len(entries) + 1))
            assert len({id(thread) for _, thread, _ in entries}) == 1
            assert all(check == 1 for _, _, check in entries)


def burst(standin, kernel, threads, each):
    events = [(sd.ACTION_SSO_SIGNIN, 0), (sd.ACTION_SSO_SIGNOUT, 0)]
    started = standin.burst_start(events, count=each, threads=threads, kernel_id=kernel)
    # Returns once the burst's threads have been joined: they have ended.
    attempted, delivered = standin.burst_wait(started, timeout=60)
    assert attempted == delivered == threads * each


@pytest.mark.parametrize("threads", [1, 8])
def test_a_library_thread_keeps_its_state_across_its_events_and_gives_it_back_as_it_ends(standin, make_wrapper,
                                                                                         threads):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    before = thread_states()
    for _ in range(3):  # threads that end, then new ones
        f = PerThread()
        w.SetSSOEnable(1, f)
        burst(standin, kernel, threads, 40)
        f.check(*[40] * threads)
        if GIVEN_BACK:
            assert thread_states() == before
    w.SetSSOEnable(0)


def test_the_delivery_thread_keeps_its_state_from_event_to_event(standin, make_wrapper):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    f = PerThread()
    w.SetSSOEnable(1, f)
    for _ in range(5):
        assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
    f.check(5)


def test_events_after_uninit_and_an_init_of_another_copy(standin, make_wrapper, tmp_path):
    w = make_wrapper()
    before = thread_states()
    f = PerThread()
    w.SetSSOEnable(1, f)
    burst(standin, standin.last_kernel_id(), 4, 20)
    assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=standin.last_kernel_id()) == 1
    f.check(20, 20, 20, 20, 1)
    assert w.UnInit() == 0
    # The library's threads ended before it was unloaded; their states went.
    if GIVEN_BACK:
        assert thread_states() == before

    copy = tmp_path / "copy"
    copy.mkdir()
    shutil.copy2(str(STANDIN_DIR / "NimboLib.dll"), str(copy / "NimboLib.dll"))
    other = sd.Standin(copy)
    try:
        assert w.Init(str(copy), "kept-copy") == 0
        g = PerThread()
        w.SetSSOEnable(1, g)
        kernel = other.find_kernel("kept-copy")
        burst(other, kernel, 3, 10)
        for _ in range(3):
            assert other.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel) == 1
        g.check(10, 10, 10, 3)
        assert w.UnInit() == 0
        if GIVEN_BACK:
            assert thread_states() == before
    finally:
        w.SetSSOEnable(0)
        other.reset()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="processes do not fork here")
def test_a_child_forked_in_the_middle_of_event_traffic():
    child = threads_harness.run("threads_exit_script.py", "fork_during_traffic", leaks=False)
    result = child.expect_clean()
    assert result["child_status"] == 0, child.describe()
    # The parent's delivery thread went on with its one state: its local
    # counted every event, in order.
    assert result["calls"], child.describe()
    assert result["states_after"] == result["states_before"] + 1
    assert result["uninit"] == 0


def test_an_event_inside_an_event_on_a_library_thread_nests(standin, make_wrapper):
    """The callable delivers another event itself (onReceiveSSOEvent from
    Python): it nests on the thread's one state, and the outer event still
    gives the interpreter lock back."""
    from test_binding_support import m, pointer_object
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    value = ctypes.c_int32(sd.ACTION_SSO_SIGNOUT)
    code = pointer_object("_p_ENIMBOACTION_CODE", value)
    f = PerThread()

    def outer(c):
        f(c)
        if c == sd.ACTION_SSO_SIGNIN:
            assert m.onReceiveSSOEvent(w.this, code) is None

    w.SetSSOEnable(1, outer)
    for _ in range(3):
        assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
    # Each fire: the event and the one it delivered, both on the thread's state.
    f.check(6)
    w.SetSSOEnable(0)
