"""What both lifetimes of the embedding case start with: a watchdog, the
proxy module and the stand-in's controls."""
import faulthandler
import os
import time


def start():
    # Dumps every thread's stack and ends the process if the case hangs.
    faulthandler.dump_traceback_later(int(os.environ["NIMBO_EMBED_WATCHDOG"]), exit=True)
    import standin as sd
    import PyNimboWrapper as nimbo
    return sd, nimbo, sd.Standin(os.environ["NIMBO_STANDIN_DIR"])


def wait_for_deliveries(standin, kernel, count, patience=60.0):
    """Waits until the library has made `count` more callbacks to the kernel
    (the stand-in counts a running burst's in batches), at most `patience`
    seconds."""
    target = standin.kernel_deliveries(kernel) + count
    deadline = time.monotonic() + patience
    while standin.kernel_deliveries(kernel) < target:
        assert time.monotonic() < deadline, "no %d callbacks to kernel %d within %ss" % (count, kernel, patience)
        time.sleep(0.01)
