"""Leaks from Python: every entry of the module called 10,000 times on its
success path and on its error paths. Afterwards the reference counts of
the argument objects and of the registered callable are what they were,
and the memory traced by tracemalloc has not grown.

Tolerance: after a warm-up (free lists, caches, the type-record lookups,
the stand-in's first answers), tracemalloc is started and the 10,000 calls
are made. One object kept per call would add at least 10,000 x 16 bytes
(the smallest block the interpreter hands out), that is 160,000 bytes; the
tolerance of 32 KiB leaves room for the interpreter's own caches (method
caches, interned strings, a dict resizing once) and catches any per-call
leak of more than about 3 bytes on average. Where the C library can tell
(glibc's mallinfo2, not under a sanitizer's allocator), the bytes in use on
the C heap are held to 128 KiB over the same calls, which catches a native
leak of a dozen bytes per call (a kept event, listener, string or text
copy is far more).
"""
import ctypes
import gc
import os
import sys
import threading
import tracemalloc

import pytest

from fixtures_standin import *  # noqa: F401,F403
import standin as sd

ITERATIONS = 10000
WARMUP = 200
TRACED_TOLERANCE = 32 * 1024
HEAP_TOLERANCE = 128 * 1024

m = None  # the extension module, set by the fixture below


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def _heap_probe():
    if os.environ.get("NIMBO_SANITIZED"):
        return None  # the sanitizer's allocator keeps its own books
    try:
        libc = ctypes.CDLL(None)
        probe = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    probe.restype = _MallInfo2
    probe.argtypes = []
    return lambda: probe().uordblks


HEAP_IN_USE = _heap_probe()


def unique(text):
    """A str made at run time, so that nothing else holds a reference to it."""
    return "".join(list(text))


def raising(exception, fn, *args):
    def call():
        try:
            fn(*args)
        except exception:
            return
        raise AssertionError("%s%r raised no %s" % (getattr(fn, "__name__", fn), args, exception.__name__))
    return call


def returning(expected, fn, *args):
    def call():
        result = fn(*args)
        assert result == expected, "%s%r gave %r, not %r" % (getattr(fn, "__name__", fn), args, result, expected)
    return call


def measure(call, watched, settle):
    for _ in range(WARMUP):
        call()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    heap_before = HEAP_IN_USE() if HEAP_IN_USE else None
    tracemalloc.start(1)
    try:
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(ITERATIONS):
            call()
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    # The stand-in keeps a record of every kernel it made until it is reset;
    # that is its memory, not the module's.
    settle()
    heap = HEAP_IN_USE() - heap_before if HEAP_IN_USE else None
    after = [sys.getrefcount(o) for o in watched]
    return counts, after, traced, heap


class Ctx:
    """What the cases work on."""

    def __init__(self, nimbo, standin, make_wrapper, tmp_path):
        self.nimbo = nimbo
        self.standin = standin
        self.folder = unique(str(STANDIN_DIR))
        self.sid = unique(SID)
        self.ready = make_wrapper()
        self.fresh = make_wrapper(init=False)
        self.missing = unique(str(tmp_path / "no-library-here"))


class Events:
    """A registered callable that counts."""

    def __init__(self):
        self.count = 0

    def __call__(self, code):
        self.count += 1


def code_pointer(code):
    from test_binding_support import pointer_object
    value = ctypes.c_int32(code)
    return pointer_object("_p_ENIMBOACTION_CODE", value), value


# Each case: name -> builder(ctx) returning (call, watched objects,
# keep-alive), and the case's marks.
CASES = {}


def case(name, *marks):
    def register(builder):
        CASES[name] = (builder, marks)
        return builder
    return register


@case("new_PyNimboWrapper")
def _(c):
    return (lambda: m.new_PyNimboWrapper()), [], None


@case("new_PyNimboWrapper with an argument")
def _(c):
    arg = unique("x")
    return raising(TypeError, m.new_PyNimboWrapper, arg), [arg], None


@case("delete_PyNimboWrapper")
def _(c):
    def call():
        p = m.new_PyNimboWrapper()
        m.delete_PyNimboWrapper(p)
        assert not p.own()
    return call, [], None


@case("delete_PyNimboWrapper of None and of text")
def _(c):
    text = unique("not an object")
    bad = raising(TypeError, m.delete_PyNimboWrapper, text)

    def call():
        assert m.delete_PyNimboWrapper(None) is None
        bad()
    return call, [text], None


