"""Lifetime 1 of the embedding case: an object set up, its callable called
by the library's threads, left alive as the interpreter is finalised."""
import os
import sys
import threading

sys.path[:0] = [os.environ["NIMBO_MODULE_DIR"], os.environ["NIMBO_TESTS_DIR"]]
import embed_common  # noqa: E402

sd, nimbo, standin = embed_common.start()

w = nimbo.PyNimboWrapper()
assert w.Init(standin.folder, "first-lifetime") == 0
kernel = standin.find_kernel("first-lifetime")
# One event on the stand-in's worker thread, which keeps its thread state
# from here on; the thread is named to the next lifetime through the
# process's environment.
workers = []
w.SetSSOEnable(1, lambda code: workers.append(threading.get_native_id()))
assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
os.environ["NIMBO_EMBED_WORKER"] = str(workers[0])
# Then the counting callable, called there and by bursts on threads of
# their own that never stop.
w.SetSSOEnable(1, embed_callable(1))  # noqa: F821 (the embedding program's)
assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
assert embed_calls(1) == 1  # noqa: F821
standin.burst_start([(sd.ACTION_SSO_SIGNIN, 0), (sd.ACTION_SSO_SIGNOUT, 0)], count=-1, threads=4, kernel_id=kernel)
embed_common.wait_for_deliveries(standin, kernel, 1000)

# Left alive: in builtins, as an application would keep it, and with one
# reference that nothing gives back, so that finalisation never frees it.
import builtins  # noqa: E402
import ctypes  # noqa: E402
builtins.kept_object = w
ctypes.pythonapi.Py_IncRef(ctypes.py_object(w))
print("FIRST", kernel, embed_calls(1))  # noqa: F821
