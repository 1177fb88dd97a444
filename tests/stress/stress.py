#!/usr/bin/env python3
"""Stress run of the module against the stand-in service library.

Worker threads (8 by default) make mixed calls (20,000 each by default):
sign-in with and without a token, sign-out, the profile, the four readers,
the two token writers and SetSSOEnable, half of them on objects that every
worker shares and half on an object of the worker's own, which it takes
down, drops and makes anew every so often. Meanwhile the stand-in fires
events 1001, 1002 and 11 from two threads of its own at a high rate into
the registered callables of the shared objects, a churn thread creates,
sets up, takes down and drops further objects, and the workers fire single
events at their own objects.

Exactly-once delivery is checked per object. Each object has a tally that
its callables (several, swapped by SetSSOEnable) count into:
 - a shared object always has one of its callables registered (SetSSOEnable
   on it always passes one), is set up for the whole run, and takes the
   bursts, which run in rounds of a fixed number of events: its tally must
   equal the forwarded events of every round made to it (codes 1001 and
   1002, and 11 with reason 2; 11 with reason 0 is in the rounds too and
   must not arrive);
 - a worker's own object is changed only by its worker, which fires single
   events at it and waits for each: the tally must grow by the callbacks
   made while a callable is registered, and stay as it is while none is
   (after SetSSOEnable without one, and after UnInit).

A watchdog fails the run (every thread's traceback on stderr, exit status
3) when a worker or the burst driver makes no progress for --stall seconds.

Figures are printed at the end (and as one JSON line with --json). Exit
status 0 when every check held, 1 when one failed.

    stress.py [--threads 8] [--calls 20000] [--seed 1] [--stall 60] [--json]

The built module and the stand-in are found as the tests find them:
NIMBO_MODULE_DIR and NIMBO_STANDIN_DIR, by default build/python<version>
and build/standin.
"""
import argparse
import faulthandler
import gc
import itertools
import json
import os
import random
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ.get("NIMBO_MODULE_DIR", str(ROOT / "build" / ("python%d.%d" % sys.version_info[:2]))))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import standin as sd  # noqa: E402  (after the path is set)

SID = "stress-product-sid"
FORWARDED = (1001, 1002, 11)
# One round of a burst: event i of a stand-in thread is PATTERN[i % 4].
PATTERN = [(1001, 0), (11, 2), (1002, 7), (11, 0)]


def forwarded_in(pattern, count):
    """Events of the first `count` of a thread's round that reach a callable."""
    total = 0
    for i, (code, reason) in enumerate(pattern):
        n = len(range(i, count, len(pattern)))
        if code in (1001, 1002) or (code == 11 and reason == 2):
            total += n
    return total


class Tally:
    """What the callables of one object received. Counting uses C-level
    operations only, so that callbacks on several threads never lose an
    update."""

    def __init__(self):
        self._codes = {code: itertools.count() for code in FORWARDED}
        self._other = []

    def count(self, code):
        counter = self._codes.get(code)
        if counter is None:
            self._other.append(code)
        else:
            next(counter)

    def total(self):
        return sum(self.by_code().values())

    def by_code(self):
        # Reading a count advances it: copy them into new counters.
        out = {}
        for code in FORWARDED:
            n = next(self._codes[code])
            self._codes[code] = itertools.count(n)
            out[code] = n
        return out

    @property
    def unexpected(self):
        return list(self._other)


class Counter:
    """A callable for SetSSOEnable, counting into a tally."""

    def __init__(self, tally):
        self.tally = tally

    def __call__(self, *args):
        if len(args) != 1:
            self.tally._other.append(args)
            return
        self.tally.count(args[0])


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, text):
        with self.lock:
            if len(self.items) < 50:
                self.items.append(text)

    def __bool__(self):
        return bool(self.items)


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = 0                # calls into the module
        self.exceptions = 0           # exceptions raised by those calls
        self.events_fired = 0         # events the stand-in generated
        self.events_delivered = 0     # events that reached a registered callable
        self.objects_made = 0
        self.by_call = {}

    def add(self, **counts):
        with self.lock:
            for key, value in counts.items():
                setattr(self, key, getattr(self, key) + value)


