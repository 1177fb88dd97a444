"""The module as Python sees it: method table, constants, type table,
pointer objects, the shared registry and the proxy-class protocol."""
import ctypes
import re
import sys

import pytest

import _PyNimboWrapper as m
from test_binding_support import module_types, pointer_object, run_python

METH_VARARGS, METH_NOARGS, METH_O = 0x1, 0x4, 0x8

# name, calling convention, docstring
METHOD_TABLE = [
    ("new_PyNimboWrapper", METH_NOARGS, "new_PyNimboWrapper() -> PyNimboWrapper"),
    ("delete_PyNimboWrapper", METH_O, "delete_PyNimboWrapper(PyNimboWrapper self)"),
    ("PyNimboWrapper_Init", METH_VARARGS,
     "PyNimboWrapper_Init(PyNimboWrapper self, LPCWSTR wszModulePath, LPCSTR szProductSID) -> NimboResult"),
    ("PyNimboWrapper_UnInit", METH_O, "PyNimboWrapper_UnInit(PyNimboWrapper self) -> NimboResult"),
    ("PyNimboWrapper_SignIn", METH_VARARGS,
     "PyNimboWrapper_SignIn(PyNimboWrapper self, LPCSTR accessToken=None) -> NimboResult"),
    ("PyNimboWrapper_SignOut", METH_O, "PyNimboWrapper_SignOut(PyNimboWrapper self) -> NimboResult"),
    ("PyNimboWrapper_SetInitExtendData", METH_VARARGS,
     "PyNimboWrapper_SetInitExtendData(PyNimboWrapper self, CHAR const * extendData)"),
    ("PyNimboWrapper_GetUserInfo", METH_O, "PyNimboWrapper_GetUserInfo(PyNimboWrapper self) -> PyObject *"),
    ("PyNimboWrapper_GetSignInUrl", METH_O, "PyNimboWrapper_GetSignInUrl(PyNimboWrapper self) -> PyObject *"),
    ("PyNimboWrapper_GetAccessToken", METH_O, "PyNimboWrapper_GetAccessToken(PyNimboWrapper self) -> PyObject *"),
    ("PyNimboWrapper_SetMemberToken", METH_VARARGS,
     "PyNimboWrapper_SetMemberToken(PyNimboWrapper self, CHAR * memberToken) -> NimboResult"),
    ("PyNimboWrapper_SetRefreshToken", METH_VARARGS,
     "PyNimboWrapper_SetRefreshToken(PyNimboWrapper self, CHAR * refreshToken) -> NimboResult"),
    ("PyNimboWrapper_GetMemberToken", METH_O, "PyNimboWrapper_GetMemberToken(PyNimboWrapper self) -> PyObject *"),
    ("PyNimboWrapper_GetRefreshToken", METH_O, "PyNimboWrapper_GetRefreshToken(PyNimboWrapper self) -> PyObject *"),
    ("PyNimboWrapper_SetSSOEnable", METH_VARARGS,
     "PyNimboWrapper_SetSSOEnable(PyNimboWrapper self, BOOL bEnable=FALSE, PyObject * cbFunc=None)"),
    ("PyNimboWrapper_swigregister", METH_O, None),
    ("PyNimboWrapper_swiginit", METH_VARARGS, None),
    ("CheckIsNetworkAlive", METH_NOARGS, "CheckIsNetworkAlive() -> BOOL"),
    ("onReceiveSSOEvent", METH_VARARGS, "onReceiveSSOEvent(void * arg1, ENIMBOACTION_CODE arg2)"),
    ("IsHubInstalled", METH_NOARGS, "IsHubInstalled() -> BOOL"),
    ("LaunchHub", METH_VARARGS, "LaunchHub(LPCWSTR wcszProductSID, LPCWSTR wcszProductName) -> BOOL"),
]

