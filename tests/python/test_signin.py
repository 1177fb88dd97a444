"""Signing in and out against the stand-in: the request reaching the
kernel, the outcome arriving on the stand-in's thread (also before the
method waits), the reason table reaching Python, refusals, the reset
after each cycle, and a sign-in and a sign-out at the same time."""
import pytest

import standin as sd
from fixtures_standin import *  # noqa: F401,F403

S_OK = 0
E_UNKNOWN = -2147483647
E_NO_ACCTOKEN = -2147483646
E_NO_INIT = -2147483644
NOT_LOADED = "PyNimboWrapper::_CheckInitStatus The Nimbo dll not be loaded."


def test_without_init_nothing_is_asked_and_nothing_waited_for(standin, log_on, make_wrapper):
    w = make_wrapper(init=False)
    log_on.mark()
    assert Background(w.SignIn, "token").result() == E_NO_INIT
    assert Background(w.SignOut).result() == E_NO_INIT
    assert log_on.lines() == ["PyNimboWrapper::SignIn started.", NOT_LOADED,
                              "PyNimboWrapper::SignOut started.", NOT_LOADED]
    assert standin.calls() == []


@pytest.mark.parametrize("args,null,sent", [
    ((), True, None),
    ((None,), True, None),
    (("tok-\u00e9",), False, b"tok-\xc3\xa9"),
    (("",), False, b""),
])
def test_signin_hands_the_token_to_the_kernel(standin, make_wrapper, args, null, sent):
    w = make_wrapper()
    assert w.SignIn(*args) == S_OK
    (call,) = standin.calls(sd.OP_START_SIGNIN)
    assert (call.null, call.data) == (null, sent)


@pytest.mark.parametrize("reason,result", [
    (0, "NIMBO_RESULT_S_OK"),
    (1, "NIMBO_RESULT_E_CONNECT_FAIL"),
    (2, "NIMBO_RESULT_E_TOKEN_EXPIRED"),
    (3, "NIMBO_RESULT_E_TOKEN_EXPIRED"),
    (4, "NIMBO_RESULT_E_UNKNOWN"),
    (5, "NIMBO_RESULT_E_UNKNOWN"),
    (6, "NIMBO_RESULT_S_OK"),
    (7, "NIMBO_RESULT_E_USER_ABORT"),
    (8, "NIMBO_RESULT_E_AUTH_FAILED"),
    (9, "NIMBO_RESULT_E_MAXLOGIN_REACHED"),
    (10, "NIMBO_RESULT_E_CLIENT_REVOKED"),
    (11, "NIMBO_RESULT_E_GEN_AUTHINFO_FAIL"),
    (12, "NIMBO_RESULT_E_UNKNOWN"),
    (-1, "NIMBO_RESULT_E_UNKNOWN"),
])
@pytest.mark.parametrize("action", [sd.ACTION_SIGNIN, sd.ACTION_SIGNOUT])
def test_the_outcomes_reason_reaches_python_translated(nimbo, standin, make_wrapper, action, reason, result):
    w = make_wrapper()
    standin.queue_outcome(action, reason=reason)
    method = w.SignIn if action == sd.ACTION_SIGNIN else w.SignOut
    assert method() == getattr(nimbo, result)


def test_outcome_values_are_the_published_integers(standin, make_wrapper):
    w = make_wrapper()
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=8)
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=4)
    assert w.SignIn() == -2147483630
    assert w.SignIn() == E_UNKNOWN


def test_a_sign_in_logs_the_outcome_as_it_arrives(standin, log_on, make_wrapper):
    w = make_wrapper()
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=8)
    standin.queue_outcome(sd.ACTION_SIGNOUT, reason=1)
    log_on.mark()
    w.SignIn()
    w.SignOut()
    assert log_on.lines() == [
        "PyNimboWrapper::SignIn started.",
        "NimboListenerAdaptor::NimboCallback",
        "NimboListener::NimboCallback SignIn Callback, reason = 8",
        "NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x80000012",
        "PyNimboWrapper::SignOut started.",
        "NimboListenerAdaptor::NimboCallback",
        "NimboListener::NimboCallback SignOut Callback, reason = 0x1",
        "NimboListener::NimboCallback SignOut Callback, m_resSignOut = 0x80000005",
    ]


def test_outcomes_arrive_on_the_standin_thread_and_return_s_ok_to_it(standin, make_wrapper):
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    assert w.SignIn() == S_OK
    assert w.SignOut() == S_OK
    # A delivery is recorded once its callback has returned, which may be
    # after the call it woke has returned.
    standin.wait_idle()
    assert [(d.kernel_id, d.code, d.delivered, d.result) for d in standin.deliveries()] == [
        (kernel, sd.ACTION_SIGNIN, True, 0), (kernel, sd.ACTION_SIGNOUT, True, 0)]