@case("Init and UnInit")
def _(c):
    w = c.nimbo.PyNimboWrapper()

    def call():
        assert w.Init(c.folder, c.sid) == 0
        assert w.UnInit() == 0
    return call, [c.folder, c.sid, w], w


@case("Init of a folder without the library")
def _(c):
    w = c.nimbo.PyNimboWrapper()
    return (returning(c.nimbo.NIMBO_RESULT_E_DLL_LOAD_FAIL, m.PyNimboWrapper_Init, w, c.missing, c.sid),
            [c.missing, c.sid, w], w)


@case("Init with bad arguments")
def _(c):
    count = raising(TypeError, m.PyNimboWrapper_Init, c.fresh, c.folder)
    text = raising(TypeError, m.PyNimboWrapper_Init, c.fresh, c.folder, b"bytes sid")
    null = raising(TypeError, m.PyNimboWrapper_Init, c.fresh, None, c.sid)

    def call():
        count()
        text()
        null()
    return call, [c.folder, c.sid, c.fresh], None


@case("UnInit before Init and of None")
def _(c):
    no_init = returning(c.nimbo.NIMBO_RESULT_E_NO_INIT, m.PyNimboWrapper_UnInit, c.fresh)
    bad = raising(TypeError, m.PyNimboWrapper_UnInit, None)

    def call():
        no_init()
        bad()
    return call, [c.fresh], None


@case("SignIn without and with a token")
def _(c):
    token = unique("access-token")
    plain = returning(0, m.PyNimboWrapper_SignIn, c.ready)
    with_token = returning(0, m.PyNimboWrapper_SignIn, c.ready, token)

    def call():
        plain()
        with_token()
    return call, [token, c.ready], None


@case("SignIn whose outcome is a failure")
def _(c):
    c.standin.set_default_outcome(sd.ACTION_SIGNIN, reason=4)
    result = m.PyNimboWrapper_SignIn(c.ready)
    assert result < 0, result
    return returning(result, m.PyNimboWrapper_SignIn, c.ready), [c.ready], None


@case("SignIn refused, before Init and with bad arguments")
def _(c):
    c.standin.set_return_code(sd.OP_START_SIGNIN, sd.KERNEL_E_NO_ACCTOKEN)
    token = unique("token")
    refused = returning(c.nimbo.NIMBO_RESULT_E_NO_ACCTOKEN, m.PyNimboWrapper_SignIn, c.ready, token)
    data = b"bytes token"
    bad = raising(TypeError, m.PyNimboWrapper_SignIn, c.ready, data)
    extra = raising(TypeError, m.PyNimboWrapper_SignIn, c.ready, "a", "b")
    no_init = returning(c.nimbo.NIMBO_RESULT_E_NO_INIT, m.PyNimboWrapper_SignIn, c.fresh)

    def call():
        refused()
        bad()
        extra()
        no_init()
    return call, [token, data, c.ready, c.fresh], None


@case("SignOut")
def _(c):
    return returning(0, m.PyNimboWrapper_SignOut, c.ready), [c.ready], None


@case("SignOut refused and with None")
def _(c):
    c.standin.set_return_code(sd.OP_START_SIGNOUT, sd.KERNEL_E_NO_INIT)
    refused = returning(c.nimbo.NIMBO_RESULT_E_NO_INIT, m.PyNimboWrapper_SignOut, c.ready)
    bad = raising(TypeError, m.PyNimboWrapper_SignOut, None)

    def call():
        refused()
        bad()
    return call, [c.ready], None


@case("SetInitExtendData")
def _(c):
    text = unique("extend data \u00e9\U0001F600")
    return returning(None, m.PyNimboWrapper_SetInitExtendData, c.fresh, text), [text, c.fresh], None


@case("SetInitExtendData with bad arguments")
def _(c):
    text = unique("lone \ud800 surrogate")
    surrogate = raising(TypeError, m.PyNimboWrapper_SetInitExtendData, c.fresh, text)
    null = raising(TypeError, m.PyNimboWrapper_SetInitExtendData, c.fresh, None)

    def call():
        surrogate()
        null()
    return call, [text, c.fresh], None


