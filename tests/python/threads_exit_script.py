"""Cases of test_threads_exit.py, each run in a process of its own:

    threads_exit_script.py <case> [arguments...]

The exit cases print "leaving" just before they let the interpreter exit;
the others print one RESULT line with what they observed."""
import ctypes
import faulthandler
import os
import signal
import sys
import tempfile
import threading
import time

from threads_child import (FOLDER, MODULE_DIR, STAND, WAIT, WATCHDOG, Background, Hung, attempt, bounded, describe,
                           poll, report, sd)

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
    so that the exit function alone is under test; "0": the object is
    destroyed while the interpreter finalises, its take-down meeting the
    blocked callback."""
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
        AT_EXIT.append(obj)  # a global: destroyed only as the interpreter finalises
    STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=STAND.find_kernel("never-returns"), wait=None)
    bounded(entered, "the callable to be entered")
    leaving("the callable is blocked")


@case
def fork_during_delivery():
    """os.fork() while the callable runs on the library's thread: the child,
    which has no such thread, exits normally (interpreter finalisation and
    the module's exit function included)."""
    nimbo = module()
    obj = set_up(nimbo, "fork")
    entered, release = threading.Event(), threading.Event()

    def held_back(code):
        entered.set()
        release.wait(WAIT)

    obj.SetSSOEnable(1, held_back)
    STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=STAND.find_kernel("fork"), wait=None)
    bounded(entered, "the callable to be entered")
    # The watchdog's thread would not exist in the child, whose exit would
    # then wait for it for ever: it is off across the fork, and the wait
    # for the child below is bounded instead.
    faulthandler.cancel_dump_traceback_later()
    pid = os.fork()
    if pid != 0:
        faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    if pid == 0:
        # The child: its copy of the object stays alive (its kernel's
        # threads were not copied); it leaves through the interpreter's
        # ordinary exit.
        keep_for_ever(obj)
        sys.stdout.write("child leaving\n")
        sys.stdout.flush()
        sys.exit(0)
    status = None  # None: the child did not exit in time
    deadline_poll = threading.Event()
    for _ in range(int(WAIT / 0.01)):
        done, code = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = os.waitstatus_to_exitcode(code) if hasattr(os, "waitstatus_to_exitcode") else code
            break
        deadline_poll.wait(0.01)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    release.set()
    STAND.wait_idle()
    obj.SetSSOEnable(0)
    report({"child_status": status, "uninit": obj.UnInit()})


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


def summary(value):
    if isinstance(value, dict):
        return {"UserID": value.get("UserID")} if value else {}
    return value


@case
def subinterpreter(order):
    """Importing the module in a sub-interpreter (order "fresh": the main
    interpreter has not imported it; "after": it has) must raise ImportError;
    the main interpreter keeps (or gets) a working module."""
    import _testcapi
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
        "with open(%r, 'w') as f:" % out.name,
        "    f.write(got)",
    ])
    status = _testcapi.run_in_subinterp(code)
    with open(out.name) as f:
        got = f.read()
    os.unlink(out.name)
    if order == "fresh":
        nimbo = module()
    obj = set_up(nimbo, "subinterpreter")
    report({"status": status, "got": got, "signin": obj.SignIn(), "uninit": obj.UnInit()})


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
