"""Cases of test_threads_exit.py, each run in a process of its own:

    threads_exit_script.py <case> [arguments...]

The exit cases print "leaving" just before they let the interpreter exit;
the others print one RESULT line with what they observed."""
import ctypes
import faulthandler
import gc
import json
import os
import signal
import sys
import tempfile
import threading
import time
import weakref

from threads_child import (FOLDER, MODULE_DIR, PROBE_DIR, STAND, WAIT, WATCHDOG, Background, Hung, attempt, bounded,
                           describe, poll, report, sd)

CASES = {}
AT_EXIT = []


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def module():
    import PyNimboWrapper
    return PyNimboWrapper


def set_up(nimbo, sid):
    obj = nimbo.PyNimboWrapper()
    result = obj.Init(FOLDER, sid)
    assert result == nimbo.NIMBO_RESULT_S_OK, result
    return obj


def keep_for_ever(obj):
    """One reference that is never dropped: the object is never destroyed,
    not even while the interpreter finalises."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


def mark_end_of_exit_functions():
    """Prints the moment at which the exit functions registered after this
    one (the module's among them, when it is imported later) have run."""
    import atexit
    atexit.register(lambda: print("exit functions ended at %r" % time.monotonic(), flush=True))


def leaving(what):
    # The moment on the machine's monotonic clock, which the parent reads
    # too once the process has ended: the length of the exit itself.
    sys.stdout.write("leaving: %s at %r\n" % (what, time.monotonic()))
    sys.stdout.flush()


@case
def drop_while_finalising(threads):
    """Threads of the application hold set-up objects (whose callables the
    stand-in keeps calling) and drop them once the interpreter has begun to
    exit: each destruction takes its object down while the interpreter
    finalises."""
    nimbo = module()
    STAND.set_flag(sd.FLAG_RECORDING, False)
    go = threading.Event()
    ready = []
    received = []
    for index in range(int(threads)):
        sid = "exit-%d-%d" % (os.getpid(), index)
        obj = set_up(nimbo, sid)
        obj.SetSSOEnable(1, received.append)
        held = threading.Event()
        ready.append(held)

        def hold(box, held=held):
            held.set()
            go.wait()
            box.clear()  # the last reference: destroyed on this thread

        threading.Thread(target=hold, args=([obj],), daemon=True).start()
        obj = None
    for held in ready:
        bounded(held, "the holding threads to start")
    STAND.burst_start([(sd.ACTION_SSO_SIGNIN, 0), (sd.ACTION_SSO_SIGNOUT, 0)], -1, threads=2)
    poll(lambda: len(received) > 0, "an event to reach a callable")

    import atexit
    atexit.register(go.set)  # runs before the module's own exit function
    leaving("%d events received" % len(received))


@case
def exit_when_idle(what):
    """Nothing under way at exit: what "import", the module imported and
    nothing else; "set_up", an object set up, given a callable, taken down
    and dropped."""
    nimbo = module()
    if what == "set_up":
        obj = set_up(nimbo, "idle-exit")
        obj.SetSSOEnable(1, print)
        assert obj.UnInit() == nimbo.NIMBO_RESULT_S_OK
        obj = None
    leaving(what)


@case
def callable_never_returns(kept):
    """The registered callable blocks for ever on the library's thread; the
    interpreter must still exit. kept "1": the object is never destroyed,
    so that the exit function alone is under test; "0": the object is left
    in a global of the script, to whatever the interpreter's exit does with
    it (it does not destroy it: the process ends first)."""
    mark_end_of_exit_functions()
    nimbo = module()
    obj = set_up(nimbo, "never-returns")
    entered = threading.Event()
    never = threading.Event()

    def stuck(code):
        entered.set()
        never.wait()

    obj.SetSSOEnable(1, stuck)
    if kept == "1":
        keep_for_ever(obj)
    else:
        AT_EXIT.append(obj)  # a global, left to the interpreter's exit
    STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=STAND.find_kernel("never-returns"), wait=None)
    bounded(entered, "the callable to be entered")
    leaving("the callable is blocked")


