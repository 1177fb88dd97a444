"""Lifetime 2 of the embedding case: the module imported again. The first
lifetime's object stays dead (its events dropped, its callable never
called); an object of this lifetime works as the first one did."""
import os
import sys
import threading

sys.path[:0] = [os.environ["NIMBO_MODULE_DIR"], os.environ["NIMBO_TESTS_DIR"]]
import embed_common  # noqa: E402

sd, nimbo, standin = embed_common.start()

first = standin.find_kernel("first-lifetime")
# The first lifetime's object, its kernel and its bursts are still there.
assert standin.kernel_state(first) == sd.KERNEL_INITIALIZED, standin.kernel_state(first)
at_end = embed_calls_at_end(1)  # noqa: F821
assert at_end >= 1000, at_end

# The library's threads go on delivering to the first object: on the
# worker thread (which kept a thread state in the first lifetime) and on
# the burst threads; a bounded number of them, counted by the stand-in.
for _ in range(3):
    assert standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=first) == 1
embed_common.wait_for_deliveries(standin, first, 20000)
assert embed_calls(1) == at_end, (embed_calls(1), at_end)  # noqa: F821

# An object of this lifetime: Init, SignIn, its callable on the worker
# thread and on new threads, UnInit.
w = nimbo.PyNimboWrapper()
assert w.Init(standin.folder, "second-lifetime") == 0
second = standin.find_kernel("second-lifetime")
assert w.SignIn("second-token") == 0
w.SetSSOEnable(1, embed_callable(2))  # noqa: F821
assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=second) == 1
assert embed_calls(2) == 1  # noqa: F821

seen = []
local = threading.local()


def per_thread(code):
    local.count = getattr(local, "count", 0) + 1
    seen.append((code, threading.get_ident(), local.count, threading.get_native_id()))


w.SetSSOEnable(1, per_thread)
for _ in range(2):
    assert standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=second) == 1
# On the worker thread that kept a thread state in the first lifetime: that
# state is never restored; the thread has one of this lifetime's.
assert [native for _, _, _, native in seen] == [int(os.environ["NIMBO_EMBED_WORKER"])] * 2, seen
burst = standin.burst_start([(sd.ACTION_SSO_SIGNIN, 0)], count=200, threads=2, kernel_id=second)
assert standin.burst_wait(burst, timeout=60) == (400, 400)
assert len(seen) == 402, len(seen)
# Each thread counted its own events in one threading.local().
by_thread = {}
for code, ident, count, _ in seen:
    by_thread.setdefault(ident, []).append(count)
for counts in by_thread.values():
    assert counts == list(range(1, len(counts) + 1)), counts
assert w.UnInit() == 0
assert embed_calls(1) == at_end, (embed_calls(1), at_end)  # noqa: F821
# Ends the first lifetime's bursts before the process exits.
standin.reset()
print("SECOND ok", embed_calls(1), embed_calls(2))  # noqa: F821
