"""The stand-in service library NimboLib.dll, driven through its control
functions (standin/nimbolib/NimboStandin.h) with ctypes.

The library is loaded from the same absolute path that the module's Init
loads it from, so that both share one copy of it: what the module's kernel
records, this object reads, and what this object scripts, the module's
kernel does.

    sd = Standin("/path/to/build/standin")
    sd.reset()
    sd.queue_outcome(ACTION_SIGNIN, reason=8)
    ...  # the module signs in: the outcome carries reason 8
    (call,) = sd.calls(OP_START_SIGNIN)
    call.null, call.data  # -> False, b"token"

Every wait is bounded (WAIT seconds unless told otherwise); a wait that
runs out raises StandinTimeout.
"""
import ctypes
import os
import struct
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

WAIT = 10.0  # seconds: the longest any control call here waits

# Kernel return codes of the stand-in's own making.
KERNEL_E_FAIL = -0x79DEFFFF          # 0x86210001
KERNEL_E_NO_ACCTOKEN = -0x79DEFFFE   # 0x86210002
KERNEL_E_NO_INIT = -0x79DEFFFC       # 0x86210004
E_NOTIMPL = -0x7FFFBFFF              # 0x80004001
E_FAIL = -0x7FFFBFFB                 # 0x80004005

# Operations: the kernel's slot positions, and the stand-in's own.
OP_QUERY_INTERFACE = 0
OP_INITIALIZE = 3
OP_UNINITIALIZE = 4
OP_CONFIGURE = 5
OP_READ_ACCESS_TOKEN = 7
OP_READ_SIGNIN_URL = 10
OP_START_SIGNIN = 13
OP_START_SIGNOUT = 14
OP_REQUEST_USERINFO = 15
OP_CREATE = 100
OP_DESTROYED = 101
OP_GET_PROFILE = 200
OP_GET_LINKS = 201
OP_PROFILE_FIELD = 202
OP_GET_ITEM = 203
OP_GET_COUNT = 204
OP_LINK_FIELD = 205

# Configuration items.
ITEM_QUAY_FOLDER = 1
ITEM_SSO_ENABLE = 6
ITEM_EXTEND_DATA = 7
ITEM_SET_MEMBER_TOKEN = 12
ITEM_SET_REFRESH_TOKEN = 13
ITEM_GET_MEMBER_TOKEN = 14
ITEM_GET_REFRESH_TOKEN = 15

# Actions and events.
ACTION_SIGNIN = 1
ACTION_SIGNOUT = 2
ACTION_USERINFO = 4
ACTION_NOTIFY = 6
ACTION_CHECK_TOKEN = 11
ACTION_SSO_SIGNIN = 1001
ACTION_SSO_SIGNOUT = 1002

# Data of an outcome or event.
DATA_AUTO = 0
DATA_VALUE = 1
DATA_TEXT = 2
DATA_USERINFO = 3

# Outcome flags.
BEFORE_RETURN = 1
HOLD = 2
TWICE = 4

# Switches.
FLAG_RECORDING = 1
FLAG_UNTERMINATED_READERS = 2
FLAG_UNTERMINATED_PROFILE = 4
FLAG_UNTERMINATED_TITLES = 8
FLAG_UNTERMINATED_ADDRESSES = 16

# Texts and values of the service.
TEXT_SIGNIN_URL = 1
TEXT_ACCESS_TOKEN = 2
TEXT_MEMBER_TOKEN = 3
TEXT_REFRESH_TOKEN = 4
VALUE_SIGNED_IN = 1
VALUE_SSO_ENABLE = 2
VALUE_QUEUED = 3

# Kernel states.
KERNEL_UNKNOWN = 0
KERNEL_CREATED = 1
KERNEL_INITIALIZED = 2
KERNEL_UNINITIALIZED = 3
KERNEL_DESTROYED = 4
KERNEL_STOPPING = 5

# Counters.
STAT_CALLS = 1
STAT_DELIVERED = 2
STAT_DROPPED = 3
STAT_UNINIT_TIMEOUTS = 4

# What a record's data holds.
RECORD_NONE = 0
RECORD_NARROW = 1
RECORD_WIDE = 2
RECORD_VALUE = 3

