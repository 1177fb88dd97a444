"""Helpers for the binding tests: a look at the module's SWIG type records
and pointer objects of any type of the table.

The module itself only ever makes pointer objects of type
`PyNimboWrapper *`. To hand it pointer objects of the other types (text
given as an address, a wrapped action code, a pointer of the wrong type),
the helpers take a pointer object that owns nothing and point it at a
ctypes object with another type record, through the layout of SWIG 4.1's
pointer object and type records.
"""
import ctypes
import os
import subprocess
import sys

import _PyNimboWrapper as m

CAPSULE_NAME = b"swig_runtime_data4.type_pointer_capsule"


class SwigTypeInfo(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("str", ctypes.c_char_p),
        ("dcast", ctypes.c_void_p),
        ("cast", ctypes.c_void_p),
        ("clientdata", ctypes.c_void_p),
        ("owndata", ctypes.c_int),
    ]


class SwigCastInfo(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.POINTER(SwigTypeInfo)),
        ("converter", ctypes.c_void_p),
        ("next", ctypes.c_void_p),
        ("prev", ctypes.c_void_p),
    ]


class SwigModuleInfo(ctypes.Structure):
    _fields_ = [
        ("types", ctypes.POINTER(ctypes.POINTER(SwigTypeInfo))),
        ("size", ctypes.c_size_t),
        ("next", ctypes.c_void_p),
        ("type_initial", ctypes.c_void_p),
        ("cast_initial", ctypes.c_void_p),
        ("clientdata", ctypes.c_void_p),
    ]


class SwigPyObjectLayout(ctypes.Structure):
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("ptr", ctypes.c_void_p),
        ("ty", ctypes.POINTER(SwigTypeInfo)),
        ("own", ctypes.c_int),
        ("next", ctypes.c_void_p),
    ]


def _capsule_pointer(capsule):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, CAPSULE_NAME)


def module_types():
    """The type records of the registry published in the capsule, in table
    order: a list of (record pointer, mangled name, name list, cast list)."""
    capsule = sys.modules["swig_runtime_data4"].type_pointer_capsule
    info = SwigModuleInfo.from_address(_capsule_pointer(capsule))
    records = []
    for i in range(info.size):
        record = info.types[i]
        casts = []
        cast_address = record.contents.cast
        while cast_address:
            cast = SwigCastInfo.from_address(cast_address)
            casts.append(cast.type.contents.name.decode())
            cast_address = cast.next
        records.append((record, record.contents.name.decode(), record.contents.str.decode(), casts))
    return records


def type_record(mangled):
    for record, name, _, _ in module_types():
        if name == mangled:
            return record
    raise KeyError(mangled)


def pointer_object(mangled, target):
    """A pointer object of type `mangled` holding the address of the ctypes
    object `target` (kept alive by the caller); it owns nothing."""
    p = m.new_PyNimboWrapper()
    m.delete_PyNimboWrapper(p)  # ownership cleared, native object gone
    layout = SwigPyObjectLayout.from_address(id(p))
    assert type(p).__name__ == "SwigPyObject" and layout.own == 0
    layout.ty = type_record(mangled)
    layout.ptr = ctypes.addressof(target)
    return p


def run_python(code, **env):
    """Runs `code` in a fresh interpreter that finds the module; returns the
    completed process (text output)."""
    module_dir = os.path.dirname(m.__file__)
    full_env = dict(os.environ, PYTHONPATH=module_dir, **env)
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True, timeout=60)


class StandinCall(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in (
        "seq", "op", "kernelId", "item", "result", "pointerNull", "sizeNull", "sizeIn", "lengthIn",
        "dataKind", "dataLength", "value")] + [
        ("pointer", ctypes.c_int64), ("onStandinThread", ctypes.c_int32), ("reserved", ctypes.c_int32)]


class Standin:
    """The stand-in service library, loaded from the folder that Init is
    given (one copy shared with the module), and what was asked of it."""

    CONFIGURE, INITIALIZE, START_SIGN_IN = 5, 3, 13
    VALUE_SSO_ENABLE = 2

    def __init__(self, folder):
        self.folder = str(folder)
        self.lib = ctypes.CDLL(os.path.join(self.folder, "NimboLib.dll"))
        self.lib.NimboStandin_GetCall.argtypes = [ctypes.c_int32, ctypes.POINTER(StandinCall)]
        self.lib.NimboStandin_GetCallData.argtypes = [ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32]

    def reset(self):
        self.lib.NimboStandin_Reset()

    def calls(self, op, item=None):
        """(record, data bytes) of every recorded call of `op` (and item)."""
        found = []
        for index in range(self.lib.NimboStandin_CallCount()):
            call = StandinCall()
            assert self.lib.NimboStandin_GetCall(index, ctypes.byref(call)) == 0
            if call.op != op or (item is not None and call.item != item):
                continue
            size = self.lib.NimboStandin_GetCallData(index, None, 0)
            data = ctypes.create_string_buffer(max(size, 1))
            self.lib.NimboStandin_GetCallData(index, data, size)
            found.append((call, data.raw[:size]))
        return found

    def value(self, which):
        return self.lib.NimboStandin_GetValue(which)
