"""The peers that a user could pick instead of the module, written for the
stand-in NimboLib.dll with the glue each one needs and no more: the kernel
made by the factory export CreateNimbo2 and initialised with a callback of
the peer's own, its slots called through the kernel's table (positions as
in client/NimboInterfaces.h), as the module does.

Each peer has the same three paths as the module and the C peer
(bench/peer.cpp): get_access_token() reads into a zero-filled 1024-byte
buffer (ctypes and cffi release the interpreter lock around every foreign
call) and decodes the text as UTF-8; sign_in() starts a sign-in and waits
for its outcome, which the library delivers on its thread to the peer's
callback; set_sso(f) makes that callback call f(code) for each
single-sign-on event. ctypes and cffi take a thread state for a callback
on a foreign thread themselves (PyGILState_Ensure/Release).

cffi is used in its ABI mode (ffi.dlopen, no compiler at run time), the
form that needs nothing built; its absence is reported by cffi_available().
"""
import ctypes
import threading

# Slot positions of INimboKernel.
SLOT_RELEASE = 2
SLOT_INITIALIZE = 3
SLOT_UNINITIALIZE = 4
SLOT_READ_ACCESS_TOKEN = 7
SLOT_START_SIGN_IN = 13
ACTION_SIGNIN_RESULT = 1
SSO_CODES = (1001, 1002)
E_NOINTERFACE = -2147467262
BUFFER_SIZE = 1024


class _Dispatch:
    """What the peers' callbacks do with a delivery: a sign-in outcome
    wakes the waiting sign_in(), an event goes to the registered callable."""

    def __init__(self):
        self.answered = threading.Event()
        self.sso = None

    def deliver(self, code):
        if code == ACTION_SIGNIN_RESULT:
            self.answered.set()
        elif code in SSO_CODES:
            sso = self.sso
            if sso is not None:
                sso(code)
        return 0

    def sign_in(self, start):
        self.answered.clear()
        hr = start()
        if hr == 0:
            self.answered.wait()
        return hr


# ------------------------------------------------------------------ ctypes
_HRESULT = ctypes.c_int32
_QI = ctypes.CFUNCTYPE(_HRESULT, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p))
_REF = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
_CALLBACK = ctypes.CFUNCTYPE(_HRESULT, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_ssize_t)


class _CallbackVtbl(ctypes.Structure):
    _fields_ = [("QueryInterface", _QI), ("AddRef", _REF), ("Release", _REF), ("NimboCallback", _CALLBACK)]


class _CallbackObject(ctypes.Structure):
    _fields_ = [("vtbl", ctypes.POINTER(_CallbackVtbl))]


def _qi(this, riid, ppv):
    if ppv:
        ppv[0] = None
    return E_NOINTERFACE


class CtypesPeer:
    """A kernel of the library driven straight through ctypes."""

    _INITIALIZE = ctypes.CFUNCTYPE(_HRESULT, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
    _VOID = ctypes.CFUNCTYPE(_HRESULT, ctypes.c_void_p)
    _RELEASE = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
    _READ = ctypes.CFUNCTYPE(_HRESULT, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int))
    _START = ctypes.CFUNCTYPE(_HRESULT, ctypes.c_void_p, ctypes.c_char_p)

    def __init__(self, library_path, sid):
        lib = ctypes.CDLL(library_path)
        create = lib.CreateNimbo2
        create.restype = ctypes.c_int32
        create.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        self._dispatch = _Dispatch()
        deliver = self._dispatch.deliver
        # Kept for as long as the kernel may call them.
        self._fns = (_QI(_qi), _REF(lambda this: 2), _REF(lambda this: 1),
                     _CALLBACK(lambda this, code, reason, data: deliver(code)))
        self._vtbl = _CallbackVtbl(*self._fns)
        self._callback = _CallbackObject(ctypes.pointer(self._vtbl))
        kernel = ctypes.c_void_p()
        if create(ctypes.byref(kernel)) < 0 or not kernel.value:
            raise RuntimeError("the library made no kernel for ctypes")
        self.kernel = kernel.value
        slots = ctypes.cast(ctypes.c_void_p.from_address(self.kernel).value, ctypes.POINTER(ctypes.c_void_p))
        self._slots = slots
        hr = self._INITIALIZE(slots[SLOT_INITIALIZE])(self.kernel, sid, ctypes.addressof(self._callback))
        if hr != 0:
            raise RuntimeError("Initialize of the ctypes kernel returned 0x%08x" % (hr & 0xFFFFFFFF))
        self._read = self._READ(slots[SLOT_READ_ACCESS_TOKEN])
        start = self._START(slots[SLOT_START_SIGN_IN])
        k = self.kernel
        self._start = lambda: start(k, None)

    def get_access_token(self):
        buffer = ctypes.create_string_buffer(BUFFER_SIZE)
        length = ctypes.c_int(0)
        if self._read(self.kernel, buffer, BUFFER_SIZE, ctypes.byref(length)) != 0:
            return None
        return buffer.value.decode("utf-8")

    def sign_in(self):
        return self._dispatch.sign_in(self._start)

    def set_sso(self, callable_):
        self._dispatch.sso = callable_

    def close(self):
        if self.kernel:
            self._VOID(self._slots[SLOT_UNINITIALIZE])(self.kernel)
            self._RELEASE(self._slots[SLOT_RELEASE])(self.kernel)
            self.kernel = None