CONSTANTS = [
    ("NIMBO_RESULT_S_OK", 0),
    ("NIMBO_RESULT_E_UNKNOWN", -2147483647),
    ("NIMBO_RESULT_E_NO_ACCTOKEN", -2147483646),
    ("NIMBO_RESULT_E_NO_INIT", -2147483644),
    ("NIMBO_RESULT_E_CONNECT_FAIL", -2147483643),
    ("NIMBO_RESULT_E_TOKEN_EXPIRED", -2147483642),
    ("NIMBO_RESULT_E_TOKEN_INVALID", -2147483641),
    ("NIMBO_RESULT_E_USER_ABORT", -2147483631),
    ("NIMBO_RESULT_E_AUTH_FAILED", -2147483630),
    ("NIMBO_RESULT_E_MAXLOGIN_REACHED", -2147483629),
    ("NIMBO_RESULT_E_CLIENT_REVOKED", -2147483628),
    ("NIMBO_RESULT_E_GEN_AUTHINFO_FAIL", -2147483627),
    ("NIMBO_RESULT_E_DLL_LOAD_FAIL", -2130706431),
    ("NIMBO_ACTION_SSO_SIGNIN_RESULT", 1001),
    ("NIMBO_ACTION_SSO_SIGNOUT_RESULT", 1002),
    ("NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT", 11),
]

TYPE_TABLE = [
    ("_p_ENIMBOACTION_CODE", "ENIMBOACTION_CODE *"),
    ("_p_PyNimboWrapper", "PyNimboWrapper *"),
    ("_p_char", "CHAR *|TCHAR *|char *|int8 *"),
    ("_p_double", "double *|DOUBLE *"),
    ("_p_float", "FLOAT *|float *"),
    ("_p_int", "BOOL *|int *|INT *|int32 *|INT_PTR *"),
    ("_p_long", "NimboResult *|LONG_PTR *|LONG *|HRESULT *|LRESULT *|long *|LPARAM *"),
    ("_p_long_long", "int64 *|long long *|LONGLONG *"),
    ("_p_unsigned_char", "unsigned char *|uint8 *|BYTE *"),
    ("_p_unsigned_int", "uint32 *|UINT *|unsigned int *|uint *|UINT_PTR *|WPARAM *"),
    ("_p_unsigned_long", "DWORD *|ULONG_PTR *|ulong *|unsigned long *|ULONG *"),
    ("_p_unsigned_long_long", "uint64 *|unsigned long long *|ULONGLONG *"),
    ("_p_unsigned_short", "WORD *|unsigned short *"),
    ("_p_wchar_t", "WCHAR *|wchar_t *"),
]

LEAK_LINE = "swig/python detected a memory leak of type 'PyNimboWrapper *', no destructor found.\n"


class _PyMethodDef(ctypes.Structure):
    _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]


def _method_flags(function):
    # A builtin function object: PyObject_HEAD, then its PyMethodDef pointer.
    method_def = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p)).value
    return _PyMethodDef.from_address(method_def).ml_flags


def _module_names():
    return [name for name in vars(m) if not name.startswith("__")]


def test_module_holds_the_functions_then_the_constants_and_nothing_else():
    assert _module_names() == [name for name, _, _ in METHOD_TABLE] + [name for name, _ in CONSTANTS]
    assert m.__doc__ is None


@pytest.mark.parametrize("name,flags,doc", METHOD_TABLE, ids=[entry[0] for entry in METHOD_TABLE])
def test_method_table_entry(name, flags, doc):
    function = getattr(m, name)
    assert function.__doc__ == doc
    assert _method_flags(function) == flags


@pytest.mark.parametrize("name,args", [
    ("new_PyNimboWrapper", (1,)),
    ("CheckIsNetworkAlive", (1,)),
    ("IsHubInstalled", (None,)),
    ("PyNimboWrapper_UnInit", ()),
    ("delete_PyNimboWrapper", (None, None)),
    ("PyNimboWrapper_GetUserInfo", ()),
])
def test_interpreter_refuses_wrong_counts_of_none_and_one_entries(name, args):
    with pytest.raises(TypeError):
        getattr(m, name)(*args)


