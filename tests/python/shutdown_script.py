"""Leaves the module busy while the interpreter exits: objects set up with
a registered callable, the stand-in firing events at them from two threads
of its own without end, and, depending on the way chosen, a thread waiting
inside the module, objects kept alive by a reference cycle, a callable that
raises, a sys.exit, or a take-down racing the exit.

    shutdown_script.py <way>

Prints "leaving: ..." just before it lets the interpreter exit, so that a
run that ended earlier is told apart. The exit status must be 0 whatever
is still running."""
import gc
import os
import sys
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, os.environ.get("NIMBO_MODULE_DIR", str(ROOT / "build" / ("python%d.%d" % sys.version_info[:2]))))
sys.path.insert(0, str(HERE))

import PyNimboWrapper as nimbo  # noqa: E402
import standin as sd  # noqa: E402

WAYS = ("globals", "waiting thread", "cycle", "raising callable", "sys.exit", "uninit racing exit")

way = WAYS[int(sys.argv[1]) % len(WAYS)]
stand = sd.Standin(os.environ.get("NIMBO_STANDIN_DIR", str(ROOT / "build" / "standin")))
stand.set_flag(sd.FLAG_RECORDING, False)
received = []
arrived = threading.Event()


def on_event(code):
    received.append(code)
    arrived.set()
    if way == "raising callable":
        raise RuntimeError("the application's callable failed")


objects = []
for index in range(3):
    obj = nimbo.PyNimboWrapper()
    result = obj.Init(stand.folder, "shutdown-%d-%d" % (os.getpid(), index))
    assert result == nimbo.NIMBO_RESULT_S_OK, result
    obj.SetSSOEnable(1, on_event)
    objects.append(obj)

kernels = [stand.find_kernel("shutdown-%d-%d" % (os.getpid(), index)) for index in range(3)]
bursts = [stand.burst_start([(1001, 0), (1002, 0), (11, 2)], -1, threads=1, kernel_id=kernel)
          for kernel in kernels[:2]]
assert arrived.wait(sd.WAIT), "no event reached the callable"

if way == "waiting thread":
    # A sign-in whose outcome the stand-in keeps back: the thread is still
    # waiting inside the module when the interpreter exits.
    stand.queue_outcome(sd.ACTION_SIGNIN, flags=sd.HOLD)
    threading.Thread(target=objects[0].SignIn, daemon=True).start()
    stand.wait_held(sd.ACTION_SIGNIN)
elif way == "cycle":
    # Reachable only through a cycle: freed by the collector at exit, if
    # at all, while the events go on.
    class Holder:
        pass
    holder = Holder()
    holder.me = holder
    holder.objects = objects
    objects = None
    gc.disable()
    del holder
elif way == "uninit racing exit":
    # A thread takes an object down while the main thread leaves.
    threading.Thread(target=objects[2].UnInit, daemon=True).start()

print("leaving: %s, %d events received" % (way, len(received)))
sys.stdout.flush()
if way == "sys.exit":
    sys.exit(0)