@pytest.mark.parametrize("action,reason,result", [
    (sd.ACTION_SIGNIN, 8, "NIMBO_RESULT_E_AUTH_FAILED"),
    (sd.ACTION_SIGNOUT, 7, "NIMBO_RESULT_E_USER_ABORT"),
])
def test_an_outcome_delivered_before_the_wait_is_found(nimbo, standin, make_wrapper, action, reason, result):
    w = make_wrapper()
    # The kernel's call returns only once the callback has returned.
    standin.queue_outcome(action, reason=reason, flags=sd.BEFORE_RETURN)
    method = w.SignIn if action == sd.ACTION_SIGNIN else w.SignOut
    assert Background(method).result() == getattr(nimbo, result)
    (delivery,) = standin.deliveries()
    assert delivery.delivered and delivery.code == action


def test_an_outcome_nobody_waited_for_is_dropped(nimbo, standin, make_wrapper):
    """Departs from the letter of the old rule on purpose: an outcome that
    arrives while no call waits for it used to stay pending and answer the
    next request; it is dropped, so that every call returns the outcome of a
    request of its own."""
    w = make_wrapper()
    kernel = standin.last_kernel_id()
    assert standin.fire(sd.ACTION_SIGNIN, reason=7, kernel_id=kernel) == 1
    # The next request's own outcome is held back: the call waits for it.
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=0, flags=sd.HOLD)
    call = Background(w.SignIn)
    standin.wait_held(sd.ACTION_SIGNIN)
    assert not call.done.is_set()
    standin.release_held(sd.ACTION_SIGNIN)
    assert call.result() == S_OK


def test_each_cycle_ends_with_a_reset(nimbo, standin, make_wrapper):
    w = make_wrapper()
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.BEFORE_RETURN)
    assert w.SignIn() == nimbo.NIMBO_RESULT_E_AUTH_FAILED
    # The next call must wait for its own outcome, not find the last one.
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=9, flags=sd.HOLD)
    call = Background(w.SignIn)
    standin.wait_held(sd.ACTION_SIGNIN)
    assert not call.done.is_set()
    standin.release_held(sd.ACTION_SIGNIN)
    assert call.result() == nimbo.NIMBO_RESULT_E_MAXLOGIN_REACHED


def test_a_sign_in_and_a_sign_out_at_the_same_time(nimbo, standin, make_wrapper):
    w = make_wrapper()
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.HOLD)
    standin.queue_outcome(sd.ACTION_SIGNOUT, reason=1)
    signin = Background(w.SignIn)
    standin.wait_held(sd.ACTION_SIGNIN)
    # The sign-out runs its own cycle while the sign-in waits.
    assert Background(w.SignOut).result() == nimbo.NIMBO_RESULT_E_CONNECT_FAIL
    assert not signin.done.is_set()
    standin.release_held(sd.ACTION_SIGNIN)
    assert signin.result() == nimbo.NIMBO_RESULT_E_AUTH_FAILED


def test_sign_ins_on_two_objects_do_not_share_outcomes(nimbo, standin, make_wrapper):
    first, second = make_wrapper(sid="first"), make_wrapper(sid="second")
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.HOLD)
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=7)
    waiting = Background(first.SignIn)
    standin.wait_held(sd.ACTION_SIGNIN)
    assert Background(second.SignIn).result() == nimbo.NIMBO_RESULT_E_USER_ABORT
    assert not waiting.done.is_set()
    standin.release_held(sd.ACTION_SIGNIN)
    assert waiting.result() == nimbo.NIMBO_RESULT_E_AUTH_FAILED


@pytest.mark.parametrize("code,result", [
    (0x86210002, E_NO_ACCTOKEN),
    (0x86210004, E_NO_INIT),
    (0x86210001, E_UNKNOWN),
    (1, E_UNKNOWN),
])
@pytest.mark.parametrize("action", [sd.ACTION_SIGNIN, sd.ACTION_SIGNOUT])
def test_a_refused_request_returns_at_once(standin, log_on, make_wrapper, action, code, result):
    w = make_wrapper()
    op, method, name, words = {
        sd.ACTION_SIGNIN: (sd.OP_START_SIGNIN, w.SignIn, "SignIn", "sign in"),
        sd.ACTION_SIGNOUT: (sd.OP_START_SIGNOUT, w.SignOut, "SignOut", "sign out"),
    }[action]
    standin.set_return_code(op, code)
    log_on.mark()
    # The stand-in sends no outcome for a refused request: waiting would hang.
    assert Background(method).result() == result
    assert "PyNimboWrapper::%s %s failed, reason: 0x%x" % (name, words, result & 0xFFFFFFFF) in log_on.lines()
    assert standin.deliveries() == []


def test_a_signed_out_object_can_sign_in_again(standin, make_wrapper):
    w = make_wrapper()
    for _ in range(3):
        assert w.SignIn() == S_OK
        assert standin.signed_in
        assert w.SignOut() == S_OK
        assert not standin.signed_in
