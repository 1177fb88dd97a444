"""Every Python entry of the module with arbitrary argument tuples
(Hypothesis): None, integers at and past the 32-bit limits, floats, bytes,
text with NUL, lone surrogates and characters past U+FFFF, long text,
pointer objects of the other types, pointer objects and proxies of
destroyed objects, proxy instances and objects whose "this" leads
elsewhere, and wrong counts. Only the exceptions that the module documents
may come out (TypeError, OverflowError and ValueError from the arguments,
UnicodeDecodeError from returned text, and for swiginit the failure of the
attribute assignment); never a crash, and results have their documented
types.

The examples are derandomised and bounded, so every run tries the same
cases in a few seconds (NIMBO_FUZZ_EXAMPLES=<n> for a longer run).
"""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from fixtures_standin import *  # noqa: F401,F403
import standin as sd

# Examples per entry; NIMBO_FUZZ_EXAMPLES asks for a longer run.
EXAMPLES = int(os.environ.get("NIMBO_FUZZ_EXAMPLES", "60"))

ALLOWED = (TypeError, OverflowError, ValueError, UnicodeDecodeError)

# name -> what a call that raises nothing must return
RESULT_INT = "int"
RESULT_NONE = "none"
RESULT_TEXT = "text"
RESULT_DICT = "dict"
RESULT_POINTER = "pointer"
ENTRIES = {
    "new_PyNimboWrapper": RESULT_POINTER,
    "delete_PyNimboWrapper": RESULT_NONE,
    "PyNimboWrapper_Init": RESULT_INT,
    "PyNimboWrapper_UnInit": RESULT_INT,
    "PyNimboWrapper_SignIn": RESULT_INT,
    "PyNimboWrapper_SignOut": RESULT_INT,
    "PyNimboWrapper_SetInitExtendData": RESULT_NONE,
    "PyNimboWrapper_GetUserInfo": RESULT_DICT,
    "PyNimboWrapper_GetSignInUrl": RESULT_TEXT,
    "PyNimboWrapper_GetAccessToken": RESULT_TEXT,
    "PyNimboWrapper_SetMemberToken": RESULT_INT,
    "PyNimboWrapper_SetRefreshToken": RESULT_INT,
    "PyNimboWrapper_GetMemberToken": RESULT_TEXT,
    "PyNimboWrapper_GetRefreshToken": RESULT_TEXT,
    "PyNimboWrapper_SetSSOEnable": RESULT_NONE,
    "PyNimboWrapper_swigregister": RESULT_NONE,
    "PyNimboWrapper_swiginit": RESULT_NONE,
    "CheckIsNetworkAlive": RESULT_INT,
    "onReceiveSSOEvent": RESULT_NONE,
    "IsHubInstalled": RESULT_INT,
    "LaunchHub": RESULT_INT,
}


class Plain:
    """An instance that the module does not know; "this" set per value."""


class Pool:
    """The objects that the values draw from, made once per session. Every
    pointer object made here points at memory that stays alive and is
    terminated both as narrow and as wide text."""

    def __init__(self, nimbo, standin):
        import _PyNimboWrapper as m
        from test_binding_support import pointer_object

        self.m = m
        self.nimbo = nimbo
        self.keep = []
        self.ready = nimbo.PyNimboWrapper()
        assert self.ready.Init(str(STANDIN_DIR), SID) == 0
        self.fresh = nimbo.PyNimboWrapper()
        self.destroyed = nimbo.PyNimboWrapper()
        m.delete_PyNimboWrapper(self.destroyed)
        self.raw_live = m.new_PyNimboWrapper()
        self.raw_dead = m.new_PyNimboWrapper()
        m.delete_PyNimboWrapper(self.raw_dead)

        def buffer(data):
            b = ctypes.create_string_buffer(data + b"\0\0\0\0", len(data) + 8)
            self.keep.append(b)
            return b

        def code(value):
            c = ctypes.c_int32(value)
            self.keep.append(c)
            return pointer_object("_p_ENIMBOACTION_CODE", c)

        wide = ctypes.create_unicode_buffer(8)  # only its address matters; zero-filled
        self.keep.append(wide)
        self.pointers = [
            pointer_object("_p_char", buffer(b"narrow text")),
            pointer_object("_p_char", buffer(b"\xff\xfe not utf-8 \xc3")),
            pointer_object("_p_wchar_t", buffer("wide".encode("utf-16-le"))),
            pointer_object("_p_int", buffer(b"\x07\0\0\0")),
            pointer_object("_p_double", buffer(b"")),
            # A wrapper's type at an address that holds no wrapper.
            pointer_object("_p_PyNimboWrapper", buffer(b"not a wrapper")),
            code(1001), code(1002), code(11), code(7), code(-1),
        ]
        through_ready = Plain()
        through_ready.this = self.ready
        this_int, this_none, this_dead = Plain(), Plain(), Plain()
        this_int.this = 5
        this_none.this = None
        this_dead.this = self.raw_dead
        self.objects = [
            self.ready, self.fresh, self.destroyed, self.raw_live, self.raw_dead, self.ready.this,
            through_ready, this_int, this_none, this_dead, Plain(),
            object(), [], {}, (), lambda *args: None, print, bytearray(b"x"), memoryview(b"y"),
        ] + self.pointers


    def fresh_like(self, value):
        """A new object of the kind of a pool object, reachable from nothing."""
        if isinstance(value, self.nimbo.PyNimboWrapper):
            return self.nimbo.PyNimboWrapper()
        if type(value).__name__ == "SwigPyObject":
            return self.m.new_PyNimboWrapper()
        if isinstance(value, Plain):
            return Plain()
        return type(value)() if isinstance(value, (list, dict, bytearray)) else object()