def wait_child(pid, patience=WAIT):
    """The forked child's exit status; None when it did not exit within
    `patience` seconds (it is killed then)."""
    deadline_poll = threading.Event()
    for _ in range(int(patience / 0.01)):
        done, code = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(code) if hasattr(os, "waitstatus_to_exitcode") else code
        deadline_poll.wait(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


# What a parent's thread is doing on the object when the process forks (the
# table of test_threads_exit.py). The callable, unless the bursts feed it, is
# inside its callback on the library's thread meanwhile. Each returns the
# call it left under way, if any.
def under_way_uninit(obj, kernel, held):
    """A Python thread in UnInit, its kernel waiting for the running callback."""
    taking_down = Background(obj.UnInit)
    poll(lambda: STAND.kernel_state(kernel) == sd.KERNEL_STOPPING, "the kernel to wait in UnInit")
    return taking_down


def under_way_handoff(obj, kernel, held):
    """The callable's own UnInit, handed to the module's thread, whose
    Uninitialize waits for that very callback."""
    poll(lambda: STAND.kernel_state(kernel) == sd.KERNEL_STOPPING,
         "the handed-off Uninitialize to wait")
    return None


def under_way_delivery(obj, kernel, held):
    """Only the callable."""
    return None


def under_way_waiting(obj, kernel, held):
    """A SignIn waiting for its outcome, held back."""
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=0, flags=sd.HOLD)
    waiting = Background(obj.SignIn)
    STAND.wait_held(sd.ACTION_SIGNIN)
    return waiting


def under_way_bursts(obj, kernel, held):
    """Threads of the library firing events at the callable."""
    held["burst"] = STAND.burst_start([(sd.ACTION_SSO_SIGNIN, 0), (sd.ACTION_SSO_SIGNOUT, 0)], -1, threads=2,
                                      kernel_id=kernel)
    poll(lambda: len(held["received"]) > 10, "events of the bursts")
    return None


UNDER_WAY = {"uninit": under_way_uninit, "handoff": under_way_handoff, "delivery": under_way_delivery,
             "waiting": under_way_waiting, "bursts": under_way_bursts}


def in_child(nimbo, obj, sid, action):
    """What a forked child does with its copy of `obj`; every call must
    return, and the child must exit."""
    done = {}
    native = nimbo._PyNimboWrapper
    if action == "uninit":
        done["uninit"] = obj.UnInit()
    elif action == "delete":
        native.delete_PyNimboWrapper(obj)
        done["deleted"] = True
    elif action == "drop":
        import gc
        obj = None
        gc.collect()
        done["dropped"] = True
    elif action == "init":
        done["uninit"] = obj.UnInit()
        done["init"] = obj.Init(FOLDER, sid + "-child")
        done["signin"] = obj.SignIn()
        done["again"] = obj.UnInit()
    elif action == "keep":
        # Never destroyed, not even while the interpreter finalises.
        keep_for_ever(obj)
    # "exit": the object goes with the interpreter's exit.
    return done, obj


CHILD_ACTIONS = ("uninit", "delete", "drop", "init", "exit", "keep")
CHILD_PATIENCE = 15  # seconds; the child's own watchdog dumps its stacks at 10


def fork_child(nimbo, obj, sid, action):
    """Forks; the child does `action` and leaves through the interpreter's
    ordinary exit. Returns the child's status (None: killed after
    CHILD_PATIENCE), what it reported and its time to exit."""
    read_end, write_end = os.pipe()
    # The watchdog's thread is not copied into the child: it is off across
    # the fork, and the child starts one of its own.
    faulthandler.cancel_dump_traceback_later()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        if not os.environ.get("NIMBO_FORK_NO_WATCHDOG"):
            faulthandler.dump_traceback_later(10, exit=True)
        done, obj = in_child(nimbo, obj, sid, action)
        done["began_exit"] = time.monotonic()
        with os.fdopen(write_end, "w") as pipe:
            pipe.write(json.dumps(done))
        AT_EXIT.append(obj)
        sys.exit(0)
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    os.close(write_end)
    status = wait_child(pid, CHILD_PATIENCE)
    ended = time.monotonic()
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    reported = json.loads(text) if text else None
    if reported is not None:
        reported["exit_s"] = round(ended - reported.pop("began_exit"), 3)
    return {"status": status, "reported": reported}


