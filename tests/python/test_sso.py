"""Single sign-on against the stand-in: SetSSOEnable's forms, events fired
by the stand-in's own threads reaching the registered callable, what the
listener forwards and what it only logs, exceptions raised by the
callable, how long the object keeps its callable, and that the object's
outcomes wait for its running callable."""
import gc
import sys
import threading
import time
import weakref

import pytest

import standin as sd
from fixtures_standin import *  # noqa: F401,F403

S_OK = 0
SSO_LINE = "PyNimboWrapper::SetSSOEnable Set SSO Enable, hr = %d"


def sso_values(standin):
    """The values handed to the kernel with item 6, in order."""
    return [(c.value, c.size_null) for c in standin.calls(sd.OP_CONFIGURE, item=sd.ITEM_SSO_ENABLE)]


@pytest.fixture
def ready(standin, make_wrapper):
    """A set-up object and its kernel's id."""
    w = make_wrapper()
    return w, standin.last_kernel_id()


@pytest.mark.parametrize("args,passed", [((), 0), ((1,), 1), ((1, None), 1), ((0,), 0), ((7,), 7), ((True,), 1)])
def test_forms_without_a_callable_pass_the_switch_and_clear_the_callable(standin, log_on, ready, args, passed):
    w, kernel = ready
    earlier = Recorder(standin)
    w.SetSSOEnable(1, earlier)
    log_on.mark()
    assert w.SetSSOEnable(*args) is None
    assert sso_values(standin)[-1] == (passed, True)
    assert log_on.lines() == [SSO_LINE % 0]
    assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
    assert earlier.calls == []


@pytest.mark.parametrize("code", [sd.ACTION_SSO_SIGNIN, sd.ACTION_SSO_SIGNOUT])
def test_an_sso_event_calls_the_callable_on_the_standin_thread(standin, ready, code):
    w, kernel = ready
    f = Recorder(standin)
    w.SetSSOEnable(1, f)
    assert standin.fire(code, reason=5, kernel_id=kernel) == 1
    ((args, thread, on_standin),) = f.calls
    assert args == (code,)  # the code, never the reason
    assert thread != threading.get_ident() and on_standin


def test_the_callable_runs_on_a_thread_python_has_never_seen(standin, ready):
    w, kernel = ready
    seen = []
    w.SetSSOEnable(1, lambda code: seen.append(threading.current_thread()))
    standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel)
    standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel)
    assert len(seen) == 2
    # threading makes a dummy entry for a thread that it did not start.
    assert all(isinstance(t, threading._DummyThread) for t in seen)


@pytest.mark.parametrize("reason,forwarded", [(2, True), (0, False), (3, False)])
def test_the_token_routine_is_forwarded_only_for_an_expired_token(standin, log_on, ready, reason, forwarded):
    w, kernel = ready
    f = Recorder(standin)
    w.SetSSOEnable(0, f)  # switched off in the service, the callable still registered
    log_on.mark()
    assert standin.fire(sd.ACTION_CHECK_TOKEN, reason=reason, kernel_id=kernel) == 1
    assert f.codes == ([sd.ACTION_CHECK_TOKEN] if forwarded else [])
    assert "NimboListener::NimboCallback Token Callback, reason = 0x%d" % reason in log_on.lines()


def test_registering_another_callable_drops_the_first(standin, ready):
    w, kernel = ready
    f, g = Recorder(standin), Recorder(standin)
    before = sys.getrefcount(f)
    w.SetSSOEnable(1, f)
    assert sys.getrefcount(f) == before + 1
    w.SetSSOEnable(1, g)
    assert sys.getrefcount(f) == before
    standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel)
    assert (f.codes, g.codes) == ([], [sd.ACTION_SSO_SIGNIN])


