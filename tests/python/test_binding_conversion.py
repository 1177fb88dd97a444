"""How the wrappers take their arguments: counts, the object itself, text,
integers, action codes, overloads, and the messages of every refusal."""
import ctypes

import pytest

import _PyNimboWrapper as m
from test_binding_support import pointer_object

NO_INIT = -2147483644
DLL_LOAD_FAIL = -2130706431

SIGNIN_OVERLOADS = (
    "Wrong number or type of arguments for overloaded function 'PyNimboWrapper_SignIn'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    PyNimboWrapper::SignIn(LPCSTR)\n"
    "    PyNimboWrapper::SignIn()\n")
SSO_OVERLOADS = (
    "Wrong number or type of arguments for overloaded function 'PyNimboWrapper_SetSSOEnable'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    PyNimboWrapper::SetSSOEnable(BOOL,PyObject *)\n"
    "    PyNimboWrapper::SetSSOEnable(BOOL)\n"
    "    PyNimboWrapper::SetSSOEnable()\n")


@pytest.fixture
def obj():
    """A native object, destroyed after the test."""
    p = m.new_PyNimboWrapper()
    yield p
    m.delete_PyNimboWrapper(p)


@pytest.fixture
def dead():
    """A pointer object whose native object has been destroyed."""
    p = m.new_PyNimboWrapper()
    m.delete_PyNimboWrapper(p)
    return p


@pytest.fixture
def char_pointer():
    """A pointer object of type `_p_char` (not a PyNimboWrapper)."""
    text = ctypes.create_string_buffer(b"text")
    yield pointer_object("_p_char", text)


def raises(exception, function, *args):
    with pytest.raises(exception) as error:
        function(*args)
    return str(error.value)


def arg_error(function, n, declared):
    return "in method '%s', argument %d of type '%s'" % (function, n, declared)


def overload_error(prefix, overloads):
    return prefix + "\nAdditional information:\n" + overloads if prefix else overloads


# ------------------------------------------------------------------ counts

@pytest.mark.parametrize("name,args,expected", [
    ("PyNimboWrapper_Init", ("O", "x"), 3),
    ("PyNimboWrapper_Init", ("O", "x", "y", "z"), 3),
    ("PyNimboWrapper_SetInitExtendData", ("O",), 2),
    ("PyNimboWrapper_SetMemberToken", ("O", "a", "b"), 2),
    ("PyNimboWrapper_SetRefreshToken", (), 2),
    ("onReceiveSSOEvent", (None,), 2),
    ("LaunchHub", ("a", "b", "c"), 2),
])
def test_count_error_of_exact_count_functions(obj, name, args, expected):
    args = tuple(obj if a == "O" else a for a in args)
    message = raises(TypeError, getattr(m, name), *args)
    assert message == "%s expected %d arguments, got %d" % (name, expected, len(args))


@pytest.mark.parametrize("name,args,overloads,prefix", [
    ("PyNimboWrapper_SignIn", (), SIGNIN_OVERLOADS, ""),
    ("PyNimboWrapper_SignIn", ("O", "a", "b"), SIGNIN_OVERLOADS,
     "PyNimboWrapper_SignIn expected at most 2 arguments, got 3"),
    ("PyNimboWrapper_SetSSOEnable", (), SSO_OVERLOADS, ""),
    ("PyNimboWrapper_SetSSOEnable", ("O", 1, None, None), SSO_OVERLOADS,
     "PyNimboWrapper_SetSSOEnable expected at most 3 arguments, got 4"),
])
def test_count_error_of_overloaded_functions(obj, name, args, overloads, prefix):
    args = tuple(obj if a == "O" else a for a in args)
    assert raises(TypeError, getattr(m, name), *args) == overload_error(prefix, overloads)


# ------------------------------------------------------------------ the object itself

CLASS_FUNCTIONS = [
    ("PyNimboWrapper_Init", ("x", None)),
    ("PyNimboWrapper_UnInit", ()),
    ("PyNimboWrapper_SignOut", ()),
    ("PyNimboWrapper_SetInitExtendData", ("x",)),
    ("PyNimboWrapper_GetUserInfo", ()),
    ("PyNimboWrapper_GetSignInUrl", ()),
    ("PyNimboWrapper_GetAccessToken", ()),
    ("PyNimboWrapper_SetMemberToken", ("x",)),
    ("PyNimboWrapper_SetRefreshToken", ("x",)),
    ("PyNimboWrapper_GetMemberToken", ()),
    ("PyNimboWrapper_GetRefreshToken", ()),
]
BAD_OBJECTS = ["none", "int", "no this", "wrong type", "dead"]


