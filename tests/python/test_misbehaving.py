"""A service library that breaks its side of the contract: two outcomes for
one request, outcomes for requests never made, profile fields, link titles
and addresses without a terminator, reader buffers filled to the end. The
module survives each: no crash, no call that stops returning, every object
the library handed out released, and no text read past its buffer (the
sanitizer run checks the reads under AddressSanitizer)."""
import threading
import time

import pytest

from fixtures_standin import *  # noqa: F401,F403
import standin as sd

S_OK = 0
E_UNKNOWN = -2147483647
E_TOKEN_EXPIRED = -2147483642
E_AUTH_FAILED = -2147483630
KEYS = ["UserID", "UserName", "Email", "SubsMgmtLink", "ReferralProgramURL"]


def call(fn, *args):
    """The call on a thread of its own, bounded: a call that never returns
    fails the test instead of hanging it."""
    return Background(fn, *args).result()


def settled(standin):
    """Once the stand-in has nothing left to deliver, every object it
    handed out must have been released again."""
    standin.wait_idle()
    assert standin.live_objects() == 0


def repeat(text, width):
    """What a field of `width` bytes holds when the library fills all of it
    with `text` over and over and the module keeps the last byte for the
    terminator."""
    return (text * (width // len(text) + 1))[:width - 1]


# ---------------------------------------------------------------- two outcomes for one request

@pytest.mark.parametrize("method, action, reason, expected", [
    ("SignIn", sd.ACTION_SIGNIN, 3, E_TOKEN_EXPIRED),
    ("SignOut", sd.ACTION_SIGNOUT, 8, E_AUTH_FAILED),
])
@pytest.mark.parametrize("flags", [sd.TWICE, sd.TWICE | sd.BEFORE_RETURN], ids=["after", "before the wait"])
def test_second_outcome_for_one_request(make_wrapper, standin, method, action, reason, expected, flags):
    w = make_wrapper()
    standin.queue_outcome(action, reason=reason, flags=flags)
    assert call(getattr(w, method)) == expected
    standin.wait_idle()
    # Departs on purpose from the rule that kept an extra outcome pending
    # for the next call: it is dropped, and every later call returns the
    # outcome of its own request.
    results = [call(getattr(w, method)) for _ in range(3)]
    assert results == [S_OK] * 3, results
    settled(standin)


def test_second_profile_for_one_request(make_wrapper, standin):
    w = make_wrapper()
    standin.queue_outcome(sd.ACTION_USERINFO, flags=sd.TWICE)
    assert call(w.GetUserInfo) == sd.DEFAULT_PROFILE
    standin.wait_idle()
    for _ in range(3):
        assert call(w.GetUserInfo) == sd.DEFAULT_PROFILE
    settled(standin)


# ---------------------------------------------------------------- outcomes nobody asked for

def test_sign_in_outcome_never_asked_for(make_wrapper, standin):
    w = make_wrapper()
    assert standin.fire(sd.ACTION_SIGNIN, reason=8) == 1
    # Departs on purpose from the rule that kept it pending for the next
    # sign-in: it is dropped, and each sign-in gets its own outcome.
    results = [call(w.SignIn) for _ in range(2)]
    assert results == [S_OK, S_OK], results


def test_profile_never_asked_for(make_wrapper, standin):
    w = make_wrapper()
    for data_kind in (sd.DATA_USERINFO, sd.DATA_VALUE):  # an object, then none (a null data value)
        assert standin.fire(sd.ACTION_USERINFO, reason=0, data_kind=data_kind, value=0) == 1
    settled(standin)
    # Dropped (on purpose, as above): each request gets its own profile.
    for _ in range(2):
        assert call(w.GetUserInfo) == sd.DEFAULT_PROFILE
    settled(standin)


@pytest.mark.parametrize("code", [0, 3, 5, 7, 12, 999, 1003, -1, 2 ** 31 - 1])
def test_codes_the_module_does_not_know(make_wrapper, standin, code):
    w = make_wrapper()
    assert standin.fire(code, reason=2, data_kind=sd.DATA_VALUE, value=0x1234) == 1
    (delivery,) = [d for d in standin.deliveries() if d.code == code]
    assert delivery.delivered and delivery.result == S_OK
    assert call(w.SignIn) == S_OK


def test_outcomes_to_a_kernel_being_taken_down(make_wrapper, standin):
    """Outcomes still queued when UnInit runs: a sign-in, a sign-out and a
    profile outcome and an event wait in the library's queue behind a
    callback that is still running. UnInit waits for that callback, the
    library drops what is queued, and the object set up again returns its
    own outcomes, not the stale ones."""
    entered, gate = threading.Event(), threading.Event()
    opened = []

    def on_event(code):
        entered.set()
        # The test opens the gate once UnInit is waiting for this callback;
        # an UnInit that kept the interpreter lock would leave it shut.
        opened.append(gate.wait(WAIT))

    w = make_wrapper()
    w.SetSSOEnable(1, on_event)
    kernel = standin.find_kernel(SID)
    # The library's thread is held inside the callable, so that everything
    # fired after this stays queued.
    standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
    bounded(entered, "the callable to be called")
    try:
        stale = [(sd.ACTION_SIGNIN, 8, sd.DATA_VALUE), (sd.ACTION_SIGNOUT, 3, sd.DATA_VALUE),
                 (sd.ACTION_USERINFO, 0, sd.DATA_USERINFO), (sd.ACTION_SSO_SIGNOUT, 0, sd.DATA_VALUE)]
        for code, reason, data_kind in stale:
            standin.fire(code, reason=reason, kernel_id=kernel, data_kind=data_kind, wait=None)
        assert standin.value(sd.VALUE_QUEUED) == len(stale)
        uninit = Background(w.UnInit)
        # The kernel's Uninitialize is waiting for the running callback.
        deadline = time.monotonic() + WAIT
        while standin.kernel_state(kernel) != sd.KERNEL_STOPPING:
            assert time.monotonic() < deadline, "UnInit never reached the kernel's Uninitialize"
            assert not uninit.done.is_set(), "UnInit returned while a callback was still running"
            time.sleep(0.001)
    finally:
        gate.set()
    assert uninit.result() == S_OK
    assert opened == [True], "the callable was not let go while UnInit waited for it"
    assert standin.stat(sd.STAT_UNINIT_TIMEOUTS) == 0, "the kernel's Uninitialize gave up waiting for the callback"
    standin.wait_idle()
    assert standin.value(sd.VALUE_QUEUED) == 0
    delivered = [d.code for d in standin.deliveries() if d.delivered]
    assert delivered == [sd.ACTION_SSO_SIGNIN], standin.deliveries()
    assert standin.live_objects() == 0

    assert call(w.Init, str(STANDIN_DIR), SID) == S_OK
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=0)
    assert call(w.SignIn) == S_OK
    assert call(w.GetUserInfo) == sd.DEFAULT_PROFILE
    settled(standin)


# ---------------------------------------------------------------- text without a terminator

def test_profile_fields_without_a_terminator(make_wrapper, standin):
    standin.set_profile("id-", "Name ", "mail@", links=[("Subscription management", "https://s/"),
                                                        ("Referral Program", "https://r/")])
    standin.set_flag(sd.FLAG_UNTERMINATED_PROFILE)
    w = make_wrapper()
    profile = call(w.GetUserInfo)
    assert list(profile) == KEYS
    assert profile["UserID"] == repeat("id-", 128)
    assert profile["UserName"] == repeat("Name ", 256)
    assert profile["Email"] == repeat("mail@", 512)
    assert profile["SubsMgmtLink"] == "https://s/"
    assert profile["ReferralProgramURL"] == "https://r/"
    settled(standin)


def test_link_titles_and_addresses_without_a_terminator(make_wrapper, standin):
    standin.set_profile("id", "name", "mail", links=[("Subscription management", "https://s/"),
                                                     ("Referral Program", "https://r/")])
    w = make_wrapper()
    standin.set_flag(sd.FLAG_UNTERMINATED_ADDRESSES)
    profile = call(w.GetUserInfo)
    assert profile["SubsMgmtLink"] == repeat("https://s/", 2048)
    assert profile["ReferralProgramURL"] == repeat("https://r/", 2048)
    standin.set_flag(sd.FLAG_UNTERMINATED_ADDRESSES, False)
    standin.set_flag(sd.FLAG_UNTERMINATED_TITLES)
    # A title that fills its buffer is not the title the module looks for.
    profile = call(w.GetUserInfo)
    assert (profile["UserID"], profile["SubsMgmtLink"], profile["ReferralProgramURL"]) == ("id", "", "")
    settled(standin)


def test_profile_field_with_a_character_cut_at_the_end(make_wrapper, standin):
    standin.set_profile("\u00e9", "n", "m")  # two bytes each: the last one is cut in half
    standin.set_flag(sd.FLAG_UNTERMINATED_PROFILE)
    w = make_wrapper()
    profile = call(w.GetUserInfo)
    # 63 whole characters and the first byte of the 64th, which is all of
    # the field the module keeps; nothing after it.
    assert profile["UserID"].startswith("\u00e9" * 63)
    assert len(profile["UserID"]) <= 64
    settled(standin)


@pytest.mark.parametrize("reader, text", [
    ("GetSignInUrl", sd.TEXT_SIGNIN_URL),
    ("GetAccessToken", sd.TEXT_ACCESS_TOKEN),
    ("GetMemberToken", sd.TEXT_MEMBER_TOKEN),
    ("GetRefreshToken", sd.TEXT_REFRESH_TOKEN),
])
def test_reader_buffer_filled_to_the_end(make_wrapper, standin, reader, text):
    standin.set_text(text, "abc")
    standin.set_flag(sd.FLAG_UNTERMINATED_READERS)
    w = make_wrapper()
    # All 1024 bytes of the buffer, and not one more.
    assert call(getattr(w, reader)) == ("abc" * 342)[:1024]
