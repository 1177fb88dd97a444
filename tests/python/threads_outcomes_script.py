"""Cases of test_threads_outcomes.py, each run in a process of its own:

    threads_outcomes_script.py <case> [arguments...]

Each case drives one set-up object against the stand-in and prints one
RESULT line with what it observed."""
import os
import shutil
import sys
import threading

from threads_child import FOLDER, ROOT, STAND, Background, attempt, import_module, poll, report, sd

nimbo = import_module()
native = nimbo._PyNimboWrapper

STAND.reset()
CASES = {}

METHODS = {sd.ACTION_SIGNIN: "SignIn", sd.ACTION_SIGNOUT: "SignOut", sd.ACTION_USERINFO: "GetUserInfo"}
STARTS = {sd.ACTION_SIGNIN: sd.OP_START_SIGNIN, sd.ACTION_SIGNOUT: sd.OP_START_SIGNOUT,
          sd.ACTION_USERINFO: sd.OP_REQUEST_USERINFO}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def set_up(sid="conc-outcomes"):
    obj = nimbo.PyNimboWrapper()
    result = obj.Init(FOLDER, sid)
    assert result == nimbo.NIMBO_RESULT_S_OK, result
    return obj, STAND.find_kernel(sid)


def summary(value):
    """A GetUserInfo dict by its user id, other results as they are."""
    if isinstance(value, dict):
        return {"UserID": value.get("UserID")} if value else {}
    return value


def call(obj, action):
    return summary(getattr(obj, METHODS[action])())


@case
def stray_before_request(action):
    """An outcome nobody asked for, then a request whose own outcome is
    held back: the call must wait for its own."""
    action = int(action)
    w, kernel = set_up()
    assert STAND.fire(action, reason=7, kernel_id=kernel) == 1
    STAND.queue_outcome(action, reason=8 if action != sd.ACTION_USERINFO else 0, flags=sd.HOLD)
    waiting = Background(call, w, action)
    STAND.wait_held(action)
    early = waiting.done.is_set()
    STAND.release_held(action, wait=None)
    return {"result": waiting.outcome(), "returned_before_release": early}


@case
def second_outcome(action):
    """A misbehaving library answers one request twice; the next request
    gets its own outcome, not the second copy."""
    action = int(action)
    w, kernel = set_up()
    STAND.queue_outcome(action, reason=8 if action != sd.ACTION_USERINFO else 0, flags=sd.TWICE)
    first = Background(call, w, action).outcome()
    STAND.wait_idle()
    STAND.queue_outcome(action, reason=9 if action != sd.ACTION_USERINFO else 1, flags=sd.HOLD)
    waiting = Background(call, w, action)
    STAND.wait_held(action)
    early = waiting.done.is_set()
    STAND.release_held(action, wait=None)
    second = waiting.outcome()
    # The stand-in records a delivery once the callback has returned, which
    # may be after the call it woke has returned: count them once its
    # worker is done.
    STAND.wait_idle()
    return {"first": first, "second": second, "returned_before_release": early,
            "deliveries": len([d for d in STAND.deliveries() if d.code == action])}


@case
def inside_start(action):
    """The outcome delivered while the starting call runs, before the
    method waits, counts; it does not linger for the next call."""
    action = int(action)
    w, kernel = set_up()
    STAND.queue_outcome(action, reason=8 if action != sd.ACTION_USERINFO else 0, flags=sd.BEFORE_RETURN)
    first = Background(call, w, action).outcome()
    STAND.queue_outcome(action, reason=9 if action != sd.ACTION_USERINFO else 1, flags=sd.HOLD)
    waiting = Background(call, w, action)
    STAND.wait_held(action)
    early = waiting.done.is_set()
    STAND.release_held(action, wait=None)
    return {"first": first, "second": waiting.outcome(), "returned_before_release": early}


@case
def overlapping(action, callers):
    """Several threads call one method of one object at once; each request
    is held back until released, and gets a reason of its own. The i-th
    request the kernel accepts gets REASONS[i]; a sign-in's token tells
    which caller made it."""
    action, callers = int(action), int(callers)
    w, kernel = set_up()
    # GetUserInfo: every outcome a profile, with the user id that the
    # profile has when it is released.
    reasons = [1, 7, 8, 9, 10, 11][:callers] if action != sd.ACTION_USERINFO else [0] * callers
    for reason in reasons:
        STAND.queue_outcome(action, reason=reason, flags=sd.HOLD)
    start = threading.Event()

    def one(index):
        start.wait()
        if action == sd.ACTION_SIGNIN:
            return w.SignIn("caller-%d" % index)
        return call(w, action)

    calls = [Background(one, index) for index in range(callers)]
    start.set()
    most_held = released = 0
    while released < callers:
        STAND.wait_held(action)
        most_held = max(most_held, STAND.held_count(action))
        STAND.set_profile_field(1, "user-%d" % released)
        released += STAND.release_held(action, wait=None)
    results = [c.outcome() for c in calls]
    tokens = [c.data.decode() if c.data is not None else None for c in STAND.calls(STARTS[action])]
    return {"results": results, "tokens": tokens, "reasons": reasons, "most_held": most_held}