@case("GetUserInfo")
def _(c):
    def call():
        profile = m.PyNimboWrapper_GetUserInfo(c.ready)
        assert profile == sd.DEFAULT_PROFILE, profile
    return call, [c.ready], None


@case("GetUserInfo failed and before Init")
def _(c):
    c.standin.set_default_outcome(sd.ACTION_USERINFO, reason=1)
    failed = returning({}, m.PyNimboWrapper_GetUserInfo, c.ready)
    no_init = returning({}, m.PyNimboWrapper_GetUserInfo, c.fresh)

    def call():
        failed()
        no_init()
    return call, [c.ready, c.fresh], None


@case("the four readers")
def _(c):
    assert c.ready.SignIn() == 0
    member, refresh = unique("member-token"), unique("refresh-token")
    assert c.ready.SetMemberToken(member) == 0 and c.ready.SetRefreshToken(refresh) == 0
    url = returning(sd.DEFAULT_SIGNIN_URL, m.PyNimboWrapper_GetSignInUrl, c.ready)
    access = m.PyNimboWrapper_GetAccessToken(c.ready)
    assert isinstance(access, str) and access
    access_call = returning(access, m.PyNimboWrapper_GetAccessToken, c.ready)
    member_call = returning(member, m.PyNimboWrapper_GetMemberToken, c.ready)
    refresh_call = returning(refresh, m.PyNimboWrapper_GetRefreshToken, c.ready)

    def call():
        url()
        access_call()
        member_call()
        refresh_call()
    return call, [c.ready, member, refresh], None


@case("the four readers refused, before Init, and with text that is not UTF-8")
def _(c):
    c.standin.set_return_code(sd.OP_READ_SIGNIN_URL, sd.KERNEL_E_FAIL)
    c.standin.set_text(sd.TEXT_MEMBER_TOKEN, b"\xff\xfe not utf-8")
    refused = returning(None, m.PyNimboWrapper_GetSignInUrl, c.ready)
    no_token = returning(None, m.PyNimboWrapper_GetAccessToken, c.ready)
    undecodable = raising(UnicodeDecodeError, m.PyNimboWrapper_GetMemberToken, c.ready)
    no_init = returning(None, m.PyNimboWrapper_GetRefreshToken, c.fresh)

    def call():
        refused()
        no_token()
        undecodable()
        no_init()
    return call, [c.ready, c.fresh], None


@case("SetMemberToken and SetRefreshToken")
def _(c):
    member, refresh = unique("member-\u00e9"), unique("refresh-\U0001F600")
    first = returning(0, m.PyNimboWrapper_SetMemberToken, c.ready, member)
    second = returning(0, m.PyNimboWrapper_SetRefreshToken, c.ready, refresh)

    def call():
        first()
        second()
    return call, [member, refresh, c.ready], None


@case("SetMemberToken and SetRefreshToken with bad arguments and before Init")
def _(c):
    token = unique("t")
    null = raising(TypeError, m.PyNimboWrapper_SetMemberToken, c.ready, None)
    count = raising(TypeError, m.PyNimboWrapper_SetRefreshToken, c.ready, token, token)
    no_init = returning(c.nimbo.NIMBO_RESULT_E_NO_INIT, m.PyNimboWrapper_SetRefreshToken, c.fresh, token)

    def call():
        null()
        count()
        no_init()
    return call, [token, c.ready, c.fresh], None


@case("SetSSOEnable with the same callable")
def _(c):
    events = Events()
    c.ready.SetSSOEnable(1, events)  # the one reference the registration holds is taken here
    return returning(None, m.PyNimboWrapper_SetSSOEnable, c.ready, 1, events), [events, c.ready], events


@case("SetSSOEnable switching callables")
def _(c):
    first, second = Events(), Events()

    def call():
        c.ready.SetSSOEnable(1, first)
        c.ready.SetSSOEnable(0, second)
        c.ready.SetSSOEnable(1)
    return call, [first, second, c.ready], None


@case("SetSSOEnable with bad arguments")
def _(c):
    events = Events()
    big = 2 ** 31
    overflow = raising(TypeError, m.PyNimboWrapper_SetSSOEnable, c.ready, big, events)
    too_many = raising(TypeError, m.PyNimboWrapper_SetSSOEnable, c.ready, 1, events, events)
    none = raising(TypeError, m.PyNimboWrapper_SetSSOEnable, None, 1, events)

    def call():
        overflow()
        too_many()
        none()
    return call, [events, big, c.ready], None