class Progress:
    """Last moment each participant made progress, for the watchdog."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last = {}
        self.done = set()

    def tick(self, name):
        self.last[name] = time.monotonic()

    def finish(self, name):
        with self.lock:
            self.done.add(name)

    def stalled(self, limit):
        now = time.monotonic()
        with self.lock:
            return [name for name, at in self.last.items() if name not in self.done and now - at > limit]


def watchdog(progress, figures, limit, stop):
    while not stop.wait(1.0):
        stalled = progress.stalled(limit)
        if stalled:
            sys.stdout.flush()
            sys.stderr.write("\nstress: no progress for %ss in %s; every thread's traceback follows\n"
                             % (limit, ", ".join(sorted(stalled))))
            sys.stderr.write("stress: so far %d calls, %d events fired, %d delivered\n"
                             % (figures.calls, figures.events_fired, figures.events_delivered))
            sys.stderr.flush()
            faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
            sys.stderr.flush()
            os._exit(3)


class Shared:
    """An object that every worker uses, set up for the whole run."""

    def __init__(self, nimbo, standin, index):
        self.name = "shared%d" % index
        self.obj = nimbo.PyNimboWrapper()
        result = self.obj.Init(str(standin.folder), "%s-%s" % (SID, self.name))
        if result != nimbo.NIMBO_RESULT_S_OK:
            raise RuntimeError("Init of %s gave %d" % (self.name, result))
        self.kernel = standin.last_kernel_id_for("%s-%s" % (SID, self.name))
        self.tally = Tally()
        self.callables = [Counter(self.tally) for _ in range(3)]
        self.obj.SetSSOEnable(1, self.callables[0])
        self.expected = 0   # forwarded events of the bursts made to it
        self.rounds = 0


class Own:
    """A worker's own object; only its worker touches it."""

    def __init__(self, nimbo, standin, name, figures):
        self.obj = nimbo.PyNimboWrapper()
        figures.add(objects_made=1)
        result = self.obj.Init(str(standin.folder), "%s-%s" % (SID, name))
        if result != nimbo.NIMBO_RESULT_S_OK:
            raise RuntimeError("Init of %s's object gave %d" % (name, result))
        self.kernel = standin.last_kernel_id_for(SID + "-" + name)
        self.tally = Tally()
        self.callables = [Counter(self.tally), Counter(self.tally)]
        self.registered = None
        self.expected = 0