@case
def takedown_while_waiting(how, uninitialize_code, waiters):
    """Calls wait for outcomes that never come (held back), one of them
    for its turn behind another call of the same action; UnInit or the
    object's destruction must wake them all."""
    code = int(uninitialize_code, 0)
    w, kernel = set_up()
    names = waiters.split(",")
    action_of = {"signin": sd.ACTION_SIGNIN, "signin_turn": sd.ACTION_SIGNIN, "signout": sd.ACTION_SIGNOUT,
                 "userinfo": sd.ACTION_USERINFO}
    calls = {}
    for name in names:
        action = action_of[name]
        STAND.queue_outcome(action, reason=0, flags=sd.HOLD)
        calls[name] = Background(call, w, action)
        # A second sign-in waits for its turn behind the first; whether it
        # is waiting there yet or still on its way, the take-down ends it.
        if name != "signin_turn":
            STAND.wait_held(action)
    STAND.set_return_code(sd.OP_UNINITIALIZE, code)
    if how == "uninit":
        down = Background(w.UnInit).outcome()
    else:
        down = Background(native.delete_PyNimboWrapper, w).outcome()
    got = {name: c.outcome() for name, c in calls.items()}
    STAND.clear_return_code(sd.OP_UNINITIALIZE)
    after = attempt(w.SignIn)
    poll(lambda: STAND.kernel_state(kernel) == sd.KERNEL_DESTROYED, "the kernel to be released")
    return {"down": down, "waiters": got, "after": after}


@case
def extend_while_waiting():
    """SetInitExtendData only stores its text, also while a sign-in waits;
    the next Init applies it."""
    w, kernel = set_up()
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.HOLD)
    waiting = Background(w.SignIn)
    STAND.wait_held(sd.ACTION_SIGNIN)
    stored = Background(w.SetInitExtendData, "channel=conc").outcome()
    configured = [c.wide for c in STAND.calls(sd.OP_CONFIGURE, item=sd.ITEM_EXTEND_DATA)]
    still_waiting = not waiting.done.is_set()
    STAND.release_held(sd.ACTION_SIGNIN, wait=None)
    signed = waiting.outcome()
    again = attempt(w.Init, FOLDER, "conc-outcomes")
    applied = [c.wide for c in STAND.calls(sd.OP_CONFIGURE, item=sd.ITEM_EXTEND_DATA)]
    return {"stored": stored, "configured_at_once": configured, "still_waiting": still_waiting,
            "signed": signed, "init_again": again, "applied": applied}


@case
def second_init(kind, folder, with_waiting):
    """A second Init without UnInit from a folder without the library, with
    another copy of it, or the same folder; for the first two, with
    with_waiting "1", a sign-in of the old kernel waits meanwhile (its
    outcome held back)."""
    w, kernel = set_up()
    if kind == "copy":
        shutil.copy(STAND.path, folder)
    elif kind == "same":
        folder = FOLDER
    waiting = None
    if kind != "same" and with_waiting == "1":
        STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.HOLD)
        waiting = Background(w.SignIn)
        STAND.wait_held(sd.ACTION_SIGNIN)
    result = Background(w.Init, folder, "conc-second").outcome()
    observed = {
        "result": result,
        "kernel": STAND.kernel_state(kernel),
        "created": len(STAND.calls(sd.OP_CREATE)),
        "initialized": [c.data.decode() for c in STAND.calls(sd.OP_INITIALIZE)],
    }
    if waiting is not None:
        STAND.release_held(sd.ACTION_SIGNIN, wait=None)
        observed["waiting"] = waiting.outcome()
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=9)
    observed["signin"] = attempt(w.SignIn)
    observed["uninit"] = attempt(w.UnInit)
    observed["kernel_after"] = STAND.kernel_state(kernel)
    return observed


@case
def second_init_with_request_out():
    """A second Init of the same folder while T1's sign-in is out (its
    outcome, reason 8, still to come); then T2 signs in (its outcome reason
    0). No call may return the other's outcome."""
    w, kernel = set_up()
    # The kernel answers each request after a delay, into the callback it
    # holds at that time: T1's at 0.4 s, T2's (made after the Init) later.
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8, delay_ms=400)
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=0, delay_ms=800)
    first = Background(w.SignIn, "t1")
    STAND.wait_for_calls(sd.OP_START_SIGNIN)
    again = Background(w.Init, FOLDER, "conc-second").outcome()
    second = Background(w.SignIn, "t2")
    first.join()
    second.join()
    tokens = [c.data.decode() for c in STAND.calls(sd.OP_START_SIGNIN)]
    return {"init": again, "first": first.outcome(), "second": second.outcome(), "tokens": tokens,
            "init_after": attempt(w.Init, FOLDER, "conc-third"), "uninit": attempt(w.UnInit)}