@case
def fork_while(under_way, rounds, actions=",".join(CHILD_ACTIONS)):
    """os.fork() while a thread of the parent is in the middle of something
    on the object (UNDER_WAY); in each round a child for each of `actions`
    (CHILD_ACTIONS, comma-separated). No child may wait for what a parent's
    thread held, and each must exit."""
    nimbo = module()
    children = {action: [] for action in actions.split(",")}
    parent = []
    for index in range(int(rounds)):
        sid = "fork-%s-%d" % (under_way, index)
        obj = set_up(nimbo, sid)
        entered, release = threading.Event(), threading.Event()
        held = {"received": []}

        def callable_(code, obj=obj, entered=entered, release=release, held=held):
            held["received"].append(code)
            if under_way == "bursts":
                return
            if under_way == "handoff" and "inner_uninit" not in held:
                held["inner_uninit"] = obj.UnInit()
            entered.set()
            release.wait(WAIT)

        obj.SetSSOEnable(1, callable_)
        kernel = STAND.find_kernel(sid)
        if under_way != "bursts":
            STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
            bounded(entered, "the callable to be entered")
        rest = UNDER_WAY[under_way](obj, kernel, held)
        for action in children:
            children[action].append(fork_child(nimbo, obj, sid, action))
        release.set()
        if "burst" in held:
            STAND.burst_stop(held["burst"])
            STAND.burst_wait(held["burst"])
        STAND.release_held(sd.ACTION_SIGNIN, wait=None)
        if rest is not None:
            parent.append(rest.outcome())
        STAND.wait_idle()
        obj.SetSSOEnable(0)
        parent.append(obj.UnInit())
        parent.append(held.get("inner_uninit"))
    report({"children": children, "parent": parent})


EVENTS = 3000  # fork_during_traffic's stream


@case
def fork_during_traffic():
    """os.fork() while the stand-in's delivery thread, with the thread state
    it keeps, delivers a stream of events: the child has one thread state,
    its own; a thread Python has never seen (the test probe's) delivers
    there with a state of its own. The parent's events go on on the same
    thread and the same state."""
    from interpreter_threads import thread_states
    sys.path.insert(0, PROBE_DIR)
    import _nimbo_probe as probe
    nimbo = module()
    obj = set_up(nimbo, "fork-traffic")
    kernel = STAND.find_kernel("fork-traffic")
    local, counts, flowing = threading.local(), [], threading.Event()

    def counted(code):
        local.count = getattr(local, "count", 0) + 1
        counts.append(local.count)
        if len(counts) >= 100:
            flowing.set()

    states_before = thread_states()
    obj.SetSSOEnable(1, counted)
    for _ in range(EVENTS):
        STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
    bounded(flowing, "events to flow")
    faulthandler.cancel_dump_traceback_later()
    pid = os.fork()
    if pid == 0:
        seen = []
        states = thread_states()
        if "thread" in os.environ.get("NIMBO_SANITIZED", ""):
            # ThreadSanitizer starts no thread in a child forked from threads.
            ok = states == 1
        else:
            probe.invoke(lambda *args: seen.append(threading.get_ident()), "i", True, 3)
            ok = states == 1 and len(seen) == 3 and len(set(seen)) == 1 and seen[0] != threading.get_ident()
        sys.stdout.write("child leaving: states %d, calls %r\n" % (states, seen))
        sys.stdout.flush()
        # Not through the interpreter's exit, which the fork table
        # (fork_while) covers.
        os._exit(0 if ok else 5)
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    status = wait_child(pid)
    STAND.wait_idle()
    obj.SetSSOEnable(0)
    report({"child_status": status, "calls": counts == list(range(1, EVENTS + 1)),
            "states_before": states_before, "states_after": thread_states(), "uninit": obj.UnInit()})


@case
def hook_calls_exit(hook, source):
    """A sys.excepthook or sys.unraisablehook that calls sys.exit while the
    module reports an exception from the callable (source: the callable
    raises RuntimeError, or SystemExit itself, or the callable replaces
    itself and its __del__ then raises on the library's thread)."""
    nimbo = module()
    obj = set_up(nimbo, "hooks")
    kernel = STAND.find_kernel("hooks")
    hook_calls = []

    def exiting_hook(*args):
        hook_calls.append(threading.get_ident())
        sys.exit(3)

    setattr(sys, hook, exiting_hook)
    events = []
    replaced = []

    class Callable:
        def __call__(self, code):
            events.append(code)
            if source == "raises":
                raise RuntimeError("callable failed on purpose")
            if source == "exits":
                raise SystemExit(4)
            if source == "del_raises" and not replaced:
                replaced.append(True)
                obj.SetSSOEnable(1, events.append)

        def __del__(self):
            if source == "del_raises":
                raise RuntimeError("__del__ failed on purpose")

    obj.SetSSOEnable(1, Callable())
    # Reaching the end at all shows that the process went on.
    delivered = [STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) for _ in range(3)]
    obj.SetSSOEnable(0)
    report({"delivered": delivered, "events": events, "hook_calls": len(hook_calls), "uninit": obj.UnInit()})


