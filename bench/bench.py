#!/usr/bin/env python3
"""The benchmark suite: how close each path of _PyNimboWrapper comes to the
bare mechanism it is made of, measured side by side in one process.

Every figure is a ratio of times taken in the same run, interleaved: each
repetition measures the module's path, its limit and the alternative one
after another (their order turning from one repetition to the next), and a
figure is the median over the repetitions of that repetition's ratio. A
warm-up repetition comes first and is not counted. The machines are shared
and noisy, so absolute times are reported beside the ratios but hold little.

    bench.py --module-dir DIR --standin-dir DIR [--native-bench PROGRAM]
             [--limits-dir DIR] [--out results.json] [--smoke]
             [--placement one|free] [--cpu N] [--nice N]

--smoke runs everything with tiny counts, to show that the suite still
works; its figures mean nothing.

The round trips and the readers, and both sides of every ratio made of
them, are timed on the same processors (--placement): by default every
thread of this process, the stand-in's delivery thread included, is held to
one processor (--cpu, default the last one allowed) at a raised priority
(--nice, default -20, where the user may raise it) while they run, and the
native program runs there too. On one processor a round trip is
the work done and two thread switches, the same for the module and for its
floors; across processors it is mostly how long this machine takes to wake
a sleeping one, which hides the module's own work and varies from run to
run. --placement free leaves every thread where the scheduler puts it. The
events, the threads and the memory figures are always taken unpinned.

The module's own ratios, each of the module's time over the same work done
by the stand-in with nothing of the module in between (a bare native
callback, bench/bare_callback.h), both sides measured in this process, on
the same processors, in the same repetitions, each side's time the mean of
its run of calls and the ratio the median over the repetitions:
  roundtrip_vs_bare    roundtrip_module_ns over native_standin_roundtrip_ns:
                       SignIn() against the stand-in answering at once, over
                       a loop in C of the stand-in's StartSignIn answered to
                       the bare callback (interpreter lock released for it)
  reader_vs_floor_read reader_module_ns over reader_floor_ns plus
                       native_standin_read_ns (their sum is
                       reader_floor_read_ns): GetAccessToken() over what any
                       reader must do (a Python call into C that zero-fills a
                       1024-byte buffer, releases the interpreter lock, fills
                       and decodes the buffer) plus the stand-in's own
                       ReadAccessToken, timed in a loop in C

The other figures (ratios under these names in the JSON, beside the times):
  roundtrip_ratio      SignIn() against the stand-in answering at once, over
                       a C++ request/answer ping-pong plus a no-op call into C
  roundtrip_vs_python  SignIn() over the same request/answer in pure Python
                       (a worker thread and threading.Event)
  reader_ratio         GetAccessToken() (64-byte token) over the C peer's
                       reader (peers.reader.c_ns), the same contract
                       (reader_limit_ns, a METH_O function decoding a
                       1024-byte buffer's text, is still timed)
  reader_vs_ctypes     GetAccessToken() over the same kernel read by ctypes
  event_ratio          per event: stand-in events reaching a Python callable
                       over a native thread's PyGILState_Ensure, call, Release
  event_vs_kept        the same events over a native thread that keeps one
                       thread state: PyEval_RestoreThread, call, SaveThread
                       (event_kept_limit_ns)
  event_allocs_per_event   heap allocations per event of a burst (malloc
                       and the rest, counted by a preloaded counter in a child
                       process, bench/event_costs.py), beside
                       event_syscalls_per_event, the system calls per event
                       counted by strace; on Linux, the second where strace is
  log_off_ns           DumpMsgW, switch off, format and three arguments (ns)
  log_off_allocs       allocations made by those calls (all repetitions)
  threads4_speedup     4 threads doing SignIn() against 1 ms answers, over 1
  rss_growth_mib       resident memory after 1,000,000 mixed calls over that
                       after the first 10,000

Each path as users call it, beside the peers a user could pick (nested
figures, each peer on a kernel of its own; README.md, "The bench"):
  peers.<path>.<name>_ns   path reader, roundtrip or event; name module_proxy
                       (w.GetAccessToken(), w.SignIn(), an event into the
                       callable given to w.SetSSOEnable(1, cb)), module_flat
                       (the flat function on the same proxy object; the
                       event's is event_module_ns), c (bench/peer.cpp),
                       ctypes, cffi (bench/peers.py; None without cffi)
  peer_ratios.<path>.<peer>  module_proxy over flat, c, ctypes and cffi
  throughput.event.<n>     events per second from n = 1, 4, 16 stand-in
                       threads (per_s) and the speedup over one thread
  throughput.roundtrip.<n> w.SignIn() per second from n = 1, 2, 4, 8 Python
                       threads (stand-in answering at once), and the speedup

Beside them, to tell the module's own cost from what its contract and the
stand-in library add: roundtrip_vs_floor and reader_vs_floor (the same paths
over floors that also release the interpreter lock as the module must, the
reader's floor also zero-filling its 1024-byte buffer), and, from the
native program run on the same processors, the ping-pong, the stand-in's
round trip with a bare callback (native_program_standin_roundtrip_ns) and
through the module's listener, the stand-in's ReadAccessToken alone
(native_program_standin_read_ns), and the log's floor. The two stand-in
figures of the native program are the in-process ones taken by a separate
program; they should agree.

bench/profile.sh counts, per call, what the module's round trip and reader
do beyond the bare path: thread switches, futex calls, instructions, mutex
locks, allocations, and where the threads block.
"""
import argparse
import ctypes
import json
import math
import os
import shutil
import statistics
import functools
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peers  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# (full run, smoke run)
COUNTS = {
    "repetitions": (11, 2),
    "roundtrip_calls": (2000, 30),
    "python_roundtrip_calls": (1000, 30),
    "noop_calls": (100000, 500),
    "reader_calls": (100000, 500),
    "events": (30000, 300),
    "threads_calls": (60, 4),
    "rss_calls": (1000000, 2000),
    "rss_first": (10000, 200),
    "native_repetitions": (9, 1),
    "throughput_events": (32000, 320),
    "throughput_calls": (1000, 10),
}
# The threads of the throughput figures: the stand-in's burst threads, and
# Python threads doing SignIn().
EVENT_THREADS = (1, 4, 16)
ROUNDTRIP_THREADS = (1, 2, 4, 8)
PEER_PATHS = ("reader", "roundtrip", "event")
PEER_FIELDS = ("module_proxy", "module_flat", "c", "ctypes", "cffi")

