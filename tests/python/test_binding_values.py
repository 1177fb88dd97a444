"""What the conversions hand to the native side, observed at the stand-in
service library: 8-bit text as UTF-8 bytes, null for None, integers
unchanged."""
import ctypes

import pytest

import _PyNimboWrapper as m
from conftest import STANDIN_DIR
from test_binding_support import Standin, pointer_object

S_OK = 0


class _Text(str):
    pass


@pytest.fixture(scope="module")
def standin():
    return Standin(STANDIN_DIR)


@pytest.fixture
def ready(standin):
    """An object set up against the stand-in, with fresh records."""
    standin.reset()
    w = m.new_PyNimboWrapper()
    assert m.PyNimboWrapper_Init(w, standin.folder, "sid") == S_OK
    yield w
    m.PyNimboWrapper_UnInit(w)
    m.delete_PyNimboWrapper(w)


@pytest.mark.parametrize("token,sent", [
    ("x\U0001F600", b"x\xf0\x9f\x98\x80"),   # four bytes beyond U+FFFF
    ("\u00e9t\u00e9", b"\xc3\xa9t\xc3\xa9"),
    ("ab\0cd", b"ab"),                        # the text ends at the NUL
    (_Text("sub"), b"sub"),
    ("", b""),
])
def test_8_bit_text_arrives_as_utf8(standin, ready, token, sent):
    assert m.PyNimboWrapper_SetMemberToken(ready, token) == S_OK
    (call, data), = standin.calls(Standin.CONFIGURE, item=12)
    assert (data, call.sizeIn) == (sent, len(sent))


def test_8_bit_text_given_as_a_pointer_object(standin, ready):
    buffer = ctypes.create_string_buffer(b"by-address")
    assert m.PyNimboWrapper_SetRefreshToken(ready, pointer_object("_p_char", buffer)) == S_OK
    (call, data), = standin.calls(Standin.CONFIGURE, item=13)
    assert data == b"by-address"


@pytest.mark.parametrize("args,null,sent", [
    ((), 1, b""),
    ((None,), 1, b""),
    (("token\U0001F600",), 0, "token\U0001F600".encode()),
])
def test_signin_token_forms(standin, ready, args, null, sent):
    assert m.PyNimboWrapper_SignIn(ready, *args) == S_OK
    (call, data), = standin.calls(Standin.START_SIGN_IN)
    assert (call.pointerNull, data) == (null, sent)


def test_product_identifier_none_reaches_the_kernel_as_null(standin):
    standin.reset()
    w = m.new_PyNimboWrapper()
    try:
        m.PyNimboWrapper_Init(w, standin.folder, None)
        (call, _), = standin.calls(Standin.INITIALIZE)
        assert call.pointerNull == 1
    finally:
        m.PyNimboWrapper_UnInit(w)
        m.delete_PyNimboWrapper(w)


@pytest.mark.parametrize("args,passed", [
    ((), 0),
    ((7,), 7),
    ((True,), 1),
    ((2 ** 31 - 1,), 2 ** 31 - 1),
    ((-2 ** 31, None), -2 ** 31),
])
def test_bool_passed_unchanged(standin, ready, args, passed):
    assert m.PyNimboWrapper_SetSSOEnable(ready, *args) is None
    assert standin.value(Standin.VALUE_SSO_ENABLE) == passed