@case
def second_init_refused():
    """A second Init of the same folder that the kernel's Initialize
    refuses; then a sign-in (bounded), UnInit, and a fresh Init."""
    w, kernel = set_up()
    STAND.set_return_code(sd.OP_INITIALIZE, sd.KERNEL_E_FAIL)
    refused = attempt(w.Init, FOLDER, "conc-second")
    STAND.clear_return_code(sd.OP_INITIALIZE)
    signin = Background(w.SignIn).outcome()
    userinfo = summary(Background(w.GetUserInfo).outcome().get("value"))
    observed = {"refused": refused, "signin": signin, "userinfo": userinfo,
                "requests": len(STAND.calls(sd.OP_START_SIGNIN)) + len(STAND.calls(sd.OP_REQUEST_USERINFO)),
                "uninit": attempt(w.UnInit)}
    STAND.wait_idle()
    observed["init"] = attempt(w.Init, FOLDER, "conc-third")
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8)
    observed["signin_after"] = Background(w.SignIn).outcome()
    observed["final_uninit"] = attempt(w.UnInit)
    return observed


@case
def init_after_handed_off_uninit():
    """The callable calls UnInit (handed to the module's own thread, whose
    Uninitialize waits for the callback) and then Init, and stays in its
    callback until let go; meanwhile the main thread calls Init, which must
    wait for that Uninitialize and then succeed."""
    w, kernel = set_up()
    inside, release = threading.Event(), threading.Event()
    observed = {}

    def stay(code):
        observed["uninit_inside"] = w.UnInit()
        observed["init_inside"] = w.Init(FOLDER, "conc-inside")
        inside.set()
        release.wait(sd.WAIT)

    w.SetSSOEnable(1, stay)
    STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
    inside.wait(sd.WAIT)
    # Let the callback go once Init is (most likely) waiting; Init must
    # succeed either way, and cannot before the callback has returned.
    threading.Timer(0.3, release.set).start()
    observed["init"] = w.Init(FOLDER, "conc-after")
    observed["released_first"] = release.is_set()
    # The old kernel goes with the last share of its session, which the
    # module's thread lets go after it has told Init that the Uninitialize
    # is done: wait for the stand-in's record of its release (the state is
    # set before the record is written), then read the state.
    try:
        STAND.wait_for_calls(sd.OP_DESTROYED)
    except sd.StandinTimeout:
        pass  # the state read next tells what became of the kernel
    observed["old_kernel"] = STAND.kernel_state(kernel)
    observed["initialized"] = [c.data.decode() for c in STAND.calls(sd.OP_INITIALIZE)]
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8)
    observed["signin"] = Background(w.SignIn).outcome()
    w.SetSSOEnable(0)
    observed["uninit"] = w.UnInit()
    return observed


def log_switched_on():
    """Switches the debug log on for the objects constructed from here on,
    into a file of this process's own; returns a function that reads it."""
    import atexit
    import tempfile
    sys.path.insert(0, str(ROOT / "tools"))
    import nimbo_reg
    folder = tempfile.mkdtemp(prefix="nimbo-outcomes-log-")
    atexit.register(shutil.rmtree, folder, True)
    nimbo_reg.Registry(folder).add("SoftWare\\Brightfold\\Soundmere17", "DumpMsg", "REG_DWORD", 1)
    output = os.path.join(folder, "debug-output.log")
    os.environ["NIMBO_REGISTRY_ROOT"] = folder
    os.environ["NIMBO_DEBUG_OUTPUT"] = output

    def text():
        try:
            with open(output, "rb") as f:
                return f.read().decode("utf-8")
        except FileNotFoundError:
            return ""
    return text


@case
def init_waiting_while_destroyed():
    """UnInit on one thread holds the set-up lock (its Uninitialize waits
    for a callback held in the callable); Init on another waits for that
    lock; the object is deleted meanwhile. The waiting Init must return
    NIMBO_RESULT_E_NO_INIT and set nothing up again."""
    log = log_switched_on()
    w, kernel = set_up()
    inside, release = threading.Event(), threading.Event()

    def stay(code):
        inside.set()
        release.wait(sd.WAIT)

    w.SetSSOEnable(1, stay)
    STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
    inside.wait(sd.WAIT)
    down = Background(w.UnInit)
    poll(lambda: STAND.kernel_state(kernel) == sd.KERNEL_STOPPING, "UnInit to wait in the kernel's Uninitialize")
    # Each line is written just before its call waits for the set-up lock
    # that the UnInit holds: the Init's with its call on the object taken,
    # the delete's once the object is marked destroyed.
    init = Background(w.Init, FOLDER, "conc-second")
    poll(lambda: log().count("PyNimboWrapper::Init start.") == 2, "the second Init to wait for the set-up lock")
    deleted = Background(native.delete_PyNimboWrapper, w)
    poll(lambda: "PyNimboWrapper::~PyNimboWrapper start." in log(), "the delete to wait for the set-up lock")
    release.set()
    return {"uninit": down.outcome(), "init": init.outcome(), "delete": deleted.outcome(),
            "initialized": [c.data.decode() for c in STAND.calls(sd.OP_INITIALIZE)],
            "created": len(STAND.calls(sd.OP_CREATE))}

name = sys.argv[1]
report(CASES[name](*sys.argv[2:]))