# The stand-in's own profile, as a reset leaves it.
DEFAULT_PROFILE = {
    "UserID": "u-5150-7734",
    "UserName": "Ada Lindqvist",
    "Email": "ada.lindqvist@example.com",
    "SubsMgmtLink": "https://accounts.nimbo.example/subscriptions",
    "ReferralProgramURL": "https://accounts.nimbo.example/referral?u=5150",
}
DEFAULT_SIGNIN_URL = "https://accounts.nimbo.example/signin?client=desktop"

_i32 = ctypes.c_int32
_i64 = ctypes.c_int64


class StandinTimeout(AssertionError):
    """A bounded wait of the stand-in ran out."""


class _Call(ctypes.Structure):
    _fields_ = [(name, _i32) for name in (
        "seq", "op", "kernelId", "item", "result", "pointerNull", "sizeNull", "sizeIn", "lengthIn",
        "dataKind", "dataLength", "value")] + [
        ("pointer", _i64), ("onStandinThread", _i32), ("reserved", _i32)]


class _Delivery(ctypes.Structure):
    _fields_ = [("seq", _i32), ("kernelId", _i32), ("code", _i32), ("reason", _i32), ("data", _i64),
                ("delivered", _i32), ("result", _i32)]


class Call:
    """One recorded call, with the bytes or UTF-16 units that it handed over."""

    def __init__(self, raw, data):
        self.seq = raw.seq
        self.op = raw.op
        self.kernel_id = raw.kernelId
        self.item = raw.item
        self.result = raw.result
        self.null = bool(raw.pointerNull)          # data, text, buffer or out pointer null
        self.size_null = bool(raw.sizeNull)        # size or length pointer null
        self.size_in = raw.sizeIn                  # *pSize on entry, capacity, or cbSize
        self.length_in = raw.lengthIn              # readers: *pLength on entry
        self.kind = raw.dataKind
        self.value = raw.value if raw.dataKind == RECORD_VALUE else None
        self.pointer = raw.pointer
        self.on_standin_thread = bool(raw.onStandinThread)
        self.raw = data

    @property
    def data(self):
        """Narrow text: its bytes (None when the pointer was null)."""
        return self.raw if self.kind == RECORD_NARROW else None

    @property
    def units(self):
        """Wide text: its UTF-16 units without the terminator."""
        if self.kind != RECORD_WIDE:
            return None
        return list(struct.unpack("=%dH" % (len(self.raw) // 2), self.raw))

    @property
    def wide(self):
        """Wide text as a str (lone surrogates kept)."""
        units = self.units
        return None if units is None else struct.pack("<%dH" % len(units), *units).decode("utf-16-le", "surrogatepass")

    def __repr__(self):
        return "Call(op=%d, item=%d, result=%#x, null=%s, size_in=%d, data=%r)" % (
            self.op, self.item, self.result & 0xFFFFFFFF, self.null, self.size_in, self.raw)


class Delivery:
    def __init__(self, raw):
        self.kernel_id = raw.kernelId
        self.code = raw.code
        self.reason = raw.reason
        self.data = raw.data
        self.delivered = bool(raw.delivered)
        self.result = raw.result

    def __repr__(self):
        return "Delivery(kernel=%d, code=%d, reason=%d, delivered=%s, result=%#x)" % (
            self.kernel_id, self.code, self.reason, self.delivered, self.result & 0xFFFFFFFF)


def default_dir():
    return Path(os.environ.get("NIMBO_STANDIN_DIR", ROOT / "build" / "standin"))


def _signed(code):
    code &= 0xFFFFFFFF
    return code - (1 << 32) if code & 0x80000000 else code


def _bytes(text):
    if text is None or isinstance(text, bytes):
        return text
    return text.encode("utf-8")


def _ms(seconds):
    return int(seconds * 1000)


_PROTOTYPES = {
    "NimboStandin_Reset": (None, []),
    "NimboStandin_SetFlag": (_i32, [_i32, _i32]),
    "NimboStandin_SetReturnCode": (_i32, [_i32, _i32]),
    "NimboStandin_ClearReturnCode": (_i32, [_i32]),
    "NimboStandin_SetConfigureReturnCode": (None, [_i32, _i32]),
    "NimboStandin_ClearConfigureReturnCode": (None, [_i32]),
    "NimboStandin_QueueOutcome": (_i32, [_i32, _i32, _i32, _i32, _i32, ctypes.c_char_p, _i64]),
    "NimboStandin_SetDefaultOutcome": (_i32, [_i32, _i32, _i32]),
    "NimboStandin_HeldCount": (_i32, [_i32]),
    "NimboStandin_WaitHeld": (_i32, [_i32, _i32, _i32]),
    "NimboStandin_ReleaseHeld": (_i32, [_i32, _i32]),
    "NimboStandin_FireEvent": (_i32, [_i32, _i32, _i32, _i32, ctypes.c_char_p, _i64, _i32]),
    "NimboStandin_BurstStart": (_i32, [_i32, ctypes.POINTER(_i32), ctypes.POINTER(_i32), _i32, _i64, _i32]),
    "NimboStandin_BurstStop": (None, [_i32]),
    "NimboStandin_BurstWait": (_i32, [_i32, _i32, ctypes.POINTER(_i64), ctypes.POINTER(_i64)]),
    "NimboStandin_WaitIdle": (_i32, [_i32]),
    "NimboStandin_SetText": (_i32, [_i32, ctypes.c_char_p, _i32]),
    "NimboStandin_GetText": (_i32, [_i32, ctypes.c_char_p, _i32]),
    "NimboStandin_GetValue": (_i32, [_i32]),
    "NimboStandin_SetProfileField": (_i32, [_i32, ctypes.c_char_p, _i32]),
    "NimboStandin_ClearLinks": (None, []),
    "NimboStandin_AddLink": (_i32, [ctypes.c_char_p, _i32, ctypes.c_char_p, _i32]),
    "NimboStandin_LiveObjects": (_i32, []),
    "NimboStandin_LastKernelId": (_i32, []),
    "NimboStandin_LiveKernels": (_i32, []),
    "NimboStandin_KernelState": (_i32, [_i32]),
    "NimboStandin_KernelRefs": (_i32, [_i32]),
    "NimboStandin_KernelDeliveries": (_i64, [_i32]),
    "NimboStandin_FindKernel": (_i32, [ctypes.c_char_p]),
    "NimboStandin_OnStandinThread": (_i32, []),
    "NimboStandin_CallCount": (_i32, []),
    "NimboStandin_GetCall": (_i32, [_i32, ctypes.POINTER(_Call)]),
    "NimboStandin_GetCallData": (_i32, [_i32, ctypes.c_void_p, _i32]),
    "NimboStandin_WaitForCalls": (_i32, [_i32, _i32, _i32]),
    "NimboStandin_DeliveryCount": (_i32, []),
    "NimboStandin_GetDelivery": (_i32, [_i32, ctypes.POINTER(_Delivery)]),
    "NimboStandin_Stat": (_i64, [_i32]),
    "NimboStandin_SetUninitPatience": (None, [_i32]),
}


class Standin:
    """The controls of one stand-in library file (the library itself or a
    variant folder such as no_export/)."""

    def __init__(self, folder=None):
        self.folder = str(Path(folder or default_dir()).resolve())
        self.path = os.path.join(self.folder, "NimboLib.dll")
        # CDLL releases the interpreter lock around each call, so that a
        # waiting control call lets the stand-in's thread reach Python.
        self.lib = ctypes.CDLL(self.path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(self.lib, name)
            function.restype = restype
            function.argtypes = argtypes

    # ------------------------------------------------------------ reset and switches
    def reset(self):
        self.lib.NimboStandin_Reset()

    def set_flag(self, flag, on=True):
        before = self.lib.NimboStandin_SetFlag(flag, 1 if on else 0)
        assert before >= 0, "unknown flag %r" % (flag,)
        return bool(before)

    # ------------------------------------------------------------ return codes
    def set_return_code(self, op, code):
        assert self.lib.NimboStandin_SetReturnCode(op, _signed(code)) == 0, "unknown op %r" % (op,)

    def clear_return_code(self, op):
        assert self.lib.NimboStandin_ClearReturnCode(op) == 0, "unknown op %r" % (op,)

    def set_configure_return_code(self, item, code):
        self.lib.NimboStandin_SetConfigureReturnCode(item, _signed(code))

    def clear_configure_return_code(self, item):
        self.lib.NimboStandin_ClearConfigureReturnCode(item)

    # ------------------------------------------------------------ outcomes
    def queue_outcome(self, action, reason=0, delay_ms=0, flags=0, data_kind=DATA_AUTO, text=None, value=0):
        """The outcome of the next accepted request of `action`."""
        n = self.lib.NimboStandin_QueueOutcome(action, _signed(reason), delay_ms, flags, data_kind, _bytes(text), value)
        assert n > 0, "bad action %r" % (action,)
        return n

    def set_default_outcome(self, action, reason=0, delay_ms=0):
        assert self.lib.NimboStandin_SetDefaultOutcome(action, _signed(reason), delay_ms) == 0

    def held_count(self, action):
        return self.lib.NimboStandin_HeldCount(action)

    def release_held(self, action, wait=WAIT):
        """Releases the held outcomes of `action`; with `wait` (seconds, or
        None for no wait) returns once they have been delivered."""
        n = self.lib.NimboStandin_ReleaseHeld(action, -1 if wait is None else _ms(wait))
        if n == -1:
            raise StandinTimeout("held outcomes of action %d not delivered within %ss" % (action, wait))
        assert n >= 0, "release_held(%r) gave %d" % (action, n)
        return n

    def wait_held(self, action, count=1, timeout=WAIT):
        """Waits until `count` outcomes of `action` are held: their requests
        have been made and accepted."""
        held = self.lib.NimboStandin_WaitHeld(action, count, _ms(timeout))
        if held < count:
            raise StandinTimeout("%d outcomes of action %d held, wanted %d" % (held, action, count))
        return held

    # ------------------------------------------------------------ events
    def fire(self, code, reason=0, kernel_id=0, data_kind=DATA_VALUE, text=None, value=0, wait=WAIT):
        """One callback from the worker thread to a kernel (0: every
        initialised kernel). With `wait` (seconds) returns the number of
        callbacks made once they have returned; with wait=None at once."""
        if text is not None:
            data_kind = DATA_TEXT
        n = self.lib.NimboStandin_FireEvent(kernel_id, code, _signed(reason), data_kind, _bytes(text), value,
                                            -1 if wait is None else _ms(wait))
        if n == -1:
            raise StandinTimeout("event %d not delivered within %ss" % (code, wait))
        assert n >= 0, "fire(%r) gave %d" % (code, n)
        return n

    def burst_start(self, events, count, threads=1, kernel_id=0):
        """Starts `threads` threads each firing `count` events (count < 0:
        until stopped); `events` is a list of (code, reason) used in turn."""
        kinds = len(events)
        codes = (_i32 * kinds)(*[code for code, _ in events])
        reasons = (_i32 * kinds)(*[_signed(reason) for _, reason in events])
        burst = self.lib.NimboStandin_BurstStart(kernel_id, codes, reasons, kinds, count, threads)
        assert burst > 0, "burst_start gave %d" % (burst,)
        return burst

    def burst_stop(self, burst):
        self.lib.NimboStandin_BurstStop(burst)

    def burst_wait(self, burst, timeout=WAIT):
        """(attempted, delivered) once the burst's threads have ended."""
        attempted, delivered = _i64(), _i64()
        ended = self.lib.NimboStandin_BurstWait(burst, _ms(timeout), ctypes.byref(attempted), ctypes.byref(delivered))
        if ended == 0:
            raise StandinTimeout("burst %d still running after %ss" % (burst, timeout))
        assert ended == 1, "unknown burst %r" % (burst,)
        return attempted.value, delivered.value

    def wait_idle(self, timeout=WAIT):
        """Returns once nothing is queued or being delivered."""
        if self.lib.NimboStandin_WaitIdle(_ms(timeout)) != 1:
            raise StandinTimeout("the stand-in's worker still busy after %ss" % (timeout,))

    # ------------------------------------------------------------ the service's data
    def set_text(self, which, text):
        data = _bytes(text) or b""
        assert self.lib.NimboStandin_SetText(which, data, len(data)) == 0

    def get_text(self, which):
        n = self.lib.NimboStandin_GetText(which, None, 0)
        assert n >= 0
        buffer = ctypes.create_string_buffer(n + 1)
        self.lib.NimboStandin_GetText(which, buffer, n + 1)
        return buffer.raw[:n]

    def value(self, which):
        return self.lib.NimboStandin_GetValue(which)

    @property
    def signed_in(self):
        return bool(self.value(VALUE_SIGNED_IN))

    def set_profile_field(self, field, text):
        """Field 1 user id, 2 name, 3 e-mail; None removes the field."""
        data = _bytes(text)
        self.lib.NimboStandin_SetProfileField(field, data, -1 if data is None else len(data))

    def clear_links(self):
        self.lib.NimboStandin_ClearLinks()

    def add_link(self, title, address):
        title, address = _bytes(title), _bytes(address)
        return self.lib.NimboStandin_AddLink(title, len(title), address, len(address))

    def set_profile(self, user_id, user_name, email, links=()):
        """The whole profile: three fields and the links, (title, address) each."""
        for field, text in ((1, user_id), (2, user_name), (3, email)):
            self.set_profile_field(field, text)
        self.clear_links()
        for title, address in links:
            self.add_link(title, address)

    def live_objects(self):
        return self.lib.NimboStandin_LiveObjects()

    # ------------------------------------------------------------ kernels
    def last_kernel_id(self):
        return self.lib.NimboStandin_LastKernelId()

    def live_kernels(self):
        return self.lib.NimboStandin_LiveKernels()

    def kernel_state(self, kernel_id):
        return self.lib.NimboStandin_KernelState(kernel_id)

    def kernel_refs(self, kernel_id):
        return self.lib.NimboStandin_KernelRefs(kernel_id)

    def kernel_deliveries(self, kernel_id):
        return self.lib.NimboStandin_KernelDeliveries(kernel_id)

    def find_kernel(self, sid):
        return self.lib.NimboStandin_FindKernel(_bytes(sid))

    def on_standin_thread(self):
        return bool(self.lib.NimboStandin_OnStandinThread())

    # ------------------------------------------------------------ records
    def calls(self, op=None, item=None):
        """The recorded calls, of one op (and one item: Configure's item
        id, GetField's field) when given."""
        out = []
        for index in range(self.lib.NimboStandin_CallCount()):
            raw = _Call()
            if self.lib.NimboStandin_GetCall(index, ctypes.byref(raw)) != 0:
                break
            if op is not None and raw.op != op:
                continue
            if item is not None and raw.item != item:
                continue
            size = self.lib.NimboStandin_GetCallData(index, None, 0)
            buffer = ctypes.create_string_buffer(max(size, 1))
            self.lib.NimboStandin_GetCallData(index, buffer, size)
            out.append(Call(raw, buffer.raw[:size]))
        return out

    def ops(self):
        """The ops of every recorded call, in order."""
        return [call.op for call in self.calls()]

    def wait_for_calls(self, op, count=1, timeout=WAIT):
        arrived = self.lib.NimboStandin_WaitForCalls(op, count, _ms(timeout))
        if arrived < count:
            raise StandinTimeout("%d calls of op %d arrived, wanted %d" % (arrived, op, count))
        return arrived

    def deliveries(self):
        out = []
        for index in range(self.lib.NimboStandin_DeliveryCount()):
            raw = _Delivery()
            if self.lib.NimboStandin_GetDelivery(index, ctypes.byref(raw)) != 0:
                break
            out.append(Delivery(raw))
        return out

    def stat(self, which):
        return self.lib.NimboStandin_Stat(which)

    def set_uninit_patience(self, seconds):
        """How long Uninitialize waits for the kernel's running callbacks
        before it gives up and returns (60 s after a reset)."""
        self.lib.NimboStandin_SetUninitPatience(_ms(seconds))