TOKEN = b"T" * 32 + b"0123456789abcdef0123456789abcdef"  # 64 bytes
assert len(TOKEN) == 64

# ------------------------------------------------------------------ stand-in controls
STANDIN_FLAG_RECORDING = 1
STANDIN_TEXT_ACCESS_TOKEN = 2
ACTION_SIGNIN = 1
ACTION_SIGNOUT = 2
ACTION_USERINFO = 4
SSO_SIGNIN = 1001
OP_READ_ACCESS_TOKEN = 7


def load_standin(standin_dir):
    lib = ctypes.CDLL(str(Path(standin_dir) / "NimboLib.dll"))
    i32, i64, p = ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p
    sig = {
        "NimboStandin_Reset": (None, []),
        "NimboStandin_SetFlag": (i32, [i32, i32]),
        "NimboStandin_SetDefaultOutcome": (i32, [i32, i32, i32]),
        "NimboStandin_SetText": (i32, [i32, ctypes.c_char_p, i32]),
        "NimboStandin_FindKernel": (i32, [ctypes.c_char_p]),
        "NimboStandin_BurstStart": (i32, [i32, ctypes.POINTER(i32), ctypes.POINTER(i32), i32, i64, i32]),
        "NimboStandin_BurstWait": (i32, [i32, i32, ctypes.POINTER(i64), ctypes.POINTER(i64)]),
        "NimboStandin_Stat": (i64, [i32]),
        "CreateNimbo2": (i32, [ctypes.POINTER(p)]),
    }
    for name, (res, args) in sig.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


# ------------------------------------------------------------------ helpers
def build_alloc_preload(limits_dir):
    """Compiles the preloadable allocation counter (alloc_preload.cpp with
    alloc_counter.cpp), unless an up-to-date one is there."""
    target = Path(limits_dir) / "libnimbo_alloc_count.so"
    sources = [HERE / "alloc_preload.cpp", HERE / "alloc_counter.cpp", HERE / "alloc_counter.h"]
    if target.exists() and all(target.stat().st_mtime >= s.stat().st_mtime for s in sources):
        return target
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        raise RuntimeError("no C++ compiler found for the allocation counter")
    tmp = target.with_name(target.name + ".tmp")
    subprocess.run([cxx, "-O2", "-std=c++17", "-shared", "-fPIC", "-DNIMBO_BENCH_COUNT_MALLOC=1", "-I", str(ROOT),
                    str(HERE / "alloc_preload.cpp"), str(HERE / "alloc_counter.cpp"), "-o", str(tmp)], check=True)
    os.replace(tmp, target)
    return target