# For each entry, positional arguments of a count it accepts, so that a
# call with one keyword more can fail for the keyword alone (a call with a
# wrong count would fail on the count first, keyword or not).
ACCEPTED_COUNTS = {
    "new_PyNimboWrapper": (),
    "delete_PyNimboWrapper": (None,),
    "PyNimboWrapper_Init": (None, "folder", "sid"),
    "PyNimboWrapper_UnInit": (None,),
    "PyNimboWrapper_SignIn": (None,),
    "PyNimboWrapper_SignOut": (None,),
    "PyNimboWrapper_SetInitExtendData": (None, "data"),
    "PyNimboWrapper_GetUserInfo": (None,),
    "PyNimboWrapper_GetSignInUrl": (None,),
    "PyNimboWrapper_GetAccessToken": (None,),
    "PyNimboWrapper_SetMemberToken": (None, "token"),
    "PyNimboWrapper_SetRefreshToken": (None, "token"),
    "PyNimboWrapper_GetMemberToken": (None,),
    "PyNimboWrapper_GetRefreshToken": (None,),
    "PyNimboWrapper_SetSSOEnable": (None,),
    "PyNimboWrapper_swigregister": (None,),
    "PyNimboWrapper_swiginit": (None, None),
    "CheckIsNetworkAlive": (),
    "onReceiveSSOEvent": (None, None),
    "IsHubInstalled": (),
    "LaunchHub": ("sid", "name"),
}


def test_every_entry_has_an_accepted_count():
    assert sorted(ACCEPTED_COUNTS) == sorted(name for name, _, _ in METHOD_TABLE)


@pytest.mark.parametrize("name", [entry[0] for entry in METHOD_TABLE])
@pytest.mark.parametrize("keyword", ["arg1", "self"])
def test_no_entry_takes_keyword_arguments(name, keyword):
    # The interpreter's own refusal, made before the entry runs: a keyword
    # that an entry parsed itself would fail with the entry's own message,
    # or not at all.
    with pytest.raises(TypeError, match=r"(^|\.)%s\(\) takes no keyword arguments$" % re.escape(name)):
        getattr(m, name)(*ACCEPTED_COUNTS[name], **{keyword: None})


def test_constants_are_signed_32_bit_values():
    assert [(name, getattr(m, name)) for name, _ in CONSTANTS] == CONSTANTS
    assert all(type(getattr(m, name)) is int for name, _ in CONSTANTS)


def test_type_table_names_and_conversions():
    records = module_types()
    assert [(name, names) for _, name, names, _ in records] == TYPE_TABLE
    # Each type converts only from itself.
    assert all(casts == [name] for _, name, _, casts in records)


@pytest.mark.parametrize("mangled,names", TYPE_TABLE[:1] + TYPE_TABLE[2:], ids=[t[0] for t in TYPE_TABLE[:1] + TYPE_TABLE[2:]])
def test_pointer_object_repr_shows_the_last_name(mangled, names):
    target = ctypes.c_uint64(0)
    p = pointer_object(mangled, target)
    assert repr(p) == "<Swig Object of type '%s' at 0x%x>" % (names.split("|")[-1], id(p))


def test_new_object_is_an_owning_bare_pointer_object():
    p = m.new_PyNimboWrapper()
    assert type(p).__name__ == "SwigPyObject"
    assert p.own() is True
    assert re.fullmatch(r"<Swig Object of type 'PyNimboWrapper \*' at 0x[0-9a-f]+>", repr(p))
    assert repr(p) == "<Swig Object of type 'PyNimboWrapper *' at 0x%x>" % id(p)


def test_chained_pointer_objects_repr_and_compare_by_address():
    first, second = m.new_PyNimboWrapper(), m.new_PyNimboWrapper()
    first.append(second)
    assert first.next() is second
    assert repr(first) == "<Swig Object of type 'PyNimboWrapper *' at 0x%x>" % id(first) + repr(second)
    target = ctypes.c_int32(0)
    assert pointer_object("_p_int", target) == pointer_object("_p_int", target)
    assert first != second


