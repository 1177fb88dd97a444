"""No token text in the debugger output: with the log on, every token flow
(sign-in with a token, the token writers and readers, the access token the
service issues, the notifications that carry a new member or refresh
token) writes its log lines, and none of them holds a token or a piece of
one, in UTF-8 or UTF-16, on the success paths and on the failure paths.
"""
import secrets

import pytest

from fixtures_standin import *  # noqa: F401,F403
import standin as sd

PIECE = 10  # characters: no run of this many characters of a secret may appear


def secret():
    """A token of random characters, with printf directives inside, so that
    a token used as a format would show."""
    return "%s-%%s%%d-%s" % (secrets.token_hex(12), secrets.token_hex(8))


def assert_nothing_of(output, *tokens):
    raw = output.path.read_bytes()[output._offset:]
    assert raw, "the log wrote nothing: the check would prove nothing"
    for token in tokens:
        for start in range(0, len(token) - PIECE + 1):
            piece = token[start:start + PIECE]
            for encoded in (piece.encode("utf-8"), piece.encode("utf-16-le")):
                assert encoded not in raw, "the debugger output holds %r of the token %r" % (piece, token)


@pytest.fixture
def logged(log_on, make_wrapper):
    """A set-up object constructed with the log on, and the output marked."""
    w = make_wrapper()
    return w, log_on


def test_sign_in_with_a_token_and_the_issued_access_token(logged, standin):
    w, output = logged
    token = secret()
    issued = secret()
    standin.set_text(sd.TEXT_ACCESS_TOKEN, issued)
    assert w.SignIn(token) == 0
    (call,) = standin.calls(sd.OP_START_SIGNIN)
    assert call.data == token.encode()  # the token did reach the library
    read = w.GetAccessToken()
    assert read  # the service's access token, read back
    assert "PyNimboWrapper::SignIn started." in output.lines()
    assert_nothing_of(output, token, read, issued)


def test_sign_in_with_a_token_refused_and_failed(logged, standin):
    w, output = logged
    refused, failed = secret(), secret()
    standin.set_return_code(sd.OP_START_SIGNIN, sd.KERNEL_E_NO_ACCTOKEN)
    assert w.SignIn(refused) == -2147483646
    standin.clear_return_code(sd.OP_START_SIGNIN)
    standin.queue_outcome(sd.ACTION_SIGNIN, reason=4)
    assert w.SignIn(failed) < 0
    assert any("sign in failed" in line for line in output.lines())
    assert_nothing_of(output, refused, failed)


@pytest.mark.parametrize("writer, reader", [("SetMemberToken", "GetMemberToken"),
                                            ("SetRefreshToken", "GetRefreshToken")])
def test_token_writers_and_readers(logged, standin, writer, reader):
    w, output = logged
    token = secret()
    assert getattr(w, writer)(token) == 0
    assert getattr(w, reader)() == token
    long_token = secret() + "x" * 900  # near the 1024-byte buffer
    assert getattr(w, writer)(long_token) == 0
    assert getattr(w, reader)() == long_token
    assert "%s, reason = 0x0" % writer in output.lines()
    assert_nothing_of(output, token, long_token)


@pytest.mark.parametrize("writer", ["SetMemberToken", "SetRefreshToken"])
def test_token_writers_refused_and_before_init(log_on, make_wrapper, standin, writer):
    ready = make_wrapper()
    fresh = make_wrapper(init=False)
    log_on.mark()
    refused, early = secret(), secret()
    standin.set_return_code(sd.OP_CONFIGURE, sd.KERNEL_E_FAIL)
    assert getattr(ready, writer)(refused) == -2147483647
    assert getattr(fresh, writer)(early) == -2147483644
    assert "FUNCTION : PyNimboWrapper::%s() entry" % writer in log_on.lines()
    assert_nothing_of(log_on, refused, early)


@pytest.mark.parametrize("sub_code, line", [(5, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_SET"),
                                            (6, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_SET")])
def test_token_notifications(logged, standin, sub_code, line):
    w, output = logged
    token = secret()
    assert standin.fire(sd.ACTION_NOTIFY, reason=sub_code, text=token) == 1
    assert line in output.lines()
    assert_nothing_of(output, token)
