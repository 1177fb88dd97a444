"""One case of the table "what the registered callable does" against "what
another thread is doing at that moment", run in a process of its own:

    threads_scenario.py <action> <other>

Two objects are set up, each with a kernel of its own. An event fired at
the first object's kernel calls its callable on the stand-in's worker
thread; the callable tells the main thread that it has been entered, waits
for the go-ahead, does <action> and reports what it got. Meanwhile <other>:

- idle: nothing else happens;
- signin_later: another thread's SignIn waits for an outcome that is held
  back, and released once the callable has returned;
- signin_never: the same, but the outcome never comes; the main thread then
  takes the object down with UnInit;
- uninit: another thread's UnInit is waiting inside the kernel's
  Uninitialize for the callable to return when the callable acts;
- delete: the same with delete_PyNimboWrapper (destruction of the native
  object) instead of UnInit;
- drop: the same with another thread dropping the object's last reference
  (the callable then finds the object gone);
- replace: the main thread registers another callable with SetSSOEnable
  and drops its own reference to the running one before the callable acts.

Afterwards the main thread checks that the object still works where it
should (an event reaches the callable registered last, a sign-in gets its
own outcome, a later Init applies stored extend data), takes everything
down and waits until the stand-in has no kernel left. Prints one RESULT
line with what was observed; the test compares it with what the case must
give."""
import functools
import gc
import sys
import threading
import weakref

from threads_child import FOLDER, STAND, Background, attempt, bounded, import_module, poll, report, sd

nimbo = import_module()
native = nimbo._PyNimboWrapper

action, other = sys.argv[1], sys.argv[2]

SID, SID_OTHER, SID_AGAIN = "conc-own", "conc-other", "conc-again"
TOKEN = "tok-conc"

STAND.reset()
STAND.set_text(sd.TEXT_ACCESS_TOKEN, TOKEN)


def set_up(sid):
    obj = nimbo.PyNimboWrapper()
    result = obj.Init(FOLDER, sid)
    assert result == nimbo.NIMBO_RESULT_S_OK, result
    return obj


# The only strong references to the two objects: the callable may drop them.
own = [set_up(SID)]
kernel = STAND.find_kernel(SID)
target = weakref.ref(own[0])
others = [set_up(SID_OTHER)]
kernel_other = STAND.find_kernel(SID_OTHER)

entered, proceed, acted = threading.Event(), threading.Event(), threading.Event()
observed = {"action": action, "other": other}
codes = {"first": [], "second_action": [], "second_main": []}


def recorder(name):
    def on_event(code):
        codes[name].append(code)
    return on_event


def count(op, item=None):
    return len(STAND.calls(op, item=item))


OWN_OBJECT_ACTIONS = {"read", "write", "sso_replace", "extend", "init", "uninit", "delete_own", "signin", "signout",
                      "userinfo"}


def act():
    """The callable's action; the object is reached through `own`, so that
    the callable holds no reference of its own to it."""
    if action in OWN_OBJECT_ACTIONS and not own:
        return {"gone": True}  # another thread dropped the object
    if action == "read":
        return attempt(lambda: own[0].GetAccessToken())
    if action == "write":
        got = attempt(lambda: own[0].SetMemberToken("member-conc"))
        got["stored"] = [c.data.decode() for c in STAND.calls(sd.OP_CONFIGURE, item=sd.ITEM_SET_MEMBER_TOKEN)]
        return got
    if action == "sso_replace":
        return attempt(lambda: own[0].SetSSOEnable(1, recorder("second_action")))
    if action == "extend":
        got = attempt(lambda: own[0].SetInitExtendData("extend-conc"))
        got["configured"] = count(sd.OP_CONFIGURE, sd.ITEM_EXTEND_DATA)
        return got
    if action == "init":
        got = attempt(lambda: own[0].Init(FOLDER, SID_AGAIN))
        got["initialized"] = [c.data.decode() for c in STAND.calls(sd.OP_INITIALIZE)]
        got["created"] = count(sd.OP_CREATE)
        return got
    if action == "uninit":
        return attempt(lambda: own[0].UnInit())
    if action == "drop_own":
        own.clear()  # the last reference, unless another thread's call holds one
        return {"value": None}
    if action == "delete_own":
        return attempt(lambda: native.delete_PyNimboWrapper(own[0]))
    if action == "delete_other":
        others.clear()  # the other object's last reference: destroyed here
        return {"value": None}
    if action in ("signin", "signout", "userinfo"):
        op, method = {"signin": (sd.OP_START_SIGNIN, "SignIn"), "signout": (sd.OP_START_SIGNOUT, "SignOut"),
                      "userinfo": (sd.OP_REQUEST_USERINFO, "GetUserInfo")}[action]
        before = count(op)
        got = attempt(lambda: getattr(own[0], method)())
        got["started"] = count(op) - before
        return got
    if action == "network":
        return attempt(nimbo.CheckIsNetworkAlive)
    if action == "hub":
        return attempt(nimbo.IsHubInstalled)
    raise SystemExit("unknown action %r" % action)