def test_import_publishes_the_shared_registry():
    result = run_python(
        "import sys, _PyNimboWrapper\n"
        "registry = sys.modules['swig_runtime_data4']\n"
        "print(type(registry.type_pointer_capsule).__name__)\n"
        "print(repr(registry.type_pointer_capsule).split(' at ')[0])\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["PyCapsule", '<capsule object "swig_runtime_data4.type_pointer_capsule"']


def test_proxy_module_registers_its_class_and_destroys_through_it(log_on):
    import PyNimboWrapper as proxy

    w = proxy.PyNimboWrapper()
    assert type(w.this).__name__ == "SwigPyObject" and w.this.own()
    assert proxy.PyNimboWrapper.__swig_destroy__ is m.delete_PyNimboWrapper
    assert w.UnInit() == m.NIMBO_RESULT_E_NO_INIT
    log_on.mark()
    del w
    assert log_on.lines().count("PyNimboWrapper::~PyNimboWrapper start.") == 1


LEAK_CASES = {
    "no class registered": "",
    "class without a destroy function": "class C: pass\nm.PyNimboWrapper_swigregister(C)\n",
    "refused registration": (
        "class C:\n    __swig_destroy__ = m.delete_PyNimboWrapper\n"
        "try:\n    m.PyNimboWrapper_swigregister((C, C))\nexcept TypeError as e:\n    print(e)\n"),
}


@pytest.mark.parametrize("setup", LEAK_CASES.values(), ids=LEAK_CASES.keys())
def test_owning_pointer_without_destroy_function_prints_the_leak_line(setup, log_on):
    result = run_python("import _PyNimboWrapper as m\n" + setup + "p = m.new_PyNimboWrapper()\ndel p\n")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines(keepends=True)
    assert lines.count(LEAK_LINE) == 1
    if "(C, C)" in setup:
        assert "swigregister expected 1 arguments, got 2\n" in lines
    # The native object was left alive.
    assert "PyNimboWrapper::PyNimboWrapper start." in log_on.lines()
    assert "PyNimboWrapper::~PyNimboWrapper start." not in log_on.lines()


DESTROY_FUNCTIONS = {
    "built-in delete function": "m.delete_PyNimboWrapper",
    "Python function": "staticmethod(destroy)",
    "callable object": "type('Destroy', (), {'__call__': lambda self, p: destroy(p)})()",
}


@pytest.mark.parametrize("destroy", DESTROY_FUNCTIONS.values(), ids=DESTROY_FUNCTIONS.keys())
def test_registered_destroy_function_runs_when_an_owning_pointer_is_freed(destroy, log_on):
    result = run_python(
        "import _PyNimboWrapper as m\n"
        "def destroy(p):\n"
        "    print('destroy', type(p).__name__)\n"
        "    m.delete_PyNimboWrapper(p)\n"
        "    raise RuntimeError('raised by the destroy function')\n"
        "class C:\n"
        "    __swig_destroy__ = " + destroy + "\n"
        "m.PyNimboWrapper_swigregister((C,))\n"
        "p = m.new_PyNimboWrapper()\n"
        "del p\n")
    assert result.returncode == 0, result.stderr
    assert LEAK_LINE not in result.stdout
    assert log_on.lines().count("PyNimboWrapper::~PyNimboWrapper start.") == 1
    if destroy != "m.delete_PyNimboWrapper":
        assert result.stdout == "destroy SwigPyObject\n"
        assert "RuntimeError: raised by the destroy function" in result.stderr


class _Instance:
    pass


def test_swiginit_sets_this_then_appends_replacing_the_next_one():
    instance = _Instance()
    first, second, third = (m.new_PyNimboWrapper() for _ in range(3))
    assert m.PyNimboWrapper_swiginit(instance, first) is None
    assert instance.this is first
    m.PyNimboWrapper_swiginit(instance, second)
    assert instance.this is first and first.next() is second
    m.PyNimboWrapper_swiginit(instance, third)
    assert first.next() is third and third.next() is None


def test_swiginit_refuses_to_append_what_is_not_a_pointer_object():
    instance = _Instance()
    first = m.new_PyNimboWrapper()
    m.PyNimboWrapper_swiginit(instance, first)
    with pytest.raises(TypeError) as error:
        m.PyNimboWrapper_swiginit(instance, 5)
    assert str(error.value) == "Attempt to append a non SwigPyObject"
    assert instance.this is first and first.next() is None


def test_swiginit_propagates_a_failed_assignment():
    class Frozen:
        __slots__ = ()

    with pytest.raises(AttributeError):
        m.PyNimboWrapper_swiginit(Frozen(), m.new_PyNimboWrapper())


@pytest.mark.parametrize("function,args,message", [
    (m.PyNimboWrapper_swiginit, (_Instance(),), "swiginit expected 2 arguments, got 1"),
    (m.PyNimboWrapper_swiginit, (_Instance(), None, None), "swiginit expected 2 arguments, got 3"),
    (m.PyNimboWrapper_swigregister, ((),), "swigregister expected 1 arguments, got 0"),
])
def test_proxy_protocol_count_errors(function, args, message):
    with pytest.raises(TypeError) as error:
        function(*args)
    assert str(error.value) == message


# ------------------------------------------------------------------ the proxy's calls
# The proxy's methods and free functions hand a call to the flat function
# without a Python frame of their own; each keeps its def (its __wrapped__)
# for everything else.

def _proxy_entries():
    import PyNimboWrapper as proxy

    methods = [name for name, value in vars(proxy.PyNimboWrapper).items()
               if hasattr(m, "PyNimboWrapper_" + name) and callable(value)]
    functions = [name for name in ("CheckIsNetworkAlive", "onReceiveSSOEvent", "IsHubInstalled", "LaunchHub")]
    return proxy, methods, functions


def _def_of(entry):
    return getattr(entry, "__wrapped__", entry)


def _frames_of_the_proxy_module(call):
    """The names of the Python frames of the proxy module that `call` runs."""
    import PyNimboWrapper as proxy

    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == proxy.__file__:
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


def test_proxy_calls_of_the_defs_own_count_run_no_frame_of_the_proxy(tmp_path):
    proxy, methods, _ = _proxy_entries()
    assert len(methods) == 13
    w = proxy.PyNimboWrapper()
    calls = [
        lambda: w.Init(str(tmp_path), "sid"), w.UnInit, w.SignIn, lambda: w.SignIn("t"), w.SignOut,
        lambda: w.SetInitExtendData("x"), w.GetUserInfo, w.GetSignInUrl, w.GetAccessToken,
        lambda: w.SetMemberToken("x"), lambda: w.SetRefreshToken("x"), w.GetMemberToken, w.GetRefreshToken,
        w.SetSSOEnable, lambda: w.SetSSOEnable(0), lambda: w.SetSSOEnable(0, None),
        lambda: proxy.PyNimboWrapper.GetAccessToken(w), proxy.IsHubInstalled,
    ]
    for call in calls:
        assert _frames_of_the_proxy_module(call) == []
    # A call that the quick way does not take is the def's own.
    assert _frames_of_the_proxy_module(lambda: w.SignIn(accessToken="t")) == ["SignIn"]
    assert _frames_of_the_proxy_module(lambda: proxy.LaunchHub(wcszProductSID="S", wcszProductName="P")) == ["LaunchHub"]


def _outcome(call):
    try:
        return "returned", call()
    except Exception as error:  # the outcome, whatever it is, is compared
        return type(error), str(error)


# method, positional arguments, keyword arguments
PROXY_CALLS = [
    ("GetAccessToken", (), {}),
    ("GetAccessToken", (1,), {}),
    ("GetAccessToken", (), {"self": 1}),
    ("UnInit", (), {"x": 1}),
    ("Init", (), {}),
    ("Init", ("folder",), {}),
    ("Init", (), {"wszModulePath": 5, "szProductSID": "s"}),
    ("Init", ("folder",), {"szProductSID": 5}),
    ("Init", (5, "s"), {}),
    ("Init", ("a", "b", "c"), {}),
    ("Init", ("a",), {"wszModulePath": "b"}),
    ("SignIn", (), {}),
    ("SignIn", (None,), {}),
    ("SignIn", (5,), {}),
    ("SignIn", (), {"accessToken": 5}),
    ("SignIn", ("a", "b"), {}),
    ("SignIn", (), {"token": "t"}),
    ("SetInitExtendData", (None,), {}),
    ("SetInitExtendData", (), {"extendData": "x"}),
    ("SetMemberToken", (b"x",), {}),
    ("SetRefreshToken", (), {}),
    ("SetSSOEnable", (), {}),
    ("SetSSOEnable", (1,), {}),
    ("SetSSOEnable", (1, 5), {}),
    ("SetSSOEnable", ("x",), {}),
    ("SetSSOEnable", (0, None, None), {}),
    ("SetSSOEnable", (), {"bEnable": 1}),
]


@pytest.mark.parametrize("name,args,kwargs", PROXY_CALLS)
def test_proxy_call_has_the_outcome_of_its_def(name, args, kwargs):
    proxy, _, _ = _proxy_entries()
    w = proxy.PyNimboWrapper()
    method = vars(proxy.PyNimboWrapper)[name]
    expected = _outcome(lambda: _def_of(method)(w, *args, **kwargs))
    assert _outcome(lambda: getattr(w, name)(*args, **kwargs)) == expected
    assert _outcome(lambda: method(w, *args, **kwargs)) == expected


@pytest.mark.parametrize("instance", [None, 5, "text"], ids=["None", "int", "str"])
def test_proxy_method_called_through_the_class_passes_any_first_argument_on(instance):
    proxy, methods, _ = _proxy_entries()
    for name in methods:
        method = vars(proxy.PyNimboWrapper)[name]
        assert _outcome(lambda: method(instance)) == _outcome(lambda: _def_of(method)(instance))
    assert _outcome(proxy.PyNimboWrapper.GetAccessToken) == _outcome(_def_of(proxy.PyNimboWrapper.GetAccessToken))


def test_proxy_entries_show_their_defs():
    import inspect
    import pickle
    import pydoc
    import types

    proxy, methods, functions = _proxy_entries()
    entries = [(vars(proxy.PyNimboWrapper)[name], "PyNimboWrapper_" + name) for name in methods]
    entries += [(vars(proxy)[name], name) for name in functions]
    for entry, flat_name in entries:
        function = _def_of(entry)
        assert function.__code__.co_names == ("_PyNimboWrapper", flat_name)
        for attribute in ("__doc__", "__name__", "__qualname__", "__module__", "__defaults__", "__code__"):
            assert getattr(entry, attribute) == getattr(function, attribute), attribute
        assert inspect.signature(entry) == inspect.signature(function)
        assert repr(entry) == repr(function).replace("%x" % id(function), "%x" % id(entry))
        assert isinstance(entry, types.FunctionType) and inspect.isfunction(entry)
        assert pydoc.render_doc(entry, renderer=pydoc.plaintext) == pydoc.render_doc(function, renderer=pydoc.plaintext)
        assert pickle.loads(pickle.dumps(entry)) is entry
    w = proxy.PyNimboWrapper()
    bound = w.GetAccessToken
    assert bound.__self__ is w and bound.__doc__ == "GetAccessToken(PyNimboWrapper self) -> PyObject *"
    assert repr(bound).startswith("<bound method PyNimboWrapper.GetAccessToken of <PyNimboWrapper.PyNimboWrapper;")
    assert inspect.signature(w.SignIn) == inspect.signature(_def_of(proxy.PyNimboWrapper.SignIn).__get__(w))
    assert proxy.PyNimboWrapper.GetAccessToken is vars(proxy.PyNimboWrapper)["GetAccessToken"]
    # Attributes written through the method object are the def's.
    entry = proxy.PyNimboWrapper.GetMemberToken
    entry.note = "kept"
    assert _def_of(entry).note == "kept" and vars(_def_of(entry)) == {"note": "kept"}
    del entry.note
    with pytest.raises(AttributeError, match="'function' object has no attribute 'note'"):
        entry.note


def test_help_of_the_proxy_module_is_the_one_of_its_defs(monkeypatch):
    import pydoc

    proxy, methods, functions = _proxy_entries()
    text = pydoc.render_doc(proxy, renderer=pydoc.plaintext)
    for name in methods:
        monkeypatch.setattr(proxy.PyNimboWrapper, name, _def_of(vars(proxy.PyNimboWrapper)[name]))
    for name in functions:
        monkeypatch.setattr(proxy, name, _def_of(vars(proxy)[name]))
    assert pydoc.render_doc(proxy, renderer=pydoc.plaintext) == text


def test_a_subclass_keeps_its_own_methods_and_reaches_the_proxys_through_super(log_on):
    proxy, _, _ = _proxy_entries()

    class Account(proxy.PyNimboWrapper):
        def __init__(self, label):
            super().__init__()
            self.label = label

        def GetAccessToken(self):
            return (self.label, super().GetAccessToken())

        def SignIn(self, accessToken=None):
            return ("signed", super().SignIn(accessToken=accessToken), proxy.PyNimboWrapper.SignIn(self))

        def Describe(self):
            return self.label + ":" + repr(self.GetSignInUrl())

    account = Account("a")
    assert account.GetAccessToken() == ("a", None)
    assert account.SignIn() == ("signed", m.NIMBO_RESULT_E_NO_INIT, m.NIMBO_RESULT_E_NO_INIT)
    assert account.Describe() == "a:None"
    assert account.UnInit() == m.NIMBO_RESULT_E_NO_INIT
    assert m.PyNimboWrapper_UnInit(account) == m.NIMBO_RESULT_E_NO_INIT
    log_on.mark()
    del account
    assert log_on.lines().count("PyNimboWrapper::~PyNimboWrapper start.") == 1


def test_the_proxy_method_type_refuses_what_it_cannot_forward():
    make = m.__proxy_method__

    def keyword_only(self, *, a):
        pass

    def keywords(self, **a):
        pass

    for args in [(keyword_only, m.PyNimboWrapper_UnInit), (keywords, m.PyNimboWrapper_UnInit),
                 (print, m.PyNimboWrapper_UnInit), (_def_of, 5), (_def_of,)]:
        with pytest.raises(TypeError):
            make(*args)


# ------------------------------------------------------------------ finding the pointer object
# Argument 1 finds its pointer object as the runtime's attribute lookup does:
# a class's descriptor named "this" comes before the instance's dictionary,
# the instance's dictionary before a class attribute, __getattr__ and
# __getattribute__ are asked, whatever the key object of the dictionary.

class _DataDescriptorThis:
    this = property(lambda self: self.live)


class _ClassAttributeThis:
    pass


class _GetattrThis:
    def __getattr__(self, name):
        if name == "this":
            return self.__dict__["live"]
        raise AttributeError(name)


class _GetattributeThis:
    def __getattribute__(self, name):
        if name == "this":
            return object.__getattribute__(self, "live")
        return object.__getattribute__(self, name)


def _this_lookup_cases(live, dead):
    data_descriptor = _DataDescriptorThis()
    data_descriptor.live = live
    data_descriptor.__dict__["this"] = dead
    class_attribute = type("WithThis", (_ClassAttributeThis,), {"this": dead})()
    class_attribute.__dict__["this"] = live
    from_getattr = _GetattrThis()
    from_getattr.live = live
    from_getattribute = _GetattributeThis()
    from_getattribute.live = live
    from_getattribute.__dict__["this"] = dead
    built_key = _Instance()
    built_key.__dict__["".join(["th", "is"])] = live
    return [data_descriptor, class_attribute, from_getattr, from_getattribute, built_key]


def test_argument_one_finds_its_pointer_object_as_the_attribute_lookup_does():
    import weakref

    live, dead = m.new_PyNimboWrapper(), m.new_PyNimboWrapper()
    m.delete_PyNimboWrapper(dead)
    try:
        for instance in _this_lookup_cases(live, dead):
            assert m.PyNimboWrapper_UnInit(instance) == m.NIMBO_RESULT_E_NO_INIT, type(instance).__name__
            assert m.PyNimboWrapper_GetAccessToken(weakref.proxy(instance)) is None
        nothing = _Instance()
        with pytest.raises(TypeError, match="argument 1 of type 'PyNimboWrapper"):
            m.PyNimboWrapper_UnInit(nothing)
    finally:
        m.delete_PyNimboWrapper(live)