@case
def interrupt(where, method):
    """SIGINT while a waiting method waits for an outcome held back.
    where: "main" (the wait on the main thread; Python's default handler
    raises KeyboardInterrupt), "handler" (on the main thread, with a
    handler that only records), "other" (the wait on another thread while
    the main thread waits on an event)."""
    nimbo = module()
    obj = set_up(nimbo, "interrupt")
    action = {"SignIn": sd.ACTION_SIGNIN, "SignOut": sd.ACTION_SIGNOUT, "GetUserInfo": sd.ACTION_USERINFO}[method]
    start_op = {"SignIn": sd.OP_START_SIGNIN, "SignOut": sd.OP_START_SIGNOUT,
                "GetUserInfo": sd.OP_REQUEST_USERINFO}[method]
    handled = threading.Event()
    observed = {}
    if where == "handler":
        signal.signal(signal.SIGINT, lambda number, frame: handled.set())
    else:
        # Python installs its KeyboardInterrupt handler only where SIGINT was
        # not ignored at start, and a test run started in the background of
        # a shell inherits it ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt_when_waiting():
        STAND.wait_held(action)
        os.kill(os.getpid(), signal.SIGINT)

    # The abandoned (or interrupted) request's outcome: reason 7, held back.
    STAND.queue_outcome(action, reason=7, flags=sd.HOLD)
    if where in ("main", "handler"):
        timer = threading.Thread(target=interrupt_when_waiting, daemon=True)
        if where == "handler":
            def release_after_handler():
                interrupt_when_waiting()
                bounded(handled, "the signal handler to run while the call waits")
                STAND.release_held(action, wait=None)
            timer = threading.Thread(target=release_after_handler, daemon=True)
        timer.start()
        try:
            observed["first"] = {"value": summary(getattr(obj, method)())}
        except KeyboardInterrupt as error:
            observed["first"] = {"error": describe(error)}
        timer.join(WAIT)
    else:
        waiting = Background(getattr(obj, method))
        timer = threading.Thread(target=interrupt_when_waiting, daemon=True)
        try:
            timer.start()
            threading.Event().wait(WAIT)
            observed["main"] = "not interrupted"
        except KeyboardInterrupt:
            observed["main"] = "interrupted"
        timer.join(WAIT)
        observed["still_waiting"] = not waiting.done.is_set()
        STAND.release_held(action, wait=None)
        observed["first"] = {"value": summary(waiting.result())}
    if where == "main":
        # The abandoned request's outcome comes now and is dropped.
        STAND.release_held(action, wait=None)
    STAND.wait_idle()
    STAND.queue_outcome(action, reason=8 if action != sd.ACTION_USERINFO else 0)
    observed["next"] = {"value": summary(getattr(obj, method)())}
    observed["requests"] = len(STAND.calls(start_op))
    observed["uninit"] = obj.UnInit()
    report(observed)


@case
def interrupt_nested(method, nested):
    """A signal handler that runs while the main thread waits in `method`
    (its outcome held back, then released) calls `nested`, a waiting
    method of the same object: that call must return at once, starting no
    request, and the outer call then gets its own outcome."""
    nimbo = module()
    obj = set_up(nimbo, "interrupt-nested")
    action = {"SignIn": sd.ACTION_SIGNIN, "SignOut": sd.ACTION_SIGNOUT, "GetUserInfo": sd.ACTION_USERINFO}[method]
    handled = threading.Event()
    observed = {}

    def handler(number, frame):
        if "nested" not in observed:
            observed["nested"] = {"value": summary(getattr(obj, nested)())}
        handled.set()

    signal.signal(signal.SIGINT, handler)

    def interrupt_then_release():
        STAND.wait_held(action)
        os.kill(os.getpid(), signal.SIGINT)
        bounded(handled, "the signal handler's call to return")
        STAND.release_held(action, wait=None)

    STAND.queue_outcome(action, reason=8 if action != sd.ACTION_USERINFO else 0, flags=sd.HOLD)
    timer = threading.Thread(target=interrupt_then_release, daemon=True)
    timer.start()
    observed["outer"] = {"value": summary(getattr(obj, method)())}
    timer.join(WAIT)
    STAND.wait_idle()
    observed["requests"] = len(STAND.calls(sd.OP_START_SIGNIN)) + len(STAND.calls(sd.OP_START_SIGNOUT)) + len(
        STAND.calls(sd.OP_REQUEST_USERINFO))
    observed["uninit"] = obj.UnInit()
    report(observed)


