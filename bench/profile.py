#!/usr/bin/env python3
"""One path of the benchmark suite run alone, for a profiler to look at:
the module's SignIn() or GetAccessToken() (--side module), the same work
done by the stand-in for the bare native callback of the limits extension
(--side bare), or the limits extension's floor of that path without a
library (--side floor: roundtrip_floor, reader_floor), set up as
bench/bench.py sets it up and on the same processors.

    profile.py --module-dir DIR --standin-dir DIR --limits-dir DIR
               --path roundtrip|reader --side module|bare|floor --calls N
               [--placement one|free] [--cpu N] [--nice N]

Prints the nanoseconds per call. --calls 0 does the set-up and the take-down
alone, so that a profiler's counts for N calls less those for 0 are the
calls' own. bench/profile.sh drives it under perf and callgrind.
"""
import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (bench/bench.py, beside this file)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module-dir", required=True)
    ap.add_argument("--standin-dir", required=True)
    ap.add_argument("--limits-dir", required=True)
    ap.add_argument("--path", choices=("roundtrip", "reader"), required=True)
    ap.add_argument("--side", choices=("module", "bare", "floor"), required=True)
    ap.add_argument("--calls", type=int, required=True)
    ap.add_argument("--placement", choices=("one", "free"), default="one")
    ap.add_argument("--cpu", type=int)
    ap.add_argument("--nice", type=int, default=-20)
    args = ap.parse_args(argv)
    args.smoke = True  # the suite's own counts are not used
    suite = bench.Suite(args)
    try:
        suite.setup()
        m, lim, this, n = suite.m, suite.lim, suite.this, args.calls
        suite.lib.NimboStandin_SetText(bench.STANDIN_TEXT_ACCESS_TOKEN, bench.TOKEN, len(bench.TOKEN))
        with suite.placement:
            start = time.perf_counter_ns()
            if args.path == "roundtrip":
                if args.side == "module":
                    bench.plain_loop(m.PyNimboWrapper_SignIn, this)(n)
                elif args.side == "bare":
                    lim.bare_roundtrip(n)
                else:
                    bench.plain_loop(lim.roundtrip_floor, this)(n)
            else:
                if args.side == "module":
                    bench.call_loop(m.PyNimboWrapper_GetAccessToken, this)(n)
                elif args.side == "bare":
                    lim.bare_read(n)
                else:
                    bench.call_loop(lim.reader_floor, this)(n)
            elapsed = time.perf_counter_ns() - start
        print("%s %s: %d calls, %.1f ns per call" % (args.side, args.path, n, elapsed / n if n else 0.0))
    finally:
        for part in ("handoff", "ck"):  # made by setup
            if hasattr(suite, part):
                getattr(suite, part).close()
        suite.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
