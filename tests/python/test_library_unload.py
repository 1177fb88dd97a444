"""UnInit lets go of the library, and the last one out unloads it.

Each case runs in a child process of its own that loads nothing but the
module and the stand-in (this file, run as a script): the test controls
hold the library through ctypes while they are open, so a child opens them
only where it needs them and closes them again before UnInit, and then
UnInit's FreeLibrary is the last reference. Whether the library is still
there is read from the process's own mapping list (/proc/self/maps).

- A cycle of Init, SignIn and UnInit leaves the library unmapped; a later
  Init loads it again and works.
- UnInit unloads it while burst threads of the library run (1 and 16
  threads, the child held to one processor so that a thread is caught in
  the library's code as it goes), round after round: the library's unload
  step ends and joins its threads before the loader unmaps the code, so
  the child neither crashes nor hangs.
"""
import ctypes
import faulthandler
import json
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
LIBRARY = "NimboLib.dll"

if __name__ != "__main__":
    import pytest

    import threads_harness

    pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")

    def run_child(*args):
        return threads_harness.run(Path(__file__).name, *args).expect_clean()

    def test_uninit_unloads_the_library_and_a_later_init_loads_it_again():
        result = run_child("cycle")
        assert result == {"after_init": True, "sign_in": 0, "after_uninit": False,
                          "again_init": 0, "again_mapped": True, "again_sign_in": 0, "again_after_uninit": False}

    @pytest.mark.parametrize("threads", [1, 16])
    def test_uninit_unloads_the_library_while_its_bursts_run(threads):
        rounds = 50
        result = run_child("bursts", threads, rounds)
        # Every round's burst had reached the kernel before UnInit, and the
        # library was gone after every UnInit.
        assert result == {"rounds": rounds, "reached": rounds, "unloaded": rounds}


# ------------------------------------------------------------------ the child

def _mapped(path):
    with open("/proc/self/maps") as maps:
        return any(line.rstrip("\n").endswith(path) for line in maps)


def _wait_unmapped(path, timeout):
    """Whether the library left the mapping list within `timeout` seconds
    (UnInit may hand the last release to a thread of the module's own)."""
    deadline = time.monotonic() + timeout
    while _mapped(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _child(case, *args):
    faulthandler.dump_traceback_later(float(os.environ.get("NIMBO_THREADS_WATCHDOG", "30")), exit=True)
    sys.path.insert(0, os.environ.get("NIMBO_MODULE_DIR", str(ROOT / "build" / ("python%d.%d" % sys.version_info[:2]))))
    sys.path.insert(0, str(HERE))
    import _ctypes

    import PyNimboWrapper
    import standin as sd

    folder = str(sd.default_dir().resolve())
    path = os.path.join(folder, LIBRARY)
    result = {}
    if case == "cycle":
        assert not _mapped(path)
        obj = PyNimboWrapper.PyNimboWrapper()
        assert obj.Init(folder, "unload-cycle") == 0
        result["after_init"] = _mapped(path)
        result["sign_in"] = obj.SignIn()
        assert obj.UnInit() == 0
        result["after_uninit"] = not _wait_unmapped(path, sd.WAIT)
        if result["after_uninit"]:
            return _report(result)  # still there: the rest would only wait again
        result["again_init"] = obj.Init(folder, "unload-cycle")
        result["again_mapped"] = _mapped(path)
        result["again_sign_in"] = obj.SignIn()
        assert obj.UnInit() == 0
        result["again_after_uninit"] = not _wait_unmapped(path, sd.WAIT)
    elif case == "bursts":
        threads, rounds = int(args[0]), int(args[1])
        # One processor: a burst thread that has counted itself out is
        # often still in the library's code when UnInit goes on.
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        result.update(rounds=0, reached=0, unloaded=0)
        obj = PyNimboWrapper.PyNimboWrapper()
        for index in range(rounds):
            sid = "unload-bursts-%d" % index
            assert obj.Init(folder, sid) == 0
            controls = sd.Standin(folder)
            kernel = controls.find_kernel(sid)
            controls.burst_start([(sd.ACTION_SSO_SIGNIN, 0), (sd.ACTION_SSO_SIGNOUT, 0)], -1, threads=threads,
                                 kernel_id=kernel)
            deadline = time.monotonic() + sd.WAIT
            while controls.kernel_deliveries(kernel) < threads and time.monotonic() < deadline:
                time.sleep(0.001)
            if controls.kernel_deliveries(kernel) >= threads:
                result["reached"] += 1
            # The controls let go: the module's reference is the last.
            _ctypes.dlclose(controls.lib._handle)
            controls = None
            assert obj.UnInit() == 0
            result["rounds"] += 1
            if not _wait_unmapped(path, sd.WAIT):
                break  # still there: the later rounds would only wait again
            result["unloaded"] += 1
    else:
        raise SystemExit("unknown case %r" % case)
    _report(result)


def _report(result):
    sys.stdout.write("RESULT %s\n" % json.dumps(result, sort_keys=True))
    sys.stdout.flush()


if __name__ == "__main__":
    _child(*sys.argv[1:])