@case
def interrupt_capture(rounds, links):
    """Ctrl+C while the main thread waits in GetUserInfo, raised by a signal
    handler that runs in the wait and lets the outcome go, then raises once
    the capture of its profile (many links, so that it lasts a while) has
    begun: the call gives up between the outcome's arrival and the end of
    the capture. Round after round, the next GetUserInfo must get its own
    profile, and never wait for ever."""
    nimbo = module()
    obj = set_up(nimbo, "interrupt-capture")
    STAND.clear_links()
    for index in range(int(links)):
        STAND.add_link("link %d" % index, "https://links.example/%d" % index)
    handler_runs = threading.Event()
    captures = [0]

    def handler(number, frame):
        handler_runs.set()
        captures[0] += 1
        STAND.wait_for_calls(sd.OP_GET_LINKS, captures[0])
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)

    def interrupt_then_release():
        STAND.wait_held(sd.ACTION_USERINFO)
        os.kill(os.getpid(), signal.SIGINT)
        bounded(handler_runs, "the signal handler to run in the wait")
        STAND.release_held(sd.ACTION_USERINFO, wait=None)

    observed = {"interrupted": 0, "next": []}
    for index in range(int(rounds)):
        STAND.set_profile_field(1, "abandoned-%d" % index)
        STAND.queue_outcome(sd.ACTION_USERINFO, reason=0, flags=sd.HOLD)
        handler_runs.clear()
        timer = threading.Thread(target=interrupt_then_release, daemon=True)
        timer.start()
        try:
            obj.GetUserInfo()
        except KeyboardInterrupt:
            observed["interrupted"] += 1
        timer.join(WAIT)
        STAND.wait_idle()
        STAND.set_profile_field(1, "next-%d" % index)
        STAND.queue_outcome(sd.ACTION_USERINFO, reason=0)
        got = Background(lambda: summary(obj.GetUserInfo())).outcome()
        captures[0] += 1
        observed["next"].append(got["value"]["UserID"] if got.get("value") else got)
    observed["uninit"] = obj.UnInit()
    report(observed)


def summary(value):
    if isinstance(value, dict):
        return {"UserID": value.get("UserID")} if value else {}
    return value


def run_in_sub_interpreter(how, code):
    """Runs `code` in a new sub-interpreter: "legacy" one made as by
    Py_NewInterpreter (_testcapi), or "isolated" one of the interpreters
    module (3.12 and later), destroyed afterwards."""
    if how == "legacy":
        import _testcapi
        return _testcapi.run_in_subinterp(code)
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    interpreter = interpreters.create()
    try:
        return interpreters.run_string(interpreter, code)
    finally:
        interpreters.destroy(interpreter)


@case
def subinterpreter(order, how="legacy"):
    """Importing the module in a sub-interpreter (order "fresh": the main
    interpreter has not imported it; "after": it has) must raise ImportError
    and change nothing: the main interpreter keeps (or gets) a working
    module, and the process ends cleanly."""
    if order == "after":
        nimbo = module()
    out = tempfile.NamedTemporaryFile("r", suffix=".txt", delete=False)
    out.close()
    code = "\n".join([
        "import sys",
        "sys.path.insert(0, %r)" % MODULE_DIR,
        "try:",
        "    import PyNimboWrapper",
        "    got = 'imported'",
        "except ImportError as error:",
        "    got = 'ImportError: %s' % error",
        "except BaseException as error:",
        "    got = '%s: %s' % (type(error).__name__, error)",
        "runtime = 'swig_runtime_data4' in sys.modules",
        "with open(%r, 'w') as f:" % out.name,
        "    f.write('%s\\n%s' % (runtime, got))",
    ])
    status = run_in_sub_interpreter(how, code)
    with open(out.name) as f:
        runtime, got = f.read().split("\n", 1)
    os.unlink(out.name)
    if order == "fresh":
        nimbo = module()
    obj = set_up(nimbo, "subinterpreter")
    # runtime: whether SWIG's runtime published its registry there.
    report({"status": status, "got": got, "runtime": runtime == "True", "signin": obj.SignIn(),
            "uninit": obj.UnInit()})