def build_extension(limits_dir, name, source, headers):
    """Compiles bench/<source> into the extension <name> for this
    interpreter in limits_dir, unless an up-to-date one is there."""
    limits_dir = Path(limits_dir)
    limits_dir.mkdir(parents=True, exist_ok=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX") or ".so"
    target = limits_dir / (name + suffix)
    sources = [HERE / source] + [HERE / h for h in headers] + [
        ROOT / "client" / "NimboInterfaces.h", ROOT / "platform" / "types.h"]
    if target.exists() and all(target.stat().st_mtime >= s.stat().st_mtime for s in sources):
        return limits_dir
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        raise RuntimeError("no C++ compiler found for the extension %s" % name)
    include = sysconfig.get_paths()["include"]
    tmp = target.with_name(target.name + ".tmp")
    cmd = [cxx, "-O2", "-std=c++17", "-shared", "-fPIC", "-pthread",
           "-Wall", "-Wextra", "-Wpedantic", "-Werror",
           "-I", include, "-I", str(HERE), "-I", str(ROOT), str(HERE / source), "-o", str(tmp), "-ldl"]
    subprocess.run(cmd, check=True)
    os.replace(tmp, target)
    return limits_dir


def build_limits(limits_dir):
    """The limits extension (limits.cpp) and the C peer (peer.cpp)."""
    build_extension(limits_dir, "_nimbo_limits", "limits.cpp", ["pingpong.h", "bare_callback.h"])
    return build_extension(limits_dir, "_nimbo_peer", "peer.cpp", ["bare_callback.h"])


class Placement:
    """Holds every thread of this process to a set of processors while it is
    entered (None: leaves them alone), at a raised priority where that is
    allowed (nice None: as they are), and gives each thread back what it
    had; a thread started meanwhile gets what the main thread had. Threads
    that exist already, such as the stand-in's delivery thread, are moved
    too: os.sched_setaffinity and os.setpriority act on one thread only.

    The priority keeps the other programs of a shared machine from taking
    turns on the chosen processor in the middle of a measurement; the
    scheduler's own policy stays the same, so a thread that wakes another
    is still preempted by it as it would be at the normal priority."""

    def __init__(self, cpus, nice=None):
        self.cpus = set(cpus) if cpus is not None else None
        self.nice = nice if cpus is not None else None
        self.saved = {}
        self.raised = False  # whether the priority could be raised, the last time

    @staticmethod
    def threads():
        return [int(t) for t in os.listdir("/proc/self/task")]

    def __enter__(self):
        if self.cpus is None:
            return self
        self.saved = {}
        self.raised = self.nice is not None
        for tid in self.threads():
            try:
                self.saved[tid] = (os.sched_getaffinity(tid), os.getpriority(os.PRIO_PROCESS, tid))
                os.sched_setaffinity(tid, self.cpus)
                if self.nice is not None:
                    try:
                        os.setpriority(os.PRIO_PROCESS, tid, self.nice)
                    except PermissionError:
                        self.raised = False
            except ProcessLookupError:  # ended meanwhile
                pass
        return self

    def __exit__(self, *exc):
        if self.cpus is None:
            return False
        main = self.saved.get(threading.get_native_id())
        for tid in self.threads():
            cpus, nice = self.saved.get(tid, main) or (os.sched_getaffinity(0), 0)
            try:
                os.sched_setaffinity(tid, cpus)
                if self.nice is not None:
                    try:
                        os.setpriority(os.PRIO_PROCESS, tid, nice)
                    except PermissionError:
                        pass
            except ProcessLookupError:
                pass
        return False


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def median(values):
    return statistics.median(values)


def per_call_ns(fn, n):
    """fn(n) runs n calls; nanoseconds per call."""
    start = time.perf_counter_ns()
    fn(n)
    return (time.perf_counter_ns() - start) / n


def call_loop(f, *args):
    """A timing loop for a fast call, unrolled ten times so that the loop's
    own cost is a small part of the figure (n is rounded up to tens)."""
    def run(n):
        for _ in range((n + 9) // 10):
            f(*args); f(*args); f(*args); f(*args); f(*args)
            f(*args); f(*args); f(*args); f(*args); f(*args)
    return run


def written_loop(call, unroll=1, **names):
    """A timing loop for `call` written out as a user writes it (such as
    "w.GetAccessToken()" or "f(w)"), the names it uses bound as locals,
    repeated `unroll` times a turn (n is rounded up to that many)."""
    params = "".join(", %s=%s" % (k, k) for k in sorted(names))
    src = "def run(n%s):\n    for _ in range((n + %d) // %d):\n%s" % (
        params, unroll - 1, unroll, ("        %s\n" % call) * unroll)
    space = dict(names)
    exec(src, space)
    return space["run"]


def plain_loop(f, *args):
    def run(n):
        for _ in range(n):
            f(*args)
    return run


class PythonHandoff:
    """The request/answer done in pure Python: a worker thread that waits
    for a request on one threading.Event and answers on another."""

    def __init__(self):
        self.request = threading.Event()
        self.answer = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        request, answer = self.request, self.answer
        while True:
            request.wait()
            request.clear()
            if self.stop:
                return
            answer.set()

    def roundtrip(self):
        self.request.set()
        self.answer.wait()
        self.answer.clear()

    def close(self):
        self.stop = True
        self.request.set()
        self.thread.join()


class CountingCallable:
    """The registered callable of the event figures: counts calls and sets
    `done` at the n-th."""

    def __init__(self):
        self.done = threading.Event()
        self.calls = 0
        self.target = 0
        self.codes = set()

    def arm(self, n):
        self.calls = 0
        self.target = n
        self.done.clear()

    def __call__(self, code):
        self.calls += 1
        if self.calls == self.target:
            self.codes.add(code)
            self.done.set()


# ------------------------------------------------------------------ the suite
class Suite:
    def __init__(self, args):
        self.smoke = args.smoke
        self.n = {k: v[1] if args.smoke else v[0] for k, v in COUNTS.items()}
        self.args = args
        self.samples = {}  # name -> list of per-repetition values
        self.results = {}

        # The stand-ins' files: an empty registry keeps the log off.
        self.tmp = Path(tempfile.mkdtemp(prefix="nimbo-bench-"))
        for name, sub in (("NIMBO_REGISTRY_ROOT", "registry"), ("NIMBO_WINDOW_DIR", "windows")):
            (self.tmp / sub).mkdir()
            os.environ[name] = str(self.tmp / sub)
        os.environ["NIMBO_DEBUG_OUTPUT"] = str(self.tmp / "debug-output.log")

        sys.path.insert(0, str(build_limits(args.limits_dir)))
        sys.path.insert(0, str(args.module_dir))
        import _nimbo_limits
        import _PyNimboWrapper
        import PyNimboWrapper
        import _nimbo_peer
        self.lim = _nimbo_limits
        self.m = _PyNimboWrapper
        self.proxy = PyNimboWrapper
        self.c_peer_type = _nimbo_peer.Kernel
        self.peers = {}  # "c", "ctypes", "cffi" -> a peer, each with a kernel of its own
        self.proxies = []
        self.standin_dir = str(Path(args.standin_dir).resolve())
        self.lib = load_standin(self.standin_dir)
        self.lib.NimboStandin_Reset()
        # The stand-in's call records are a test facility; off, they cost
        # neither time nor memory.
        self.lib.NimboStandin_SetFlag(STANDIN_FLAG_RECORDING, 0)
        self.wrappers = []
        self.bare_attached = False
        allowed = sorted(os.sched_getaffinity(0))
        if args.placement == "one":
            cpu = allowed[-1] if args.cpu is None else args.cpu
            if cpu not in allowed:
                raise RuntimeError("processor %d is not one of this process's %s" % (cpu, allowed))
            self.cpus = {cpu}
        else:
            self.cpus = None
        self.placement = Placement(self.cpus, args.nice)

    # -------------------------------------------------------------- objects
    def new_wrapper(self, sid):
        m = self.m
        this = m.new_PyNimboWrapper()
        res = m.PyNimboWrapper_Init(this, self.standin_dir, sid)
        if res != 0:
            raise RuntimeError("Init against the stand-in returned %d" % res)
        kernel_id = self.lib.NimboStandin_FindKernel(sid.encode())
        self.wrappers.append(this)
        return this, kernel_id

    def new_proxy(self, sid):
        """A proxy object of the module, made and initialised as users do."""
        w = self.proxy.PyNimboWrapper()
        res = w.Init(self.standin_dir, sid)
        if res != 0:
            raise RuntimeError("Init of a proxy against the stand-in returned %d" % res)
        self.proxies.append(w)
        return w

    def close(self):
        for peer in self.peers.values():
            peer.close()
        self.peers = {}
        for w in self.proxies:
            w.UnInit()
        self.proxies = []
        if self.bare_attached:
            self.lim.bare_detach()
            self.bare_attached = False
        for this in self.wrappers:
            self.m.PyNimboWrapper_UnInit(this)
            self.m.delete_PyNimboWrapper(this)
        self.wrappers = []
        shutil.rmtree(self.tmp, ignore_errors=True)

    def add(self, name, value):
        self.samples.setdefault(name, []).append(value)

    # -------------------------------------------------------------- measurements
    def setup(self):
        m, lim, lib = self.m, self.lim, self.lib
        self.this, self.kernel_id = self.new_wrapper("bench-main")
        lib.NimboStandin_SetDefaultOutcome(ACTION_SIGNIN, 0, 0)
        if m.PyNimboWrapper_SignIn(self.this) != 0:
            raise RuntimeError("SignIn against the stand-in did not succeed")

        # Reader: the access token is a 64-byte text.
        lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
        lim.set_text(TOKEN)
        if m.PyNimboWrapper_GetAccessToken(self.this) != TOKEN.decode():
            raise RuntimeError("GetAccessToken did not return the token")
        if lim.decode(self.this) != TOKEN.decode() or lim.reader_floor(self.this) != TOKEN.decode():
            raise RuntimeError("the decoding limit did not return the token")
        # The peers, and the proxy object that users hold, each on a kernel
        # of its own; the kernels share the stand-in's token and outcomes.
        library = str(Path(self.standin_dir) / "NimboLib.dll")
        self.w = self.new_proxy("bench-proxy")
        self.peers["c"] = self.c_peer_type(library, b"bench-c")
        self.peers["ctypes"] = self.ck = peers.CtypesPeer(library, b"bench-ctypes")
        if peers.cffi_available():
            self.peers["cffi"] = peers.CffiPeer(library, b"bench-cffi")
        self.kernel_ids = {"module_proxy": lib.NimboStandin_FindKernel(b"bench-proxy"),
                           "module_flat": self.kernel_id}
        for name, sid in (("c", b"bench-c"), ("ctypes", b"bench-ctypes"), ("cffi", b"bench-cffi")):
            if name in self.peers:
                self.kernel_ids[name] = lib.NimboStandin_FindKernel(sid)
        if self.w.SignIn() != 0 or any(p.sign_in() != 0 for p in self.peers.values()):
            raise RuntimeError("a sign-in of the proxy or a peer did not succeed")
        lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
        for name, peer in self.peers.items():
            if peer.get_access_token() != TOKEN.decode():
                raise RuntimeError("the %s peer's read did not return the token" % name)
        if self.w.GetAccessToken() != TOKEN.decode():
            raise RuntimeError("the proxy's GetAccessToken did not return the token")

        # The bare kernel: the stand-in's, answering to a native callback of
        # the limits extension; both bare figures use it.
        kernel = ctypes.c_void_p()
        if lib.CreateNimbo2(ctypes.byref(kernel)) < 0 or not kernel.value:
            raise RuntimeError("the stand-in made no bare kernel")
        lim.bare_attach(kernel.value, b"bench-bare")
        self.bare_attached = True
        lim.bare_roundtrip(1)
        lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
        lim.bare_read(1)

        self.handoff = PythonHandoff()
        self.callable = CountingCallable()
        m.PyNimboWrapper_SetSSOEnable(self.this, 1, self.callable)
        self.w.SetSSOEnable(1, self.callable)
        for peer in self.peers.values():
            peer.set_sso(self.callable)

        # Four objects of their own for the threads figure: calls on one
        # object would share its action's event and slot.
        self.thread_objects = [self.new_wrapper("bench-thread-%d" % i)[0] for i in range(4)]
        # And proxies of their own for the throughput of round trips.
        self.throughput_proxies = [self.new_proxy("bench-throughput-%d" % i)
                                   for i in range(max(ROUNDTRIP_THREADS))]

    def m_roundtrip(self):
        self.add("roundtrip_module_ns",
                 per_call_ns(plain_loop(self.m.PyNimboWrapper_SignIn, self.this), self.n["roundtrip_calls"]))

    def m_pingpong(self):
        n = self.n["roundtrip_calls"]
        self.add("pingpong_ns", self.lim.pingpong(n) / n)

    def m_noop(self):
        self.add("noop_ns", per_call_ns(call_loop(self.lim.noop, self.this), self.n["noop_calls"]))

    def m_roundtrip_floor(self):
        self.add("roundtrip_floor_ns",
                 per_call_ns(plain_loop(self.lim.roundtrip_floor, self.this), self.n["roundtrip_calls"]))

    def m_bare_roundtrip(self):
        n = self.n["roundtrip_calls"]
        self.add("native_standin_roundtrip_ns", self.lim.bare_roundtrip(n) / n)

    def m_python_roundtrip(self):
        self.add("roundtrip_python_ns",
                 per_call_ns(plain_loop(self.handoff.roundtrip), self.n["python_roundtrip_calls"]))

    def m_reader(self):
        # A SignIn in between issues a token of the stand-in's own.
        self.lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
        self.add("reader_module_ns",
                 per_call_ns(call_loop(self.m.PyNimboWrapper_GetAccessToken, self.this), self.n["reader_calls"]))

    def m_decode(self):
        self.add("reader_limit_ns", per_call_ns(call_loop(self.lim.decode, self.this), self.n["reader_calls"]))

    def m_reader_floor(self):
        self.add("reader_floor_ns", per_call_ns(call_loop(self.lim.reader_floor, self.this), self.n["reader_calls"]))

    def m_bare_read(self):
        self.lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
        n = self.n["reader_calls"]
        self.add("native_standin_read_ns", self.lim.bare_read(n) / n)

    def m_ctypes_reader(self):
        self.lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
        ns = per_call_ns(written_loop("k.get_access_token()", 10, k=self.ck), self.n["reader_calls"])
        # The same figure is the ctypes peer's.
        self.add("reader_ctypes_ns", ns)
        self.add("peers.reader.ctypes_ns", ns)

    # The paths as users call them: the module's proxy and flat functions
    # on the proxy object, and the peers (the ctypes reader is above).
    def peer_measures(self):
        """(the round-trip measures, the reader measures, the event measures)."""
        m, w, n = self.m, self.w, self.n
        calls = {
            "reader": [("module_proxy", written_loop("w.GetAccessToken()", 10, w=w)),
                       ("module_flat", written_loop("f(w)", 10, f=m.PyNimboWrapper_GetAccessToken, w=w))],
            "roundtrip": [("module_proxy", written_loop("w.SignIn()", w=w)),
                          ("module_flat", written_loop("f(w)", f=m.PyNimboWrapper_SignIn, w=w))],
        }
        for name, peer in self.peers.items():
            if name != "ctypes":
                calls["reader"].append((name, written_loop("k.get_access_token()", 10, k=peer)))
            calls["roundtrip"].append((name, written_loop("k.sign_in()", k=peer)))

        def timed(path, name, loop, count):
            def measure():
                if path == "reader":
                    self.lib.NimboStandin_SetText(STANDIN_TEXT_ACCESS_TOKEN, TOKEN, len(TOKEN))
                self.add("peers.%s.%s_ns" % (path, name), per_call_ns(loop, count))
            return measure

        def event(name):
            def measure():
                self.add("peers.event.%s_ns" % name, self.burst_ns(self.kernel_ids[name], self.n["events"], 1))
            return measure

        roundtrips = [timed("roundtrip", k, f, n["roundtrip_calls"]) for k, f in calls["roundtrip"]]
        readers = [timed("reader", k, f, n["reader_calls"]) for k, f in calls["reader"]]
        # The flat one is event_module_ns.
        events = [event(k) for k in ["module_proxy"] + list(self.peers)]
        return roundtrips, readers, events

    def m_event_throughput(self):
        """Events per second into the proxy's callable from 1, 4 and 16
        threads of the library."""
        n = self.n["throughput_events"]
        for threads in EVENT_THREADS:
            ns = self.burst_ns(self.kernel_ids["module_proxy"], n // threads * threads, threads)
            self.add("throughput.event.%d" % threads, 1e9 / ns)

    def m_roundtrip_throughput(self):
        """SignIn() per second from 1, 2, 4 and 8 Python threads, each on a
        proxy object of its own, against the stand-in answering at once."""
        calls = self.n["throughput_calls"]
        for threads in ROUNDTRIP_THREADS:
            elapsed = self._sign_in_threads([w.SignIn for w in self.throughput_proxies[:threads]], calls)
            self.add("throughput.roundtrip.%d" % threads, threads * calls * 1e9 / elapsed)

    def m_events(self):
        self.add("event_module_ns", self.burst_ns(self.kernel_id, self.n["events"], 1))

    def burst_ns(self, kernel_id, n, threads):
        """A burst of n events from `threads` threads of the stand-in into
        the callable registered on kernel kernel_id; nanoseconds per event."""
        cb, lib = self.callable, self.lib
        cb.arm(n)
        codes = (ctypes.c_int32 * 1)(SSO_SIGNIN)
        reasons = (ctypes.c_int32 * 1)(0)
        start = time.perf_counter_ns()
        burst = lib.NimboStandin_BurstStart(kernel_id, codes, reasons, 1, n // threads, threads)
        if burst <= 0:
            raise RuntimeError("the stand-in started no burst")
        if not cb.done.wait(600):
            raise RuntimeError("the burst's events did not all arrive (%d of %d)" % (cb.calls, n))
        elapsed = time.perf_counter_ns() - start
        attempted, delivered = ctypes.c_int64(), ctypes.c_int64()
        if lib.NimboStandin_BurstWait(burst, 60000, ctypes.byref(attempted), ctypes.byref(delivered)) != 1:
            raise RuntimeError("the burst did not end")
        if cb.calls != n or delivered.value != n:
            raise RuntimeError("the callable was called %d times for %d events" % (cb.calls, n))
        return elapsed / n

    def _native_thread_calls(self, start_calls, field):
        """The callable called n times from a native thread of the limits
        extension, started by start_calls(callable, n); the time per call."""
        n = self.n["events"]
        cb = self.callable
        cb.arm(n)
        start = time.perf_counter_ns()
        start_calls(cb, n)
        if not cb.done.wait(600):
            raise RuntimeError("the native thread's calls did not all arrive")
        elapsed = time.perf_counter_ns() - start
        self.lim.gil_calls_join()
        self.add(field, elapsed / n)

    def m_gil_calls(self):
        self._native_thread_calls(self.lim.gil_calls_start, "event_limit_ns")

    def m_kept_calls(self):
        self._native_thread_calls(self.lim.kept_calls_start, "event_kept_limit_ns")

    def _sign_in_threads(self, sign_ins, calls):
        """Wall time of len(sign_ins) threads, each calling its sign-in
        `calls` times."""
        barrier = threading.Barrier(len(sign_ins) + 1)
        failures = []

        def work(sign_in):
            barrier.wait()
            for _ in range(calls):
                if sign_in() != 0:
                    failures.append(sign_in)

        threads = [threading.Thread(target=work, args=(f,)) for f in sign_ins]
        for t in threads:
            t.start()
        barrier.wait()
        start = time.perf_counter_ns()
        for t in threads:
            t.join()
        elapsed = time.perf_counter_ns() - start
        if failures:
            raise RuntimeError("%d sign-ins failed" % len(failures))
        return elapsed

    def m_threads(self):
        lib = self.lib
        calls = self.n["threads_calls"]
        lib.NimboStandin_SetDefaultOutcome(ACTION_SIGNIN, 0, 1)
        try:
            sign_ins = [functools.partial(self.m.PyNimboWrapper_SignIn, this) for this in self.thread_objects]
            one = self._sign_in_threads(sign_ins[:1], calls)
            four = self._sign_in_threads(sign_ins, calls)
        finally:
            lib.NimboStandin_SetDefaultOutcome(ACTION_SIGNIN, 0, 0)
        self.add("threads1_ns_per_call", one / calls)
        self.add("threads4_ns_per_call", four / (4 * calls))
        self.add("threads4_speedup", 4.0 * one / four)

    def run_rss(self):
        """Resident memory over a long run of mixed calls on one object."""
        m, this = self.m, self.this
        cb = CountingCallable()
        member, refresh = "member-token-" + "m" * 40, "refresh-token-" + "r" * 40
        readers = [(f, (this,)) for f in (m.PyNimboWrapper_GetAccessToken, m.PyNimboWrapper_GetSignInUrl,
                                           m.PyNimboWrapper_GetMemberToken, m.PyNimboWrapper_GetRefreshToken)]
        # Twenty calls a round: three that wait for an outcome, the rest
        # answered at once, as an application mostly reads.
        ops = (readers + [(m.PyNimboWrapper_SetMemberToken, (this, member)), (m.PyNimboWrapper_SignIn, (this,))]
               + readers + [(m.PyNimboWrapper_SetRefreshToken, (this, refresh)), (m.PyNimboWrapper_GetUserInfo, (this,))]
               + readers + [(m.PyNimboWrapper_SetSSOEnable, (this, 1, cb)),
                            (m.PyNimboWrapper_SetInitExtendData, (this, "extend-data")),
                            (m.PyNimboWrapper_SignOut, (this,))]
               + readers[:1])
        assert len(ops) == 20
        total, first = self.n["rss_calls"], self.n["rss_first"]

        def run(calls):
            k = len(ops)
            for i in range(calls // k):
                for f, a in ops:
                    f(*a)

        start = time.perf_counter_ns()
        run(first)
        rss_first = rss_bytes()
        half = (total - first) // 2
        run(half)
        rss_half = rss_bytes()
        run(total - first - half)
        rss_last = rss_bytes()
        elapsed = time.perf_counter_ns() - start
        m.PyNimboWrapper_SetSSOEnable(this, 1, self.callable)
        self.results["rss_first_mib"] = rss_first / 2**20
        self.results["rss_last_mib"] = rss_last / 2**20
        self.results["rss_growth_mib"] = (rss_last - rss_first) / 2**20
        # A leak keeps growing; the allocators' own steps come early and stop.
        self.results["rss_growth_second_half_mib"] = (rss_last - rss_half) / 2**20
        self.results["rss_mixed_ns_per_call"] = elapsed / total

    # -------------------------------------------------------------- native
    def run_native(self):
        program = self.args.native_bench
        reps = self.n["native_repetitions"]
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
            out = f.name
        env = dict(os.environ, NIMBO_BENCH_STANDIN=str(Path(self.standin_dir) / "NimboLib.dll"))
        try:
            cmd = [str(program), "--benchmark_out=" + out, "--benchmark_out_format=json",
                   "--benchmark_repetitions=%d" % reps,
                   "--benchmark_min_time=%s" % ("0.001" if self.smoke else "0.1")]
            if reps > 1:
                cmd.append("--benchmark_enable_random_interleaving=true")
            # On the processors of the Python round trips and readers, so
            # that the figures compare with theirs.
            cpus, nice = self.cpus, self.placement.nice

            def pin():
                os.sched_setaffinity(0, cpus)
                if nice is not None:
                    try:
                        os.setpriority(os.PRIO_PROCESS, 0, nice)
                    except PermissionError:
                        pass

            proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True, preexec_fn=pin if cpus is not None else None)
            if proc.returncode != 0:
                raise RuntimeError("%s failed:\n%s" % (program, proc.stdout))
            with open(out) as f:
                data = json.load(f)
        finally:
            os.unlink(out)
        runs = {}
        allocs = 0
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            name = b["run_name"].split("/")[0]
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            runs.setdefault(name, []).append(b["real_time"] * scale)
            if name == "BM_LogOffDumpMsgW":
                allocs += int(b.get("allocs", 0))
        for name in ("BM_LogOffDumpMsgW", "BM_LogOffBooleanTest", "BM_PingPong"):
            if name not in runs:
                raise RuntimeError("the native benchmark %s gave no result" % name)
        r = self.results
        r["log_off_ns"] = median(runs["BM_LogOffDumpMsgW"])
        r["log_off_limit_ns"] = median(runs["BM_LogOffBooleanTest"])
        r["log_off_ratio"] = r["log_off_ns"] / r["log_off_limit_ns"]
        r["log_off_allocs"] = allocs
        r["native_pingpong_ns"] = median(runs["BM_PingPong"])
        # The round trip taken apart, where the stand-in could be loaded.
        # The bare stand-in figures of the ratios are taken in this process
        # (native_standin_*); these are the same taken by the native program.
        for name, key in (("BM_StandinRoundTrip", "native_program_standin_roundtrip_ns"),
                          ("BM_ListenerRoundTrip", "native_listener_roundtrip_ns"),
                          ("BM_StandinReadAccessToken", "native_program_standin_read_ns")):
            if name in runs:
                r[key] = median(runs[name])

    # -------------------------------------------------------------- the run
    def run(self):
        if self.args.native_bench:
            self.run_native()
        self.setup()
        placed, free = self.placement, Placement(None)
        # (where, the measurements whose figures are compared with each other)
        roundtrips, readers, events = self.peer_measures()
        groups = [
            (placed, [self.m_roundtrip, self.m_bare_roundtrip, self.m_pingpong, self.m_noop,
                      self.m_roundtrip_floor, self.m_python_roundtrip] + roundtrips),
            (placed, [self.m_reader, self.m_bare_read, self.m_decode, self.m_reader_floor,
                      self.m_ctypes_reader] + readers),
            (free, [self.m_events, self.m_gil_calls, self.m_kept_calls] + events),
            (free, [self.m_threads, self.m_event_throughput, self.m_roundtrip_throughput]),
        ]
        reps = self.n["repetitions"]
        for rep in range(reps + 1):  # repetition 0 warms up
            for where, group in groups:
                order = group if rep % 2 == 0 else list(reversed(group))
                with where:
                    for measure in order:
                        measure()
            if rep == 0:
                self.samples.clear()
        self.run_rss()
        if sys.platform.startswith("linux"):
            self.run_event_costs()
        self.summarise()
        self.handoff.close()

    def run_event_costs(self):
        """Allocations and system calls per event, each the difference of
        two bursts in a child process over the difference of their sizes."""
        small, large = (200, 400) if self.smoke else (2000, 22000)
        child = [sys.executable, str(HERE / "event_costs.py"), str(self.args.module_dir), self.standin_dir]
        # A library preloaded already (a sanitizer's runtime, whose allocator
        # the counter would fight): no allocation count.
        if not os.environ.get("LD_PRELOAD"):
            env = dict(os.environ, LD_PRELOAD=str(build_alloc_preload(self.args.limits_dir)))
            out = subprocess.run(child + [str(small), str(large), "allocs"], env=env, check=True, timeout=600,
                                 stdout=subprocess.PIPE, universal_newlines=True).stdout
            first, second = (int(x) for x in out.split()[-2:])
            self.results["event_allocs_per_event"] = (second - first) / (large - small)
        strace = shutil.which("strace")
        if strace is None:
            return
        calls = []
        for n in (small, large):
            with tempfile.NamedTemporaryFile(prefix="nimbo-strace-") as summary:
                subprocess.run([strace, "-f", "-c", "-o", summary.name] + child + [str(n), "0", "burst"], check=True,
                               timeout=600, stdout=subprocess.DEVNULL)
                totals = [line.split() for line in Path(summary.name).read_text().splitlines()
                          if line.split()[-1:] == ["total"]]
                calls.append(int(totals[-1][3]))
        self.results["event_syscalls_per_event"] = (calls[1] - calls[0]) / (large - small)

    def ratio(self, num, den):
        """Median over the repetitions of each repetition's ratio."""
        return median([a / b for a, b in zip(self.samples[num], self.samples[den])])

    def summarise(self):
        s, r = self.samples, self.results
        s["peers.event.module_flat_ns"] = s["event_module_ns"]
        for name, values in s.items():
            if "." not in name:  # the nested figures are below
                r[name] = median(values)
        limit = [p + q for p, q in zip(s["pingpong_ns"], s["noop_ns"])]
        s["roundtrip_limit_ns"] = limit
        r["roundtrip_limit_ns"] = median(limit)
        r["roundtrip_ratio"] = self.ratio("roundtrip_module_ns", "roundtrip_limit_ns")
        r["roundtrip_vs_python"] = self.ratio("roundtrip_module_ns", "roundtrip_python_ns")
        r["reader_ratio"] = self.ratio("reader_module_ns", "peers.reader.c_ns")
        r["reader_vs_ctypes"] = self.ratio("reader_module_ns", "reader_ctypes_ns")
        r["event_ratio"] = self.ratio("event_module_ns", "event_limit_ns")
        r["event_vs_kept"] = self.ratio("event_module_ns", "event_kept_limit_ns")
        # Against the floors that hold the contract's own steps too.
        r["roundtrip_vs_floor"] = self.ratio("roundtrip_module_ns", "roundtrip_floor_ns")
        r["reader_vs_floor"] = self.ratio("reader_module_ns", "reader_floor_ns")
        # The module's own: over the same work done by the stand-in for a
        # bare native callback, measured alike.
        r["roundtrip_vs_bare"] = self.ratio("roundtrip_module_ns", "native_standin_roundtrip_ns")
        floor_read = [p + q for p, q in zip(s["reader_floor_ns"], s["native_standin_read_ns"])]
        s["reader_floor_read_ns"] = floor_read
        r["reader_floor_read_ns"] = median(floor_read)
        r["reader_vs_floor_read"] = self.ratio("reader_module_ns", "reader_floor_read_ns")
        # How far the repetitions' ratios spread: (largest - smallest) / median.
        for name, num, den in (("roundtrip_vs_bare", "roundtrip_module_ns", "native_standin_roundtrip_ns"),
                               ("reader_vs_floor_read", "reader_module_ns", "reader_floor_read_ns")):
            ratios = [a / b for a, b in zip(s[num], s[den])]
            r[name + "_spread"] = (max(ratios) - min(ratios)) / median(ratios)
        r["placement_cpus"] = len(self.cpus) if self.cpus is not None else 0
        r["placement_nice"] = self.placement.nice if self.placement.raised else 0
        r["threads4_speedup"] = median(s["threads4_speedup"])
        r["repetitions"] = self.n["repetitions"]
        # Each path as users call it beside the peers: times, and the
        # proxy's over each of the others (None: a peer that is missing).
        r["peers"], r["peer_ratios"] = {}, {}
        for path in PEER_PATHS:
            times = r["peers"][path] = {}
            ratios = r["peer_ratios"][path] = {}
            proxy = "peers.%s.module_proxy_ns" % path
            for field in PEER_FIELDS:
                key = "peers.%s.%s_ns" % (path, field)
                times[field + "_ns"] = median(s[key]) if key in s else None
                if field != "module_proxy":
                    ratios[field.replace("module_", "")] = self.ratio(proxy, key) if key in s else None
        r["throughput"] = {}
        for path, counts in (("event", EVENT_THREADS), ("roundtrip", ROUNDTRIP_THREADS)):
            one = s["throughput.%s.1" % path]
            r["throughput"][path] = {
                str(k): {"per_s": median(s["throughput.%s.%d" % (path, k)]),
                         "speedup": median([a / b for a, b in zip(s["throughput.%s.%d" % (path, k)], one)])}
                for k in counts}


# ------------------------------------------------------------------ report
# name, module time, limit time, alternative time, ratio vs limit,
# ratio vs alternative, targets
ROWS = [
    ("roundtrip", "roundtrip_module_ns", "roundtrip_limit_ns", "roundtrip_python_ns",
     ("roundtrip_ratio", "<=", 1.5), ("roundtrip_vs_python", "<=", 0.5)),
    ("reader", "reader_module_ns", "peers.reader.c_ns", "reader_ctypes_ns",
     ("reader_ratio", "<=", 1.3), ("reader_vs_ctypes", "<", 1.0)),
    ("vs bare", "roundtrip_module_ns", "native_standin_roundtrip_ns", None,
     ("roundtrip_vs_bare", "<=", 1.2), None),
    ("vs read", "reader_module_ns", "reader_floor_read_ns", None, ("reader_vs_floor_read", "<=", 1.2), None),
    ("event", "event_module_ns", "event_limit_ns", None, ("event_ratio", "<=", 1.25), None),
    ("event kept", "event_module_ns", "event_kept_limit_ns", None, ("event_vs_kept", "<=", 1.5),
     ("event_ratio", "<=", 0.2) if sys.version_info >= (3, 11) else None),
    ("event cost", None, None, None, ("event_allocs_per_event", "<=", 0.01),
     ("event_syscalls_per_event", "<=", 0.01)),
    ("log_off", "log_off_ns", "log_off_limit_ns", None, ("log_off_ns", "<=", 2.0), ("log_off_allocs", "==", 0)),
    ("threads4", "threads4_ns_per_call", "threads1_ns_per_call", None, ("threads4_speedup", ">=", 3.5), None),
    ("rss", None, None, None, ("rss_growth_mib", "<=", 1.0), None),
]


# The goals of each path as users call it: the proxy over a peer.
# (path, peer, op, target)
PEER_GOALS = [
    ("reader", "c", "<=", 1.15), ("event", "c", "<=", 1.15), ("roundtrip", "c", "<=", 1.3),
    ("reader", "flat", "<=", 1.1),
] + [(path, peer, "<", 1.0) for path in PEER_PATHS for peer in ("ctypes", "cffi")]


def flatten(results, prefix=""):
    """The figures under dotted names: peers.reader.c_ns and the like."""
    flat = {}
    for k, v in results.items():
        if isinstance(v, dict):
            flat.update(flatten(v, prefix + k + "."))
        else:
            flat[prefix + k] = v
    return flat


def met(value, op, target):
    return {"<=": value <= target, "<": value < target, ">=": value >= target, "==": value == target}[op]


def fmt_ns(value):
    if value is None:
        return "-"
    if value >= 1e6:
        return "%.2f ms" % (value / 1e6)
    if value >= 1e3:
        return "%.2f us" % (value / 1e3)
    return "%.1f ns" % value


def report(results):
    flat = flatten(results)
    lines = []
    head = "%-10s %12s %12s %12s  %-34s %-34s" % ("path", "module", "limit", "alternative", "vs limit", "vs alternative")
    lines.append(head)
    lines.append("-" * len(head))
    for path, mod, lim, alt, t1, t2 in ROWS:
        cells = []
        for t in (t1, t2):
            if t is None or t[0] not in flat:
                cells.append("")
                continue
            name, op, target = t
            value = flat[name]
            shown = "%d" % value if name.endswith("allocs") else "%.3g" % value
            cells.append("%s %s (%s %s %s)" % (name, shown, "ok" if met(value, op, target) else "MISSED", op, target))
        get = lambda k: flat.get(k) if k else None
        lines.append("%-10s %12s %12s %12s  %-34s %-34s" % (
            path, fmt_ns(get(mod)), fmt_ns(get(lim)), fmt_ns(get(alt)), cells[0], cells[1]))
    if "roundtrip_floor_ns" in results:
        lines.append("with the interpreter lock released as the module must: round-trip floor %s (module %.3g x), "
                     "reader floor %s (module %.3g x)" % (
                         fmt_ns(results["roundtrip_floor_ns"]), results["roundtrip_vs_floor"],
                         fmt_ns(results["reader_floor_ns"]), results["reader_vs_floor"]))
    where = "on one processor" if results.get("placement_cpus") == 1 else "unpinned"
    lines.append("the stand-in with a bare native callback, in this process, %s: round trip %s, "
                 "ReadAccessToken %s; spread of the repetitions' ratios: vs bare %.1f%%, vs read %.1f%%" % (
                     where, fmt_ns(results.get("native_standin_roundtrip_ns")),
                     fmt_ns(results.get("native_standin_read_ns")),
                     100 * results.get("roundtrip_vs_bare_spread", float("nan")),
                     100 * results.get("reader_vs_floor_read_spread", float("nan"))))
    if "native_pingpong_ns" in results:
        lines.append("round trip in the C++ program, %s: ping-pong %s, stand-in with a bare callback %s, "
                     "stand-in through the listener %s" % (
                         where, fmt_ns(results.get("native_pingpong_ns")),
                         fmt_ns(results.get("native_program_standin_roundtrip_ns")),
                         fmt_ns(results.get("native_listener_roundtrip_ns"))))
    if "native_program_standin_read_ns" in results:
        lines.append("the stand-in's ReadAccessToken alone, in the C++ program: %s" %
                     fmt_ns(results["native_program_standin_read_ns"]))
    if "rss_growth_mib" in results:
        lines.append("rss: %.1f MiB after the first calls, %.1f MiB after all, %.2f MiB of growth in the second "
                     "half; %.0f ns per mixed call" % (
                         results["rss_first_mib"], results["rss_last_mib"], results["rss_growth_second_half_mib"],
                         results["rss_mixed_ns_per_call"]))
    if "peers" in results:
        lines.extend(report_peers(results))
    return "\n".join(lines)


def report_peers(results):
    lines = ["", "each path as users call it, beside the peers (ns per call; the proxy over each in brackets):"]
    head = "%-10s %10s %18s %18s %18s %18s" % ("path", "proxy", "flat", "C", "ctypes", "cffi")
    lines += [head, "-" * len(head)]
    for path in PEER_PATHS:
        times, ratios = results["peers"][path], results["peer_ratios"][path]
        cells = []
        for field, short in (("module_flat", "flat"), ("c", "c"), ("ctypes", "ctypes"), ("cffi", "cffi")):
            t = times[field + "_ns"]
            cells.append("-" if t is None else "%s (%.2fx)" % (fmt_ns(t), ratios[short]))
        lines.append("%-10s %10s %18s %18s %18s %18s" % (path, fmt_ns(times["module_proxy_ns"]), *cells))
    for path, peer, op, target in PEER_GOALS:
        value = results["peer_ratios"][path][peer]
        verdict = "not measured" if value is None else "%.3g (%s)" % (value, "ok" if met(value, op, target) else "MISSED")
        lines.append("goal: %s proxy / %s %s %s: %s" % (path, peer, op, target, verdict))
    for path, what in (("event", "events from %s library threads"), ("roundtrip", "SignIn() from %s Python threads")):
        cells = ["%s: %.0f/s (x%.2f)" % (k, v["per_s"], v["speedup"]) for k, v in results["throughput"][path].items()]
        lines.append("throughput, %s: %s" % (what % "/".join(results["throughput"][path]), ", ".join(cells)))
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-dir", required=True, help="folder of _PyNimboWrapper for this interpreter")
    ap.add_argument("--standin-dir", required=True, help="folder of the stand-in NimboLib.dll")
    ap.add_argument("--native-bench", help="the native benchmark program (nimbo_bench); none: no native figures")
    ap.add_argument("--limits-dir", help="where the limits extension is built (default: a temporary folder)")
    ap.add_argument("--out", help="write the figures to this JSON file")
    ap.add_argument("--smoke", action="store_true", help="tiny counts: shows that the suite runs, nothing more")
    ap.add_argument("--placement", choices=("one", "free"), default="one",
                    help="round trips and readers on one processor (default) or wherever the scheduler puts them")
    ap.add_argument("--cpu", type=int, help="the processor of --placement one (default: the last one allowed)")
    ap.add_argument("--nice", type=int, default=-20,
                    help="the priority of --placement one, where allowed (default -20; 0: unchanged)")
    args = ap.parse_args(argv)
    cleanup = None
    if not args.limits_dir:
        cleanup = tempfile.mkdtemp(prefix="nimbo-limits-")
        args.limits_dir = cleanup
    started = time.monotonic()
    suite = Suite(args)
    try:
        suite.run()
    finally:
        suite.close()
        if cleanup:
            shutil.rmtree(cleanup, ignore_errors=True)
    results = suite.results
    # None only where a peer is missing (cffi not installed).
    bad = [k for k, v in flatten(results).items()
           if (v is None and not k.endswith((".cffi_ns", ".cffi"))) or (v is not None and not math.isfinite(v))]
    print(report(results))
    print("(%d repetitions, Python %d.%d, %.0f s)" % (
        suite.n["repetitions"], sys.version_info[0], sys.version_info[1], time.monotonic() - started))
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        with open(out, "w") as f:
            json.dump(results, f, indent=2, sort_keys=True)
            f.write("\n")
        print("figures written to %s" % out)
    if bad:
        print("figures that are not finite: %s" % ", ".join(sorted(bad)), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