# ------------------------------------------------------------------ cffi
_CDEF = """
typedef int32_t HRESULT;
typedef struct {
    HRESULT (*QueryInterface)(void*, void*, void**);
    uint32_t (*AddRef)(void*);
    uint32_t (*Release)(void*);
    HRESULT (*NimboCallback)(void*, int32_t, int32_t, intptr_t);
} NimboCallbackVtbl;
typedef struct { NimboCallbackVtbl* vtbl; } NimboCallback;
typedef struct {
    void* QueryInterface;
    void* AddRef;
    uint32_t (*Release)(void*);
    HRESULT (*Initialize)(void*, const char*, NimboCallback*);
    HRESULT (*Uninitialize)(void*);
    void* Configure;
    void* Reserved6;
    HRESULT (*ReadAccessToken)(void*, char*, int, int*);
    void* Reserved8;
    void* Reserved9;
    void* ReadSignInUrl;
    void* Reserved11;
    void* Reserved12;
    HRESULT (*StartSignIn)(void*, const char*);
} NimboKernelVtbl;
typedef struct { NimboKernelVtbl* vtbl; } NimboKernel;
int32_t CreateNimbo2(NimboKernel** ppKernel);
"""


def cffi_available():
    try:
        import cffi  # noqa: F401
    except ImportError:
        return False
    return True


class CffiPeer:
    """A kernel of the library driven through cffi's ABI mode."""

    def __init__(self, library_path, sid):
        import cffi
        ffi = self.ffi = cffi.FFI()
        ffi.cdef(_CDEF)
        lib = ffi.dlopen(library_path)
        self._dispatch = _Dispatch()
        deliver = self._dispatch.deliver
        # Kept for as long as the kernel may call them.
        self._fns = (
            ffi.callback("HRESULT(void*, void*, void**)", lambda this, riid, ppv: E_NOINTERFACE),
            ffi.callback("uint32_t(void*)", lambda this: 2),
            ffi.callback("uint32_t(void*)", lambda this: 1),
            ffi.callback("HRESULT(void*, int32_t, int32_t, intptr_t)",
                         lambda this, code, reason, data: deliver(code)),
        )
        self._vtbl = ffi.new("NimboCallbackVtbl*", self._fns)
        self._callback = ffi.new("NimboCallback*", [self._vtbl])
        out = ffi.new("NimboKernel**")
        if lib.CreateNimbo2(out) < 0 or out[0] == ffi.NULL:
            raise RuntimeError("the library made no kernel for cffi")
        self.kernel = out[0]
        vtbl = self.kernel.vtbl
        hr = vtbl.Initialize(self.kernel, sid, self._callback)
        if hr != 0:
            raise RuntimeError("Initialize of the cffi kernel returned 0x%08x" % (hr & 0xFFFFFFFF))
        self._read = vtbl.ReadAccessToken
        self._uninitialize = vtbl.Uninitialize
        self._release = vtbl.Release
        start, k = vtbl.StartSignIn, self.kernel
        self._start = lambda: start(k, ffi.NULL)
        self._new = ffi.new
        self._string = ffi.string

    def get_access_token(self):
        buffer = self._new("char[1024]")
        length = self._new("int*")
        if self._read(self.kernel, buffer, BUFFER_SIZE, length) != 0:
            return None
        return self._string(buffer).decode("utf-8")

    def sign_in(self):
        return self._dispatch.sign_in(self._start)

    def set_sso(self, callable_):
        self._dispatch.sso = callable_

    def close(self):
        if self.kernel is not None:
            self._uninitialize(self.kernel)
            self._release(self.kernel)
            self.kernel = None
