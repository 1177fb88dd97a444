"""A child of bench.py: single-sign-on events from the stand-in's threads
to a Python callable, in bursts of two sizes, so that what a burst costs
once (its thread, that thread's first event) drops out of the difference.

    event_costs.py MODULE_DIR STANDIN_DIR SMALL LARGE allocs
        prints the heap allocations of the process during each burst (the
        counter of alloc_preload.cpp must be preloaded)
    event_costs.py MODULE_DIR STANDIN_DIR COUNT 0 burst
        one burst of COUNT events, for a system-call count taken outside
"""
import ctypes
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import SSO_SIGNIN, CountingCallable, load_standin  # noqa: E402


def main():
    module_dir, standin_dir, first, second, mode = sys.argv[1:6]
    sys.path.insert(0, module_dir)
    import _PyNimboWrapper as m
    lib = load_standin(standin_dir)
    lib.NimboStandin_SetFlag(1, 0)  # no call records
    this = m.new_PyNimboWrapper()
    if m.PyNimboWrapper_Init(this, standin_dir, "bench-costs") != 0:
        raise RuntimeError("Init against the stand-in failed")
    kernel = lib.NimboStandin_FindKernel(b"bench-costs")
    cb = CountingCallable()
    m.PyNimboWrapper_SetSSOEnable(this, 1, cb)
    codes = (ctypes.c_int32 * 1)(SSO_SIGNIN)
    reasons = (ctypes.c_int32 * 1)(0)
    attempted, delivered = ctypes.c_int64(), ctypes.c_int64()
    counter = ctypes.CDLL(None) if mode == "allocs" else None
    if counter is not None:
        counter.nimbo_bench_count_stop.restype = ctypes.c_uint64

    def burst(n):
        cb.arm(n)
        if counter is not None:
            counter.nimbo_bench_count_start()
        started = lib.NimboStandin_BurstStart(kernel, codes, reasons, 1, n, 1)
        arrived = cb.done.wait(600)
        counted = counter.nimbo_bench_count_stop() if counter is not None else 0
        if started <= 0 or not arrived or lib.NimboStandin_BurstWait(started, 60000, ctypes.byref(attempted),
                                                                     ctypes.byref(delivered)) != 1:
            raise RuntimeError("the burst of %d events did not complete" % n)
        return counted

    burst(100)  # warm-up: the module's and the interpreter's first-time work
    if mode == "allocs":
        print(burst(int(first)), burst(int(second)))
    else:
        burst(int(first))
    m.PyNimboWrapper_SetSSOEnable(this, 0)
    m.PyNimboWrapper_UnInit(this)
    m.delete_PyNimboWrapper(this)


if __name__ == "__main__":
    main()