def _bad_object(kind, request):
    return {
        "none": lambda: None,
        "int": lambda: 5,
        "no this": lambda: object(),
        "wrong type": lambda: request.getfixturevalue("char_pointer"),
        "dead": lambda: request.getfixturevalue("dead"),
    }[kind]()


@pytest.mark.parametrize("kind", BAD_OBJECTS)
@pytest.mark.parametrize("name,rest", CLASS_FUNCTIONS, ids=[f[0] for f in CLASS_FUNCTIONS])
def test_object_refused_by_fixed_count_functions(request, name, rest, kind):
    """Argument 1 that is not a live wrapper is refused with the argument
    error. For the kind "dead" this is a mend, not the plain binding's
    behaviour: a binding that keeps no record of destroyed objects would
    convert the pointer object of a destroyed wrapper and call into freed
    memory; the module keeps a record of its live objects and refuses it."""
    bad = _bad_object(kind, request)
    assert raises(TypeError, getattr(m, name), bad, *rest) == arg_error(name, 1, "PyNimboWrapper *")


@pytest.mark.parametrize("kind", BAD_OBJECTS)
@pytest.mark.parametrize("name,args,overloads", [
    ("PyNimboWrapper_SignIn", (), SIGNIN_OVERLOADS),
    ("PyNimboWrapper_SignIn", ("token",), SIGNIN_OVERLOADS),
    ("PyNimboWrapper_SetSSOEnable", (), SSO_OVERLOADS),
    ("PyNimboWrapper_SetSSOEnable", (1, None), SSO_OVERLOADS),
])
def test_object_refused_by_overloaded_functions(request, name, args, overloads, kind):
    """As above, with the overload message; "dead" refused is the mend."""
    bad = _bad_object(kind, request)
    assert raises(TypeError, getattr(m, name), bad, *args) == overloads


class _Holder:
    def __init__(self, this):
        self.this = this


def test_object_found_through_this_attributes_and_the_chain(obj, char_pointer):
    assert m.PyNimboWrapper_UnInit(_Holder(obj)) == NO_INIT
    assert m.PyNimboWrapper_UnInit(_Holder(_Holder(obj))) == NO_INIT
    assert m.PyNimboWrapper_SignIn(_Holder(obj), "token") == NO_INIT
    # The first pointer object of the chain has another type; the next one matches.
    char_pointer.append(obj)
    assert m.PyNimboWrapper_UnInit(char_pointer) == NO_INIT
    assert m.PyNimboWrapper_SignIn(_Holder(char_pointer)) == NO_INIT


def test_proxy_instance_converts_like_its_pointer_object():
    import PyNimboWrapper as proxy

    w = proxy.PyNimboWrapper()
    assert m.PyNimboWrapper_UnInit(w) == NO_INIT
    assert w.SignIn() == NO_INIT and w.SignIn(None) == NO_INIT and w.SignIn("t") == NO_INIT
    assert w.SetSSOEnable() is None and w.SetSSOEnable(1, print) is None


# ------------------------------------------------------------------ delete

def test_delete_accepts_none_and_ignores_a_dead_object(dead):
    """None destroys nothing. A dead object ignored is a mend: without the
    record of live objects a second delete would destroy freed memory again."""
    assert m.delete_PyNimboWrapper(None) is None
    assert m.delete_PyNimboWrapper(dead) is None
    assert m.delete_PyNimboWrapper(dead) is None


@pytest.mark.parametrize("kind", ["int", "no this", "wrong type"])
def test_delete_refuses_what_is_not_a_wrapper(request, kind):
    bad = _bad_object(kind, request)
    assert raises(TypeError, m.delete_PyNimboWrapper, bad) == arg_error("delete_PyNimboWrapper", 1, "PyNimboWrapper *")


def test_delete_destroys_once_and_takes_ownership_away(log_on):
    p = m.new_PyNimboWrapper()
    assert p.own()
    log_on.mark()
    assert m.delete_PyNimboWrapper(p) is None
    assert not p.own()
    m.delete_PyNimboWrapper(p)
    del p
    assert log_on.lines().count("PyNimboWrapper::~PyNimboWrapper start.") == 1