_pool = None


def pool(nimbo, standin):
    global _pool
    if _pool is None:
        _pool = Pool(nimbo, standin)
    return _pool


def characters():
    try:
        return st.characters(exclude_categories=())  # surrogates included
    except TypeError:
        return st.characters(blacklist_categories=())


def values(p):
    edge_ints = [0, 1, -1, 7, 2 ** 31 - 1, -2 ** 31, 2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63, -2 ** 63, 2 ** 64,
                 True, False]
    texts = ["", "a\x00b", "\ud800", "x\udfff", "\U0001F600", "\u00e9", "x" * 300, "\u00e9" * 1100,
             "t" * 5000, str(STANDIN_DIR), str(STANDIN_DIR) + "/", SID]
    return st.one_of(
        st.none(),
        st.sampled_from(edge_ints),
        st.integers(min_value=-2 ** 70, max_value=2 ** 70),
        st.floats(allow_nan=True, allow_infinity=True),
        st.binary(max_size=40),
        st.sampled_from(texts),
        st.text(alphabet=characters(), max_size=40),
        st.sampled_from(p.objects),
    )


def check_result(kind, result):
    if kind == RESULT_INT:
        assert type(result) is int, result
    elif kind == RESULT_NONE:
        assert result is None, result
    elif kind == RESULT_TEXT:
        assert result is None or type(result) is str, result
    elif kind == RESULT_DICT:
        assert type(result) is dict, result
        assert result == {} or list(result) == ["UserID", "UserName", "Email", "SubsMgmtLink", "ReferralProgramURL"]
        assert all(type(v) is str for v in result.values())
    elif kind == RESULT_POINTER:
        assert type(result).__name__ == "SwigPyObject" and result.own()


@pytest.fixture(scope="module")
def fuzz_pool(nimbo, standin_session):
    standin_session.reset()
    standin_session.set_flag(sd.FLAG_RECORDING, False)
    p = pool(nimbo, standin_session)
    yield p
    global _pool
    try:
        p.ready.UnInit()
    except TypeError:
        pass  # an example destroyed it: delete_PyNimboWrapper is an entry too
    _pool = None
    standin_session.reset()


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_arbitrary_arguments_raise_only_documented_exceptions(nimbo, fuzz_pool, name):
    p = fuzz_pool
    entry = getattr(p.m, name)
    kind = ENTRIES[name]
    allowed = ALLOWED + ((AttributeError,) if name == "PyNimboWrapper_swiginit" else ())
    tried = []

    @settings(max_examples=EXAMPLES, derandomize=True, database=None, deadline=None,
              suppress_health_check=list(HealthCheck))
    @given(args=st.lists(values(p), min_size=0, max_size=4))
    def one(args):
        tried.append(len(args))
        if name == "PyNimboWrapper_swiginit" and args and any(args[0] is o for o in p.objects):
            # swiginit changes its first argument's "this" chain. A pool
            # object changed that way could come to lead back to itself,
            # which the search for the pointer object does not survive (the
            # known fault below); a fresh object of the same kind is used.
            args = [p.fresh_like(args[0])] + list(args[1:])
        try:
            result = entry(*args)
        except allowed:
            return
        finally:
            if name == "PyNimboWrapper_swigregister":
                # Whatever was registered, the proxy class is the class again.
                p.m.PyNimboWrapper_swigregister(nimbo.PyNimboWrapper)
        check_result(kind, result)

    one()
    assert len(tried) >= EXAMPLES // 2
    # The module still works afterwards.
    w = nimbo.PyNimboWrapper()
    assert w.Init(str(STANDIN_DIR), SID) == 0
    assert w.GetSignInUrl() == sd.DEFAULT_SIGNIN_URL
    assert w.UnInit() == 0


# A known fault of the binding: the search for the pointer object follows
# "this" without end, so an object whose "this" leads back to itself makes
# every entry loop for ever instead of failing with the argument error.
# The objects here have no instance dictionary, so the search reads "this"
# through the attribute protocol, and a property counts every step it
# takes; once the count shows that the search goes round, the property
# lets it end. What fails is the count, never a clock, so a slow run of a
# binding that stops on the cycle passes.
LOOP_STEPS = 10000
CYCLE = textwrap.dedent("""
    import _PyNimboWrapper as m
    LIMIT = %d
    class Link:
        __slots__ = ("next",)
        steps = 0
        @property
        def this(self):
            Link.steps += 1
            if Link.steps >= LIMIT:
                raise AttributeError("this")
            return self.next
    a = Link()
    a.next = a          # "this" leads straight back
    b, c = Link(), Link()
    b.next, c.next = c, b  # and by way of another object
    steps = []
    for value in (a, b):
        Link.steps = 0
        try:
            m.PyNimboWrapper_UnInit(value)
        except TypeError:
            pass
        else:
            raise SystemExit("no TypeError")
        steps.append(Link.steps)
    print("steps", *steps)
""" % LOOP_STEPS)


@pytest.mark.xfail(strict=True, raises=AssertionError,
                   reason="the search for the pointer object does not end on a cycle of 'this'")
def test_this_attribute_leading_back_to_itself_is_refused(nimbo):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nimbo.__file__))
    try:
        done = subprocess.run([sys.executable, "-c", CYCLE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the check itself hung: the property ends any search at %d steps" % LOOP_STEPS)
    lines = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("steps ")]
    if done.returncode != 0 or not lines:
        pytest.fail("the check did not run to its end (status %d)\n%s" % (done.returncode, done.stderr[-3000:]))
    steps = [int(n) for n in lines[-1]]
    assert max(steps) < LOOP_STEPS, "the search went round the cycle until the property stopped it: %s" % steps
