"""One case of the table "what the replaced callable's __del__ does" against
"where it is replaced", run in a process of its own:

    threads_replace_script.py <del_action> <where>

The first registered callable is an object held by the wrapper alone whose
__del__ calls UnInit, Init or SetInitExtendData on that same object. It is
replaced with SetSSOEnable (so that __del__ runs right there):

- main: on the main thread, nothing else going on;
- main_waiting: on the main thread while another thread's SignIn waits for
  an outcome held back (released afterwards);
- callable: from inside the callable itself, on the stand-in's thread
  (__del__ runs there once the call has returned);
- callable_waiting: the same while another thread's SignIn waits.

Prints one RESULT line with what was observed."""
import gc
import sys
import threading
import weakref

from threads_child import FOLDER, STAND, Background, attempt, bounded, import_module, poll, report, sd

nimbo = import_module()
del_action, where = sys.argv[1], sys.argv[2]
SID, SID_AGAIN = "conc-replace", "conc-again"

STAND.reset()
own = [nimbo.PyNimboWrapper()]
assert own[0].Init(FOLDER, SID) == nimbo.NIMBO_RESULT_S_OK
kernel = STAND.find_kernel(SID)
target = weakref.ref(own[0])

deleted = threading.Event()
observed = {"del_action": del_action, "where": where}
later = []


class Old:
    def __call__(self, code):
        if where.startswith("callable") and code == sd.ACTION_SSO_SIGNIN:
            observed["replace_got"] = attempt(own[0].SetSSOEnable, 1, later.append)

    def __del__(self):
        observed["del_on_standin_thread"] = STAND.on_standin_thread()
        if del_action == "uninit":
            observed["del_got"] = attempt(own[0].UnInit)
        elif del_action == "init":
            observed["del_got"] = attempt(own[0].Init, FOLDER, SID_AGAIN)
        elif del_action == "extend":
            observed["del_got"] = attempt(own[0].SetInitExtendData, "extend-replace")
        deleted.set()


own[0].SetSSOEnable(1, Old())

waiting = None
if where.endswith("_waiting"):
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=8, flags=sd.HOLD)
    waiting = Background(target().SignIn)
    STAND.wait_held(sd.ACTION_SIGNIN)

if where.startswith("main"):
    observed["replace_got"] = Background(target().SetSSOEnable, 1, later.append).outcome()
else:
    STAND.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel, wait=None)
bounded(deleted, "the replaced callable's __del__")
STAND.wait_idle()
observed["configured_extend"] = [c.wide for c in STAND.calls(sd.OP_CONFIGURE, item=sd.ITEM_EXTEND_DATA)]

if waiting is not None:
    STAND.release_held(sd.ACTION_SIGNIN, wait=None)
    STAND.wait_idle()
    observed["waiting"] = waiting.outcome()
    waiting = None

if del_action == "uninit":
    # On the library's thread the take-down reaches the kernel on a thread
    # of the module's own, after the callback has returned: wait for it.
    poll(lambda: STAND.kernel_state(kernel) != sd.KERNEL_INITIALIZED, "the take-down to reach the kernel")

# Afterwards: a set-up object still takes events (for the callable that
# replaced the old one) and signs in with its own outcome.
observed["kernel"] = STAND.kernel_state(kernel)
observed["initialized"] = [c.data.decode() for c in STAND.calls(sd.OP_INITIALIZE)]
if observed["kernel"] == sd.KERNEL_INITIALIZED:
    observed["post_event"] = STAND.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel)
    STAND.queue_outcome(sd.ACTION_SIGNIN, reason=9)
    observed["post_signin"] = Background(target().SignIn).outcome()
observed["later"] = list(later)
if del_action == "extend":
    observed["post_init"] = Background(target().Init, FOLDER, SID_AGAIN).outcome()
    observed["applied"] = [c.wide for c in STAND.calls(sd.OP_CONFIGURE, item=sd.ITEM_EXTEND_DATA)]

attempt(target().SetSSOEnable, 0)
attempt(target().UnInit)
own.clear()
gc.collect()
poll(lambda: STAND.live_kernels() == 0, "every kernel to be released")
report(observed)