def test_delete_through_a_proxy_instance(log_on):
    import PyNimboWrapper as proxy

    w = proxy.PyNimboWrapper()
    log_on.mark()
    m.delete_PyNimboWrapper(w)
    assert not w.this.own()
    assert raises(TypeError, w.UnInit) == arg_error("PyNimboWrapper_UnInit", 1, "PyNimboWrapper *")
    del w
    assert log_on.lines().count("PyNimboWrapper::~PyNimboWrapper start.") == 1


# ------------------------------------------------------------------ text

NOT_TEXT = [b"bytes", 5, 1.5]


@pytest.mark.parametrize("value", NOT_TEXT + [None], ids=repr)
@pytest.mark.parametrize("name,position,declared", [
    ("PyNimboWrapper_Init", 2, "LPCWSTR"),
    ("PyNimboWrapper_SetInitExtendData", 2, "CHAR const *"),
    ("PyNimboWrapper_SetMemberToken", 2, "CHAR *"),
    ("PyNimboWrapper_SetRefreshToken", 2, "CHAR *"),
])
def test_text_refused_where_none_is_refused(obj, name, position, declared, value):
    args = [obj, "text", "text"][: 3 if name == "PyNimboWrapper_Init" else 2]
    args[position - 1] = value
    assert raises(TypeError, getattr(m, name), *args) == arg_error(name, position, declared)


@pytest.mark.parametrize("value", NOT_TEXT, ids=repr)
@pytest.mark.parametrize("name,position,declared", [
    ("PyNimboWrapper_Init", 3, "LPCSTR"),
    ("LaunchHub", 1, "LPCWSTR"),
    ("LaunchHub", 2, "LPCWSTR"),
])
def test_text_refused_where_none_is_accepted(obj, name, position, declared, value):
    args = [obj, "/nowhere", None] if name == "PyNimboWrapper_Init" else [None, None]
    args[position - 1] = value
    assert raises(TypeError, getattr(m, name), *args) == arg_error(name, position, declared)


@pytest.mark.parametrize("value", NOT_TEXT + ["\ud800", "\udfff", "\U0001F600\udbff"], ids=repr)
def test_signin_token_refused_with_the_overload_error(obj, value):
    assert raises(TypeError, m.PyNimboWrapper_SignIn, obj, value) == SIGNIN_OVERLOADS


@pytest.mark.parametrize("name", ["PyNimboWrapper_SetMemberToken", "PyNimboWrapper_SetRefreshToken",
                                  "PyNimboWrapper_SetInitExtendData"])
def test_lone_surrogate_refused_as_8_bit_text(obj, name):
    message = raises(TypeError, getattr(m, name), obj, "ab\ud800")
    assert message.startswith("in method '%s', argument 2 of type 'CHAR " % name)


def test_first_failing_argument_decides(obj):
    assert raises(TypeError, m.PyNimboWrapper_Init, obj, None, 5) == arg_error("PyNimboWrapper_Init", 2, "LPCWSTR")
    assert raises(TypeError, m.PyNimboWrapper_Init, None, None, 5) == arg_error("PyNimboWrapper_Init", 1,
                                                                                   "PyNimboWrapper *")
    assert raises(TypeError, m.PyNimboWrapper_Init, obj, "x", b"") == arg_error("PyNimboWrapper_Init", 3, "LPCSTR")


class _Text(str):
    pass


def test_text_accepted_as_str_subclass_and_none_where_allowed(obj):
    assert m.PyNimboWrapper_SetMemberToken(obj, _Text("token")) == NO_INIT
    assert m.PyNimboWrapper_SetInitExtendData(obj, _Text("")) is None
    assert type(m.LaunchHub(None, None)) is int
    assert type(m.LaunchHub(_Text("sid"), "name")) is int


def _load_failure_path(debug_output):
    prefix = "PyNimboWrapper::Init Failed to load dll - "
    lines = [line for line in debug_output.lines() if line.startswith(prefix)]
    assert len(lines) == 1, debug_output.lines()
    assert lines[0].endswith("NimboLib.dll")
    return lines[0][len(prefix):-len("NimboLib.dll")]