class Run:
    def __init__(self, nimbo, standin, args):
        self.nimbo = nimbo
        self.standin = standin
        self.args = args
        self.figures = Figures()
        self.failures = Failures()
        self.progress = Progress()
        self.workers_done = threading.Event()
        self.shared = [Shared(nimbo, standin, i) for i in range(args.shared)]
        self.checked_objects = 0
        self.churn_tally = Tally()  # what the churned objects' callables received (not checked)

    # ------------------------------------------------------------ calls
    def call(self, name, fn, *call_args):
        try:
            result = fn(*call_args)
        except Exception as error:  # every argument here is valid: any exception is a fault
            self.figures.add(calls=1, exceptions=1)
            self.failures.add("%s raised %r" % (name, error))
            return None
        self.figures.add(calls=1)
        return result

    def check_profile(self, where, profile, whole):
        keys = ["UserID", "UserName", "Email", "SubsMgmtLink", "ReferralProgramURL"]
        if not isinstance(profile, dict):
            self.failures.add("%s: GetUserInfo gave %r" % (where, profile))
        elif profile == {} and not whole:
            return  # an overlapping request's cycle was ended by another thread's
        elif list(profile) != keys or profile != sd.DEFAULT_PROFILE:
            self.failures.add("%s: GetUserInfo gave %r" % (where, profile))

    def one_call(self, rng, target, own, where):
        """One mixed call on `target` (a PyNimboWrapper); `own` tells whether
        only this thread uses it (then every answer is exact)."""
        n = self.nimbo
        obj = target.obj
        op = rng.randrange(12)
        ok = n.NIMBO_RESULT_S_OK
        unknown = n.NIMBO_RESULT_E_UNKNOWN
        if op == 0:
            r = self.call("SignIn", obj.SignIn)
            if r != ok and (own or r != unknown):
                self.failures.add("%s: SignIn() gave %r" % (where, r))
        elif op == 1:
            r = self.call("SignIn", obj.SignIn, "token-%d" % rng.randrange(1000))
            if r != ok and (own or r != unknown):
                self.failures.add("%s: SignIn(token) gave %r" % (where, r))
        elif op == 2:
            r = self.call("SignOut", obj.SignOut)
            if not isinstance(r, int):
                self.failures.add("%s: SignOut gave %r" % (where, r))
        elif op == 3:
            self.check_profile(where, self.call("GetUserInfo", obj.GetUserInfo), own)
        elif op in (4, 5, 6, 7):
            reader = (obj.GetSignInUrl, obj.GetAccessToken, obj.GetMemberToken, obj.GetRefreshToken)[op - 4]
            r = self.call(reader.__name__, reader)
            if r is not None and not isinstance(r, str):
                self.failures.add("%s: %s gave %r" % (where, reader.__name__, r))
            if op == 4 and r != sd.DEFAULT_SIGNIN_URL:
                self.failures.add("%s: GetSignInUrl gave %r" % (where, r))
        elif op in (8, 9):
            writer = obj.SetMemberToken if op == 8 else obj.SetRefreshToken
            r = self.call(writer.__name__, writer, "t%d" % rng.randrange(10 ** 6))
            if r != ok:
                self.failures.add("%s: %s gave %r" % (where, writer.__name__, r))
        else:
            enable = rng.choice((0, 1, True, 7))
            if not own:
                # A shared object always keeps one of its callables.
                self.call("SetSSOEnable", obj.SetSSOEnable, enable, rng.choice(target.callables))
            else:
                choice = rng.randrange(4)
                if choice == 0:
                    self.call("SetSSOEnable", obj.SetSSOEnable, enable)
                    target.registered = None
                elif choice == 1:
                    self.call("SetSSOEnable", obj.SetSSOEnable, enable, None)
                    target.registered = None
                else:
                    callable_ = target.callables[choice - 2]
                    self.call("SetSSOEnable", obj.SetSSOEnable, enable, callable_)
                    target.registered = callable_

    def fire_at_own(self, rng, own, where):
        """Single events at the worker's own object, each waited for."""
        code, reason = rng.choice(PATTERN)
        made = self.standin.fire(code, reason=reason, kernel_id=own.kernel)
        self.figures.add(events_fired=1)
        if made != 1:
            self.failures.add("%s: an event to its own set-up kernel made %d callbacks" % (where, made))
        if own.registered is not None and (code in (1001, 1002) or reason == 2):
            own.expected += made
        total = own.tally.total()
        if total != own.expected:
            self.failures.add("%s: its callables received %d events, %d expected (last %d/%d, callable %s)"
                              % (where, total, own.expected, code, reason,
                                 "registered" if own.registered is not None else "none"))
            own.expected = total  # report each loss or duplicate once

    def retire_own(self, own, where):
        """Takes a worker's object down and drops it; events at its kernel
        afterwards reach nobody."""
        n = self.nimbo
        r = self.call("UnInit", own.obj.UnInit)
        if r != n.NIMBO_RESULT_S_OK:
            self.failures.add("%s: UnInit gave %r" % (where, r))
        before = own.tally.total()
        made = self.standin.fire_any(1001, kernel_id=own.kernel)
        self.figures.add(events_fired=1)
        if made > 0 or own.tally.total() != before:
            self.failures.add("%s: an event after UnInit was delivered" % where)
        if before != own.expected:
            self.failures.add("%s: its callables received %d events, %d expected" % (where, before, own.expected))
        self.figures.add(events_delivered=before)
        self.checked_objects += 1
        own.obj = None

    def worker(self, index):
        name = "worker%d" % index
        rng = random.Random(self.args.seed * 1000 + index)
        own = Own(self.nimbo, self.standin, name, self.figures)
        renew = max(50, self.args.calls // 8)
        for i in range(self.args.calls):
            self.progress.tick(name)
            if rng.random() < 0.5 and self.shared:
                target = rng.choice(self.shared)
                self.one_call(rng, target, False, "%s on %s" % (name, target.name))
            else:
                self.one_call(rng, own, True, "%s on its own object" % name)
                if rng.random() < 0.15:
                    self.fire_at_own(rng, own, name)
            if (i + 1) % renew == 0:
                self.retire_own(own, name)
                own = None
                if rng.random() < 0.3:
                    gc.collect()
                own = Own(self.nimbo, self.standin, name, self.figures)
        self.retire_own(own, name)
        self.progress.finish(name)

    # ------------------------------------------------------------ the stand-in's threads
    def burst_driver(self):
        """Rounds of two stand-in threads firing at one shared object, in
        turn, until the workers are done."""
        name = "burst driver"
        per_thread = self.args.burst
        codes = PATTERN
        for turn in itertools.count():
            self.progress.tick(name)
            if self.workers_done.is_set() or not self.shared:
                break
            target = self.shared[turn % len(self.shared)]
            burst = self.standin.burst_start(codes, per_thread, threads=2, kernel_id=target.kernel)
            attempted, delivered = self.standin.burst_wait(burst, timeout=self.args.stall)
            self.figures.add(events_fired=attempted)
            if attempted != 2 * per_thread or delivered != attempted:
                self.failures.add("burst at %s: %d events attempted, %d delivered, %d wanted"
                                  % (target.name, attempted, delivered, 2 * per_thread))
            target.expected += 2 * forwarded_in(codes, per_thread)
            target.rounds += 1
        self.progress.finish(name)

    def churn(self):
        """Objects made, set up, taken down and dropped in every order."""
        name = "churn"
        n = self.nimbo
        rng = random.Random(self.args.seed * 7919)
        tally = self.churn_tally
        while not self.workers_done.is_set():
            self.progress.tick(name)
            obj = n.PyNimboWrapper()
            self.figures.add(objects_made=1)
            way = rng.randrange(5)
            if way == 0:
                pass  # never set up
            elif way == 1:
                obj.SetSSOEnable(1, Counter(tally))  # before Init
                self.call("Init", obj.Init, str(self.standin.folder), SID + "-churn")
            else:
                self.call("Init", obj.Init, str(self.standin.folder), SID + "-churn")
                obj.SetSSOEnable(1, Counter(tally))
                self.call("SignIn", obj.SignIn)
                if way != 2:
                    self.call("UnInit", obj.UnInit)  # way 2: dropped while set up
            del obj
            if rng.random() < 0.2:
                gc.collect()
        self.progress.finish(name)

    # ------------------------------------------------------------ the run
    def execute(self):
        threads = [threading.Thread(target=self.guard, args=(self.worker, i), name="worker%d" % i, daemon=True)
                   for i in range(self.args.threads)]
        helpers = [threading.Thread(target=self.guard, args=(self.burst_driver,), name="burst driver", daemon=True),
                   threading.Thread(target=self.guard, args=(self.churn,), name="churn", daemon=True)]
        for t in threads + helpers:
            t.start()
        for t in threads:
            t.join()
        self.workers_done.set()
        for t in helpers:
            t.join()

        self.figures.add(events_delivered=self.churn_tally.total())
        for s in self.shared:
            got = s.tally.by_code()
            total = sum(got.values())
            self.figures.add(events_delivered=total)
            if total != s.expected:
                self.failures.add("%s: its callables received %d events (%r), %d expected from %d rounds"
                                  % (s.name, total, got, s.expected, s.rounds))
            if s.tally.unexpected:
                self.failures.add("%s: unexpected calls %r" % (s.name, s.tally.unexpected[:5]))
            self.checked_objects += 1
            r = s.obj.UnInit()
            if r != self.nimbo.NIMBO_RESULT_S_OK:
                self.failures.add("%s: UnInit gave %r" % (s.name, r))

    def guard(self, fn, *args):
        try:
            fn(*args)
        except BaseException as error:
            import traceback
            self.failures.add("%s stopped: %s" % (threading.current_thread().name,
                                                  "".join(traceback.format_exception_only(type(error), error)).strip()))
            self.progress.finish(threading.current_thread().name)


class StressStandin(sd.Standin):
    def last_kernel_id_for(self, sid):
        kernel = self.find_kernel(sid)
        assert kernel > 0, "no kernel for %s" % sid
        return kernel

    def fire_any(self, code, kernel_id):
        """An event to a kernel that may be gone: the number of callbacks."""
        n = self.lib.NimboStandin_FireEvent(kernel_id, code, 0, sd.DATA_VALUE, None, 0, int(sd.WAIT * 1000))
        return 0 if n == -3 else n


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=8, help="worker threads (8)")
    parser.add_argument("--calls", type=int, default=20000, help="calls per worker (20000)")
    parser.add_argument("--shared", type=int, default=2, help="objects shared by all workers (2)")
    parser.add_argument("--burst", type=int, default=2000, help="events per stand-in thread and round (2000)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--stall", type=float, default=60.0, help="seconds without progress that fail the run (60)")
    parser.add_argument("--json", action="store_true", help="also print the figures as one JSON line")
    args = parser.parse_args(argv)

    import PyNimboWrapper as nimbo
    standin = StressStandin(os.environ.get("NIMBO_STANDIN_DIR", str(ROOT / "build" / "standin")))
    standin.reset()
    standin.set_flag(sd.FLAG_RECORDING, False)  # counters only: the records would grow without bound

    stop = threading.Event()
    run = Run(nimbo, standin, args)
    threading.Thread(target=watchdog, args=(run.progress, run.figures, args.stall, stop), daemon=True).start()
    start = time.monotonic()
    run.execute()
    wall = time.monotonic() - start
    stop.set()
    standin.wait_idle()
    gc.collect()

    f = run.figures
    figures = {
        "threads": args.threads,
        "calls_per_thread": args.calls,
        "calls": f.calls,
        "exceptions": f.exceptions,
        "events_fired": f.events_fired,
        "events_delivered": f.events_delivered,
        "objects_made": f.objects_made + len(run.shared),
        "objects_checked": run.checked_objects,
        "standin_callbacks": standin.stat(sd.STAT_DELIVERED),
        "standin_dropped": standin.stat(sd.STAT_DROPPED),
        "live_kernels_after": standin.live_kernels(),
        "wall_seconds": round(wall, 2),
        "failures": list(run.failures.items),
    }
    if figures["live_kernels_after"] != 0:
        run.failures.add("%d kernels still alive after every object was dropped" % figures["live_kernels_after"])
        figures["failures"] = list(run.failures.items)
    print("stress: %d threads x %d calls: %d calls made, %d exceptions, %d events fired, "
          "%d delivered to a registered callable, %d objects made, %d checked exactly-once, %.1f s"
          % (args.threads, args.calls, f.calls, f.exceptions, f.events_fired, f.events_delivered,
             figures["objects_made"], run.checked_objects, wall))
    for failure in run.failures.items:
        print("stress: FAILED: %s" % failure)
    if args.json:
        print(json.dumps(figures, sort_keys=True))
    sys.stdout.flush()
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