def test_a_callable_registered_before_init(standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    f = Recorder(standin)
    log_on.mark()
    w.SetSSOEnable(1, f)
    assert log_on.lines() == []
    assert standin.calls() == []
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=standin.last_kernel_id())
    assert f.codes == [sd.ACTION_SSO_SIGNOUT]


def test_the_switchs_return_code_is_logged_untranslated(standin, log_on, ready):
    w, _ = ready
    standin.set_configure_return_code(sd.ITEM_SSO_ENABLE, 0x86210001)
    log_on.mark()
    w.SetSSOEnable(1)
    assert log_on.lines() == [SSO_LINE % -2044657663]


def test_an_exception_from_the_callable_is_printed_and_the_callable_kept(standin, capsys, ready):
    w, kernel = ready
    f = Recorder(standin, raises=RuntimeError("callable failed on purpose"))
    w.SetSSOEnable(1, f)
    for _ in range(2):
        assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
    assert f.codes == [sd.ACTION_SSO_SIGNIN] * 2
    err = capsys.readouterr().err
    assert err.count("RuntimeError: callable failed on purpose") == 2
    assert "Traceback" in err
    # The library saw success both times.
    assert [d.result for d in standin.deliveries()] == [0, 0]


def test_a_registered_object_that_cannot_be_called(standin, capsys, ready):
    w, kernel = ready
    w.SetSSOEnable(1, 42)
    standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel)
    standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel)
    assert capsys.readouterr().err.count("TypeError") == 2


