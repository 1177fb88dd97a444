#!/usr/bin/env python3
"""One object taken down and set up again, over and over, while other
threads keep calling it and the stand-in fires events at it.

Every call must return (a call that was waiting for an outcome when the
object was taken down included), and the process must not crash. A
watchdog ends the run with every thread's traceback (exit status 3) when a
thread makes no progress for --stall seconds.

    takedown.py [--threads 4] [--cycles 300] [--stall 10]

Exit status 0 when every thread finished.
"""
import argparse
import faulthandler
import os
import random
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("NIMBO_MODULE_DIR", str(ROOT / "build" / ("python%d.%d" % sys.version_info[:2]))))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import standin as sd  # noqa: E402

SID = "takedown-product-sid"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--cycles", type=int, default=300, help="UnInit and Init pairs")
    parser.add_argument("--stall", type=float, default=10.0)
    args = parser.parse_args(argv)

    import PyNimboWrapper as nimbo
    standin = sd.Standin(os.environ.get("NIMBO_STANDIN_DIR", str(ROOT / "build" / "standin")))
    standin.reset()
    standin.set_flag(sd.FLAG_RECORDING, False)
    # Outcomes a little late, so that calls are still waiting for them when
    # the object is taken down.
    for action in (sd.ACTION_SIGNIN, sd.ACTION_SIGNOUT, sd.ACTION_USERINFO):
        standin.set_default_outcome(action, delay_ms=2)

    obj = nimbo.PyNimboWrapper()
    assert obj.Init(standin.folder, SID) == nimbo.NIMBO_RESULT_S_OK
    received = []
    obj.SetSSOEnable(1, received.append)

    last = {}
    done = threading.Event()
    calls = [0]

    def user(index):
        name = "user%d" % index
        rng = random.Random(index)
        methods = [obj.SignIn, obj.SignOut, obj.GetUserInfo, obj.GetSignInUrl, obj.GetAccessToken,
                   obj.GetMemberToken, obj.GetRefreshToken, lambda: obj.SetMemberToken("m"),
                   lambda: obj.SetRefreshToken("r"), lambda: obj.SetSSOEnable(1, received.append)]
        while not done.is_set():
            last[name] = time.monotonic()
            rng.choice(methods)()
            calls[0] += 1
        last.pop(name, None)

    def watchdog():
        while not done.wait(1.0):
            now = time.monotonic()
            stalled = [name for name, at in list(last.items()) if now - at > args.stall]
            if stalled:
                sys.stderr.write("takedown: no progress for %ss in %s\n" % (args.stall, ", ".join(sorted(stalled))))
                faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
                sys.stderr.flush()
                os._exit(3)

    burst = standin.burst_start([(1001, 0), (11, 2), (1002, 0)], -1, threads=2)
    threading.Thread(target=watchdog, daemon=True).start()
    users = [threading.Thread(target=user, args=(i,), daemon=True) for i in range(args.threads)]
    for t in users:
        t.start()
    for _ in range(args.cycles):
        last["takedown"] = time.monotonic()
        obj.UnInit()
        obj.Init(standin.folder, SID)
    last.pop("takedown", None)
    done.set()
    deadline = time.monotonic() + args.stall
    for t in users:
        t.join(max(0.0, deadline - time.monotonic()))
    standin.burst_stop(burst)
    standin.burst_wait(burst)
    alive = [t.name for t in users if t.is_alive()]
    obj.UnInit()
    print("takedown: %d cycles, %d calls, %d events received, threads still running: %d"
          % (args.cycles, calls[0], len(received), len(alive)))
    return 1 if alive else 0


if __name__ == "__main__":
    sys.exit(main())
