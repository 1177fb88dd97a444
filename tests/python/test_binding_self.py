"""Argument 1 of the class functions found the short way: every object that
the short way must not take (a class whose own "this" the generic lookup
prefers or falls back to, a lookup of its own, a pointer object of another
type holding a live object's address, a "this" that is gone or None, an
object whose dictionary lies after its items, an instance whose dictionary
has been made) gives what the runtime's lookup gives, through the flat
function, the proxy's method through the class and the method of an
instance."""
import ctypes

import pytest

import _PyNimboWrapper as m
import PyNimboWrapper as proxy
from test_binding_conversion import dead, obj  # noqa: F401 (fixtures)
from test_binding_support import SwigPyObjectLayout, type_record

READER = "PyNimboWrapper_GetAccessToken"
ARG_ERROR = "in method '%s', argument 1 of type 'PyNimboWrapper *'" % READER


@pytest.fixture
def live(obj):
    """A pointer object of a live native object (not initialised: its
    reader answers None)."""
    return obj


# The two ways into the flat function with any object as argument 1.
CALLERS = {
    "flat": lambda obj: m.PyNimboWrapper_GetAccessToken(obj),
    "proxy method": lambda obj: proxy.PyNimboWrapper.GetAccessToken(obj),
}


def outcome(call, obj):
    """"live" (the reader ran: None), or the TypeError's message."""
    try:
        result = call(obj)
    except TypeError as error:
        return str(error)
    assert result is None
    return "live"


@pytest.fixture(params=sorted(CALLERS))
def call(request):
    return CALLERS[request.param]


class _Plain:
    pass


def _holder(this):
    h = _Plain()
    h.this = this
    return h


class _ThisProperty:
    """The class's data descriptor "this" comes before the instance's own."""

    def __init__(self, own, seen):
        self.__dict__["this"] = own
        self._seen = seen

    @property
    def this(self):
        return self._seen


class _ThisClassValue:
    """No "this" of the instance's own: the class's value answers."""


class _ThisGetattribute:
    def __init__(self, own, seen):
        self.this = own
        self._seen = seen

    def __getattribute__(self, name):
        if name == "this":
            return object.__getattribute__(self, "_seen")
        return object.__getattribute__(self, name)


class _IntWithThis(int):
    """A variable-sized type: its dictionary lies after its digits."""


class _TupleWithThis(tuple):
    pass


def test_class_data_descriptor_this_comes_before_the_instance_dict(call, live, dead):
    assert outcome(call, _ThisProperty(own=live, seen=dead)) == ARG_ERROR
    assert outcome(call, _ThisProperty(own=dead, seen=live)) == "live"


def test_class_value_this_answers_when_the_instance_has_none(call, live, dead):
    class Live(_ThisClassValue):
        this = live

    class Dead(_ThisClassValue):
        this = dead

    assert outcome(call, Live()) == "live"
    assert outcome(call, Dead()) == ARG_ERROR
    # The instance's own entry comes before a plain class value.
    own = Dead()
    own.this = live
    assert outcome(call, own) == "live"
    # A value given to the class later is seen at once.
    Live.this = dead
    assert outcome(call, Live()) == ARG_ERROR


def test_own_getattribute_is_asked(call, live, dead):
    assert outcome(call, _ThisGetattribute(own=live, seen=dead)) == ARG_ERROR
    assert outcome(call, _ThisGetattribute(own=dead, seen=live)) == "live"


def test_variable_sized_instances_are_looked_up_by_the_runtime(call, live, dead):
    for kind in (_IntWithThis, _TupleWithThis):
        obj = kind((7,)) if kind is _TupleWithThis else kind(7)
        assert outcome(call, obj) != "live"  # no "this" yet
        obj.this = live
        assert outcome(call, obj) == "live"
        obj.this = dead
        assert outcome(call, obj) == ARG_ERROR


def test_pointer_object_of_another_type_holding_a_live_address_is_refused(call, live):
    """A pointer object of type char * that holds the address of a live
    native object: refused (no cast from char *), alone and as "this"."""
    other = m.new_PyNimboWrapper()
    m.delete_PyNimboWrapper(other)
    layout = SwigPyObjectLayout.from_address(id(other))
    layout.ty = type_record("_p_char")
    layout.ptr = ctypes.c_void_p(int(live)).value
    assert int(other) == int(live)
    assert outcome(call, other) == ARG_ERROR
    assert outcome(call, _holder(other)) == ARG_ERROR
    # Next in its chain, the live object's own pointer object matches.
    other.append(live)
    assert outcome(call, other) == "live"


def test_this_gone_none_or_replaced(call, live, dead):
    h = _holder(live)
    assert outcome(call, h) == "live"
    h.this = None
    assert outcome(call, h) == ARG_ERROR
    del h.this
    assert outcome(call, h) == ARG_ERROR
    h.this = dead
    assert outcome(call, h) == ARG_ERROR
    h.this = _holder(live)  # a "this" that leads on to a pointer object
    assert outcome(call, h) == "live"
    h.__dict__.clear()
    assert outcome(call, h) == ARG_ERROR


def test_proxy_instances_and_subclasses_through_their_methods(live, dead):
    class Sub(proxy.PyNimboWrapper):
        def __init__(self):
            super().__init__()

        def token(self):
            return self.GetAccessToken()

    class OwnThis(proxy.PyNimboWrapper):
        this = property(lambda self: self.__dict__["seen"],
                        lambda self, value: self.__dict__.__setitem__("real", value))

    for w in (proxy.PyNimboWrapper(), Sub()):
        assert w.GetAccessToken() is None
        vars(w)  # the instance's dictionary made, where it was not yet
        assert w.GetAccessToken() is None
        if isinstance(w, Sub):
            assert w.token() is None
        w.this = dead
        assert outcome(lambda obj: obj.GetAccessToken(), w) == ARG_ERROR
        w.this = live
        assert w.GetAccessToken() is None

    o = OwnThis()
    assert type(o.__dict__["real"]).__name__ == "SwigPyObject"
    o.__dict__["seen"] = dead
    assert outcome(lambda obj: obj.GetAccessToken(), o) == ARG_ERROR
    o.__dict__["seen"] = live
    assert o.GetAccessToken() is None
    o.__dict__["seen"] = o.__dict__["real"]
    m.delete_PyNimboWrapper(o)  # destroys the native object made by __init__
    assert outcome(lambda obj: obj.GetAccessToken(), o) == ARG_ERROR


def test_wrong_objects_keep_their_messages(call):
    for obj in (None, 5, object(), _Plain(), "this"):
        assert outcome(call, obj) == ARG_ERROR