@case
def delete_racing_reader(rounds):
    """delete_PyNimboWrapper on an object that was never set up while
    another thread calls a reader on it, round after round."""
    nimbo = module()
    native = nimbo._PyNimboWrapper
    readers = ["PyNimboWrapper_GetAccessToken", "PyNimboWrapper_GetSignInUrl", "PyNimboWrapper_GetMemberToken",
               "PyNimboWrapper_UnInit", "PyNimboWrapper_SignOut"]
    seen = {}
    for index in range(int(rounds)):
        name = readers[index % len(readers)]
        reader = getattr(native, name)
        pointer = native.new_PyNimboWrapper()
        first = threading.Event()

        def read(pointer=pointer, reader=reader, name=name):
            for count in range(100000):
                try:
                    value = reader(pointer)
                except TypeError as error:
                    key = "TypeError: %s" % error
                    seen[key] = seen.get(key, 0) + 1
                    return
                finally:
                    first.set()
                key = "%s -> %r" % (name, value)
                seen[key] = seen.get(key, 0) + 1

        thread = threading.Thread(target=read, daemon=True)
        thread.start()
        bounded(first, "the reader's first call")
        native.delete_PyNimboWrapper(pointer)
        thread.join(WAIT)
        if thread.is_alive():
            raise Hung("reader still running")
    report({"seen": seen})


@case
def set_callable_racing_delete(rounds):
    """The callable calls UnInit and stays in its callback, so that the
    module's own Uninitialize thread holds the object; meanwhile one thread
    registers callable after callable with SetSSOEnable while another
    deletes the object. The object is freed on the Uninitialize thread once
    the callback returns: no callable may be left in it then (its release
    there, without the interpreter lock, crashes), and every callable is
    freed in the end."""
    nimbo = module()
    native = nimbo._PyNimboWrapper
    alive = []

    class Marker:
        def __call__(self, code):
            pass

    observed = {"uninit_inside": [], "stored_before_delete": 0}
    for index in range(int(rounds)):
        sid = "race-%d" % index
        obj = set_up(nimbo, sid)
        kernel = STAND.find_kernel(sid)
        inside, release = threading.Event(), threading.Event()

        def stay(code, obj=obj, inside=inside, release=release):
            observed["uninit_inside"].append(obj.UnInit())
            inside.set()
            release.wait(WAIT)

        obj.SetSSOEnable(1, stay)
        stay = None
        STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
        bounded(inside, "the callable to take its object down")
        go = threading.Event()

        def register(obj=obj):
            go.wait(WAIT)
            for _ in range(2000):
                marker = Marker()
                alive.append(weakref.ref(marker))
                try:
                    obj.SetSSOEnable(1, marker)
                except TypeError:
                    return
                observed["stored_before_delete"] += 1

        setter = Background(register)
        deleter = Background(lambda obj=obj: (go.wait(WAIT), native.delete_PyNimboWrapper(obj)))
        go.set()
        setter.result()
        deleter.result()
        release.set()
        poll(lambda: STAND.kernel_state(kernel) == sd.KERNEL_DESTROYED, "the kernel to be released")
        obj = None
    gc.collect()
    observed["left_alive"] = sum(1 for ref in alive if ref() is not None)
    report(observed)


@case
def stale_pointer():
    """After delete_PyNimboWrapper(w1) a new object gets w1's address: w1's
    old pointer object is refused, and the new object is untouched."""
    nimbo = module()
    native = nimbo._PyNimboWrapper
    w1 = native.new_PyNimboWrapper()
    address = int(w1)
    native.delete_PyNimboWrapper(w1)
    made = []
    w2 = None
    for _ in range(1000):
        candidate = native.new_PyNimboWrapper()
        if int(candidate) == address:
            w2 = candidate
            break
        made.append(candidate)
    for other in made:
        native.delete_PyNimboWrapper(other)
    if w2 is None:
        report({"reused": False})
        return
    init = native.PyNimboWrapper_Init(w2, FOLDER, "stale")
    kernel = STAND.find_kernel("stale")
    refused = attempt(native.PyNimboWrapper_UnInit, w1)
    observed = {"reused": True, "init": init, "refused": refused, "kernel": STAND.kernel_state(kernel),
                "signin": native.PyNimboWrapper_SignIn(w2), "uninit": native.PyNimboWrapper_UnInit(w2)}
    native.delete_PyNimboWrapper(w2)
    report(observed)


STAND.reset()
CASES[sys.argv[1]](*sys.argv[2:])