@pytest.mark.parametrize("folder,seen", [
    ("/no-such/a\U0001F600b", "/no-such/a\U0001F600b"),    # a surrogate pair, two units
    ("/no-such/a\ud800b", "/no-such/a\ufffdb"),            # a lone surrogate, one unit
    ("/no-such/ab\0cd", "/no-such/ab"),                    # the text ends at the NUL
    (_Text("/no-such/\u00e9"), "/no-such/\u00e9"),
])
def test_wide_text_reaches_the_method_as_utf16(log_on, folder, seen):
    w = m.new_PyNimboWrapper()
    try:
        log_on.mark()
        assert m.PyNimboWrapper_Init(w, folder, None) == DLL_LOAD_FAIL
        assert _load_failure_path(log_on).rstrip("/\\") == seen
    finally:
        m.delete_PyNimboWrapper(w)


def test_wide_text_given_as_a_pointer_object(log_on):
    folder = "/no-such/pointer\U0001F600"
    units = folder.encode("utf-16-le") + b"\0\0"
    buffer = (ctypes.c_uint16 * (len(units) // 2)).from_buffer_copy(units)
    p = pointer_object("_p_wchar_t", buffer)
    w = m.new_PyNimboWrapper()
    try:
        log_on.mark()
        assert m.PyNimboWrapper_Init(w, p, None) == DLL_LOAD_FAIL
        assert _load_failure_path(log_on).rstrip("/\\") == folder
    finally:
        m.delete_PyNimboWrapper(w)


def test_text_pointer_objects_of_the_other_text_type_are_refused(obj, char_pointer):
    units = (ctypes.c_uint16 * 2)(0x41, 0)
    wide = pointer_object("_p_wchar_t", units)
    assert raises(TypeError, m.PyNimboWrapper_Init, obj, char_pointer, None) == arg_error(
        "PyNimboWrapper_Init", 2, "LPCWSTR")
    assert raises(TypeError, m.PyNimboWrapper_SetMemberToken, obj, wide) == arg_error(
        "PyNimboWrapper_SetMemberToken", 2, "CHAR *")
    assert m.PyNimboWrapper_SetMemberToken(obj, char_pointer) == NO_INIT


# ------------------------------------------------------------------ integers and objects

@pytest.mark.parametrize("value", [2 ** 31, -2 ** 31 - 1, 2 ** 64, 1.0, "1", None, b"\x01"], ids=repr)
def test_bool_refused_inside_the_overload_as_type_error(obj, value):
    assert raises(TypeError, m.PyNimboWrapper_SetSSOEnable, obj, value) == SSO_OVERLOADS
    assert raises(TypeError, m.PyNimboWrapper_SetSSOEnable, obj, value, None) == SSO_OVERLOADS


@pytest.mark.parametrize("args", [(), (7,), (True,), (2 ** 31 - 1,), (-2 ** 31,), (0, None), (1, print), (1, 5)],
                         ids=repr)
def test_sso_switch_forms_accepted(obj, args):
    assert m.PyNimboWrapper_SetSSOEnable(obj, *args) is None


# ------------------------------------------------------------------ action codes

def test_action_code_travels_only_as_its_pointer_object(obj, char_pointer):
    name = "onReceiveSSOEvent"
    assert raises(TypeError, m.onReceiveSSOEvent, obj, 1001) == arg_error(name, 2, "ENIMBOACTION_CODE")
    assert raises(TypeError, m.onReceiveSSOEvent, obj, char_pointer) == arg_error(name, 2, "ENIMBOACTION_CODE")
    assert raises(ValueError, m.onReceiveSSOEvent, obj, None) == (
        "invalid null reference in method 'onReceiveSSOEvent', argument 2 of type 'ENIMBOACTION_CODE'")
    assert raises(TypeError, m.onReceiveSSOEvent, 5, None) == arg_error(name, 1, "void *")
    assert raises(TypeError, m.onReceiveSSOEvent, object(), None) == arg_error(name, 1, "void *")


def test_action_code_pointer_object_is_read_by_value(obj):
    received = []
    m.PyNimboWrapper_SetSSOEnable(obj, 1, received.append)
    codes = [ctypes.c_int32(1001), ctypes.c_int32(-7)]
    for code in codes:
        assert m.onReceiveSSOEvent(obj, pointer_object("_p_ENIMBOACTION_CODE", code)) is None
    assert m.onReceiveSSOEvent(None, pointer_object("_p_ENIMBOACTION_CODE", codes[0])) is None
    assert received == [1001, -7]