@pytest.mark.parametrize("code,reason,data,line", [
    (sd.ACTION_NOTIFY, 1, 0x1234, "NimboListener::NimboCallback Get unknown notify message, 0x00001234"),
    (sd.ACTION_NOTIFY, 7, 0, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR"),
    (sd.ACTION_NOTIFY, 8, 0, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR"),
    (0, 0, 0, "NimboListener::NimboCallback Unknown ActCode = 0"),
    (5, 0, 0, "NimboListener::NimboCallback Unknown ActCode = 5"),
    (12, 0, 0, "NimboListener::NimboCallback Unknown ActCode = 12"),
    (1003, 0, 0, "NimboListener::NimboCallback Unknown ActCode = 1003"),
])
def test_events_that_are_only_logged(standin, log_on, ready, code, reason, data, line):
    w, kernel = ready
    f = Recorder(standin)
    w.SetSSOEnable(1, f)
    log_on.mark()
    assert standin.fire(code, reason=reason, kernel_id=kernel, value=data) == 1
    assert log_on.lines() == ["NimboListenerAdaptor::NimboCallback", line]
    assert f.calls == []
    assert standin.deliveries()[-1].result == 0


@pytest.mark.parametrize("sub_code,line", [
    (5, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_SET"),
    (6, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_SET"),
])
def test_token_notifications_never_show_the_token(standin, log_on, ready, sub_code, line):
    w, kernel = ready
    log_on.mark()
    assert standin.fire(sd.ACTION_NOTIFY, reason=sub_code, kernel_id=kernel, text="secret-token-4711") == 1
    assert log_on.lines() == ["NimboListenerAdaptor::NimboCallback", line]
    assert "secret-token-4711" not in log_on.text()


def test_a_notification_with_an_unknown_sub_code_writes_nothing_more(standin, log_on, ready):
    _, kernel = ready
    log_on.mark()
    standin.fire(sd.ACTION_NOTIFY, reason=9, kernel_id=kernel)
    assert log_on.lines() == ["NimboListenerAdaptor::NimboCallback"]


def test_events_from_two_threads_each_reach_the_callable_once(standin, ready):
    w, kernel = ready
    f = Recorder(standin)
    w.SetSSOEnable(1, f)
    events = [(sd.ACTION_SSO_SIGNIN, 0), (sd.ACTION_SSO_SIGNOUT, 0), (sd.ACTION_CHECK_TOKEN, 2)]
    burst = standin.burst_start(events, count=300, threads=2, kernel_id=kernel)
    attempted, delivered = standin.burst_wait(burst, timeout=60)
    assert attempted == delivered == 600
    assert len(f.calls) == 600
    assert sorted(set(f.codes)) == [sd.ACTION_CHECK_TOKEN, sd.ACTION_SSO_SIGNIN, sd.ACTION_SSO_SIGNOUT]
    assert f.codes.count(sd.ACTION_CHECK_TOKEN) == 200
    assert len({thread for _, thread, _ in f.calls}) == 2


def test_uninit_keeps_the_callable_for_a_later_init(standin, ready):
    w, _ = ready
    f = Recorder(standin)
    w.SetSSOEnable(1, f)
    assert w.UnInit() == S_OK
    assert w.Init(str(STANDIN_DIR), SID) == S_OK
    standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=standin.last_kernel_id())
    assert f.codes == [sd.ACTION_SSO_SIGNOUT]


def collected(ref):
    """Whether the object behind a weak reference is gone after a few full
    collections (the collector may need more than one pass for a cycle)."""
    for _ in range(5):
        if ref() is None:
            return True
        gc.collect()
    return ref() is None


@pytest.fixture
def account_class(nimbo):
    """The README's subclass that registers its own bound method."""
    class Account(nimbo.PyNimboWrapper):
        def open(self, folder, sid):
            self.codes = []
            if self.Init(folder, sid) == nimbo.NIMBO_RESULT_S_OK:
                self.SetSSOEnable(1, self.on_event)

        def on_event(self, code):
            self.codes.append(code)

        def close(self):
            self.SetSSOEnable(0)
            self.UnInit()
    return Account


def opened(standin, account_class):
    account = account_class()
    account.open(str(STANDIN_DIR), SID)
    standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=standin.last_kernel_id())
    assert account.codes == [sd.ACTION_SSO_SIGNIN]
    return account


def test_a_subclass_registering_its_own_method_is_freed_after_close(standin, account_class):
    account = opened(standin, account_class)
    ref = weakref.ref(account)
    account.close()
    del account
    assert collected(ref)
    assert standin.live_kernels() == 0


def test_uninit_alone_keeps_such_a_subclass_until_its_callable_is_cleared(standin, account_class):
    account = opened(standin, account_class)
    ref = weakref.ref(account)
    assert account.UnInit() == S_OK
    del account
    assert not collected(ref)
    ref().SetSSOEnable(0)
    assert collected(ref)


def test_an_outcome_waits_for_the_objects_running_callable(standin, log_on, ready):
    """The callable runs with the object's listener held: a SignIn whose
    outcome comes at once returns only after the running callable has."""
    w, kernel = ready
    order = []
    entered, gate = threading.Event(), threading.Event()

    def on_event(code):
        entered.set()
        gate.wait(WAIT)
        order.append("callable returns")

    w.SetSSOEnable(1, on_event)
    log_on.mark()
    # On a burst thread of its own, so that the stand-in's worker is free
    # to deliver the sign-in's outcome meanwhile.
    burst = standin.burst_start([(sd.ACTION_SSO_SIGNIN, 0)], count=1, threads=1, kernel_id=kernel)
    signin = None
    try:
        bounded(entered, "the callable")
        signin = Background(w.SignIn)
        # The outcome has reached the module (its adaptor logs each
        # callback before it hands it to the listener).
        deadline = time.monotonic() + WAIT
        while log_on.lines().count("NimboListenerAdaptor::NimboCallback") < 2:
            assert time.monotonic() < deadline, "the sign-in's outcome did not reach the module"
            time.sleep(0.01)
        assert not signin.done.is_set()
        order.append("gate opens")
        gate.set()
        assert signin.result() == S_OK
        order.append("SignIn returned")
    finally:
        gate.set()
        standin.burst_wait(burst)
        if signin is not None:
            signin.done.wait(WAIT)
    assert order == ["gate opens", "callable returns", "SignIn returned"]