def make_first():
    def first(code):
        codes["first"].append(code)
        if code != sd.ACTION_SSO_SIGNIN or entered.is_set():
            return
        entered.set()
        bounded(proceed, "the go-ahead")
        observed["got"] = act()
        # The module holds the callable for its own call, whatever the
        # action or the other thread did to the object's reference.
        observed["alive"] = running() is not None
        acted.set()
    return first


# Held by the object alone; a partial, because nothing of a running
# partial's call refers to the partial itself.
registered = functools.partial(make_first())
running = weakref.ref(registered)
own[0].SetSSOEnable(1, registered)
registered = None


def enter():
    assert STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None) == 0
    bounded(entered, "the callable to be entered")


def go():
    proceed.set()
    bounded(acted, "the callable's action")
    STAND.wait_idle()  # the callable has returned


def stopping():
    return STAND.kernel_state(kernel) == sd.KERNEL_STOPPING


if other == "idle":
    enter()
    go()
elif other in ("signin_later", "signin_never"):
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.HOLD)
    waiting = Background(target().SignIn)
    STAND.wait_held(sd.ACTION_SIGNIN)
    enter()
    go()
    if other == "signin_later":
        STAND.release_held(sd.ACTION_SIGNIN, wait=None)
        STAND.wait_idle()
    else:
        # The outcome never comes: taking the object down ends the wait.
        obj = target()
        observed["other_got"] = Background(obj.UnInit).outcome() if obj is not None else None
        obj = None
    observed["waiting"] = waiting.outcome()
    waiting = None
elif other == "uninit":
    enter()
    down = Background(target().UnInit)
    poll(stopping, "UnInit to wait for the running callable")
    go()
    observed["other_got"] = down.outcome()
    down = None
elif other == "delete":
    enter()
    down = Background(native.delete_PyNimboWrapper, target())
    poll(stopping, "the destruction to wait for the running callable")
    go()
    observed["other_got"] = down.outcome()
    down = None
elif other == "drop":
    enter()
    down = Background(own.clear)  # the last reference: destroyed on that thread
    poll(stopping, "the destruction to wait for the running callable")
    go()
    observed["other_got"] = down.outcome()
    down = None
elif other == "replace":
    enter()
    observed["other_got"] = Background(target().SetSSOEnable, 1, recorder("second_main")).outcome()
    go()
else:
    raise SystemExit("unknown other %r" % other)

# A take-down that the callable itself made reaches the kernel on a thread
# of the module's own, after the callback has returned: wait for it.
took_down = action == "delete_own" or (action == "uninit" and observed["got"] == {"value": 0})
if took_down:
    poll(lambda: STAND.kernel_state(kernel) != sd.KERNEL_INITIALIZED, "the callable's take-down to reach the kernel")

# What still works afterwards.
gc.collect()
observed["own_kernel"] = STAND.kernel_state(kernel)
# (An object that the callable dropped dies whenever the last call holding
# it ends: nothing is asked of it.)
if action != "drop_own" and observed["own_kernel"] == sd.KERNEL_INITIALIZED and target() is not None:
    observed["post_event"] = STAND.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel)
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=9)
    observed["post_signin"] = Background(target().SignIn).outcome()
observed["codes"] = codes
if action == "extend" and target() is not None:
    obj = target()
    observed["post_init"] = Background(obj.Init, FOLDER, SID_AGAIN).outcome()
    observed["post_extend"] = [c.wide for c in STAND.calls(sd.OP_CONFIGURE, item=sd.ITEM_EXTEND_DATA)]
    obj = None
if action == "delete_other":
    poll(lambda: STAND.kernel_state(kernel_other) == sd.KERNEL_DESTROYED, "the other object's kernel to go")

# Take everything down; no kernel may be left behind.
obj = target()
if obj is not None:
    attempt(obj.SetSSOEnable, 0)
    attempt(obj.UnInit)
obj = None
own.clear()
others.clear()
gc.collect()
poll(lambda: STAND.live_kernels() == 0, "every kernel to be released")
observed["uninit_timeouts"] = STAND.stat(sd.STAT_UNINIT_TIMEOUTS)
report(observed)