@case("events from the library into the registered callable")
def _(c):
    events = Events()
    c.ready.SetSSOEnable(1, events)
    kernel = c.standin.find_kernel(SID)

    def call():
        before = events.count
        assert c.standin.fire(1001, kernel_id=kernel) == 1
        assert events.count == before + 1
    return call, [events, c.ready], events


@case("onReceiveSSOEvent")
def _(c):
    events = Events()
    c.ready.SetSSOEnable(1, events)
    code, value = code_pointer(1002)
    this = c.ready.this

    def call():
        before = events.count
        assert m.onReceiveSSOEvent(this, code) is None
        assert m.onReceiveSSOEvent(None, code) is None
        assert events.count == before + 1
    return call, [events, code, this], (value, events)


@case("onReceiveSSOEvent with bad arguments")
def _(c):
    code, value = code_pointer(1001)
    this = c.ready.this
    number = raising(TypeError, m.onReceiveSSOEvent, this, 1001)
    null = raising(ValueError, m.onReceiveSSOEvent, this, None)
    first = raising(TypeError, m.onReceiveSSOEvent, 5, code)

    def call():
        number()
        null()
        first()
    return call, [code, this], value


# A known fault of the binding: each registration keeps two more references
# to the class (and the record it replaces).
@case("swigregister", pytest.mark.xfail(strict=True, reason="a registration keeps the record it replaces"))
def _(c):
    cls = c.nimbo.PyNimboWrapper
    return returning(None, m.PyNimboWrapper_swigregister, cls), [cls], None


@case("swigregister with two classes")
def _(c):
    pair = (c.nimbo.PyNimboWrapper, c.nimbo.PyNimboWrapper)
    return raising(TypeError, m.PyNimboWrapper_swigregister, pair), [pair, pair[0]], None


@case("swiginit")
def _(c):
    class Instance:
        pass
    inst = Instance()
    first, second = m.new_PyNimboWrapper(), m.new_PyNimboWrapper()
    m.PyNimboWrapper_swiginit(inst, first)
    return returning(None, m.PyNimboWrapper_swiginit, inst, second), [inst, first, second], (first, second)


@case("swiginit with something else")
def _(c):
    class Instance:
        pass
    inst = Instance()
    first = m.new_PyNimboWrapper()
    m.PyNimboWrapper_swiginit(inst, first)
    text = unique("not a pointer object")
    return raising(TypeError, m.PyNimboWrapper_swiginit, inst, text), [inst, first, text], first


@case("CheckIsNetworkAlive")
def _(c):
    arg = unique("x")
    bad = raising(TypeError, m.CheckIsNetworkAlive, arg)

    def call():
        assert m.CheckIsNetworkAlive() in (0, 1)
        bad()
    return call, [arg], None


@case("IsHubInstalled and LaunchHub without a Hub")
def _(c):
    sid, name = unique("product-sid"), unique("Product \u00e9")
    bad = raising(TypeError, m.LaunchHub, 5, name)
    count = raising(TypeError, m.IsHubInstalled, sid)

    def call():
        assert m.IsHubInstalled() == 0
        assert m.LaunchHub(sid, name) == 0
        bad()
        count()
    return call, [sid, name], None


@pytest.fixture
def ctx(nimbo, standin, make_wrapper, tmp_path):
    global m
    import _PyNimboWrapper
    m = _PyNimboWrapper
    standin.set_flag(sd.FLAG_RECORDING, False)  # the records would grow with every call
    return Ctx(nimbo, standin, make_wrapper, tmp_path)


@pytest.mark.parametrize("name", [pytest.param(name, marks=marks, id=name) for name, (_, marks) in CASES.items()])
def test_ten_thousand_calls_keep_no_reference_and_no_memory(ctx, name):
    call, watched, keep = CASES[name][0](ctx)
    before, after, traced, heap = measure(call, watched + [call], ctx.standin.reset)
    assert after == before, "reference counts changed: %r -> %r" % (before, after)
    assert traced <= TRACED_TOLERANCE, "traced memory grew by %d bytes over %d calls" % (traced, ITERATIONS)
    if heap is not None:
        assert heap <= HEAP_TOLERANCE, "C heap in use grew by %d bytes over %d calls" % (heap, ITERATIONS)
    del keep
