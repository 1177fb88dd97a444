#!/usr/bin/env python3
"""Where the module's round trip and reader spend their time beyond the
bare path: each path of bench/profile.py (the module, the stand-in with a
bare native callback, the floor without a library) run under perf and
callgrind, and the counts per call set side by side.

    profile_report.py --build DIR --python PYTHON [--out DIR]
                      [--roundtrips N] [--reads N] [--quick]

Every count is per call: that of a run of N calls less that of a run of no
calls (the same set-up and take-down), over N. Counted:
  context switches, futex calls, system calls   perf stat, on one processor
                                                as bench.py measures
  instructions                                  callgrind: user-space
                                                instructions of all threads
  mutex locks, allocations, condition waits     callgrind: calls of
                                                pthread_mutex_lock, malloc,
                                                the condition variables'
                                                waits and wakes
Then, for the module's side: its functions by instructions per call
(inclusive), who takes the mutexes and who allocates, and where the
threads of the round trip block (perf's sched_switch with call stacks).

Instruction counts come from a simulator and are exact to within the
set-up's own variation (a few hundred thousand instructions, so a few per
call at the default counts); times are not measured here: bench.py does.
A lock-prefixed instruction or a thread switch costs far more than its
count suggests, which is why the switches, futex calls and mutex locks are
counted apart.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

SIDES = ("module", "bare", "floor")
PERF_EVENTS = ("context-switches", "syscalls:sys_enter_futex", "raw_syscalls:sys_enter")
PERF_NAMES = {"context-switches": "context switches", "syscalls:sys_enter_futex": "futex calls",
              "raw_syscalls:sys_enter": "system calls"}
# callgrind function names whose calls are counted, as callgrind_annotate
# prints them (file:function)
CALLS = (
    ("mutex locks", r"pthread_mutex_lock\.c:_*pthread_mutex_lock@"),
    ("rwlock locks", r":_*pthread_rwlock_(rd|wr)lock@"),
    ("allocations", r"malloc\.c:(__libc_)?malloc\b"),
    ("condition waits", r":_*pthread_cond_(wait|timedwait|clockwait)@"),
    ("condition wakes", r":_*pthread_cond_(signal|broadcast)@"),
)


class Runner:
    def __init__(self, args):
        self.args = args
        self.build = Path(args.build).resolve()
        out = subprocess.run([args.python, "-c", "import sys; print(sys.executable); "
                              "print('%d.%d' % sys.version_info[:2])"],
                             check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
        # The interpreter itself, never a launcher script in front of it,
        # which valgrind would measure instead.
        self.python, self.version = out[0], out[1]
        self.out = Path(args.out).resolve() if args.out else self.build / "bench" / "profile"
        self.out.mkdir(parents=True, exist_ok=True)

    def workload(self, path, side, calls, placement="one"):
        b, v = self.build, self.version
        return [self.python, str(HERE / "profile.py"), "--module-dir", str(b / ("python" + v)),
                "--standin-dir", str(b / "standin"), "--limits-dir", str(b / "bench" / ("limits-" + v)),
                "--path", path, "--side", side, "--calls", str(calls), "--placement", placement]

    def calls_of(self, path):
        return self.args.roundtrips if path == "roundtrip" else self.args.reads

    # -------------------------------------------------------------- perf stat
    def perf_counts(self, path, side, calls):
        cmd = ["perf", "stat", "-x", ",", "-e", ",".join(PERF_EVENTS)] + self.workload(path, side, calls)
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        if proc.returncode != 0:
            raise RuntimeError("perf stat failed:\n" + proc.stderr)
        counts = {}
        for line in proc.stderr.splitlines():
            fields = line.split(",")
            if len(fields) >= 3 and fields[2] in PERF_EVENTS and fields[0].strip().isdigit():
                counts[fields[2]] = int(fields[0])
        return counts

    # -------------------------------------------------------------- callgrind
    def callgrind(self, path, side, calls):
        name = "none" if calls == 0 else "%s-%s" % (path, side)
        target = self.out / ("callgrind-%s.out" % name)
        if calls == 0 and target.exists():
            return target  # the set-up alone is the same for every path and side
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + str(target)]
        # Placement free: valgrind runs one thread at a time anyway.
        proc = subprocess.run(cmd + self.workload(path, side, calls, "free"),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        if proc.returncode != 0:
            raise RuntimeError("callgrind failed:\n" + proc.stdout[-4000:])
        return target

    @staticmethod
    def annotate(out_file, *options):
        return subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100"] + list(options) + [str(out_file)],
                              check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.splitlines()

    def functions(self, out_file, inclusive):
        """{file:function: instructions}, and the program's total."""
        costs, total = {}, 0
        for line in self.annotate(out_file, "--inclusive=%s" % ("yes" if inclusive else "no")):
            m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(PROGRAM TOTALS|\S.*:.*?)(?:\s+\[[^\]]*\])?\s*$", line)
            if not m:
                continue
            value = int(m.group(1).replace(",", ""))
            if m.group(2) == "PROGRAM TOTALS":
                total = value
            else:
                costs[m.group(2)] = costs.get(m.group(2), 0) + value
        return costs, total

    def callers(self, out_file, pattern):
        """{caller: calls} of the functions matching pattern."""
        result, block = {}, []
        for line in self.annotate(out_file, "--tree=caller"):
            if re.match(r"\s*[\d,]+ \([^)]*\)\s+<", line):
                block.append(line)
                continue
            if re.match(r"\s*[\d,]+ \([^)]*\)\s+\*", line) and re.search(pattern, line):
                for b in block:
                    m = re.match(r"\s*[\d,]+ \([^)]*\)\s+<\s+(.*?) \(([\d,]+)x\)", b)
                    if m:
                        result[m.group(1)] = result.get(m.group(1), 0) + int(m.group(2).replace(",", ""))
            block = []
        return result

    # -------------------------------------------------------------- sched_switch
    def blocking(self, path, side, calls):
        """{(state, the innermost frame of our code or the stand-in's, the
        innermost one outside the kernel): share of the switches} of the
        workload's run on one processor. State S: the thread blocked; R: it
        was preempted, mostly by the thread it had just woken. perf drops
        samples when it cannot keep up, so these are shares, not counts."""
        data = self.out / ("sched-%s-%s.data" % (path, side))
        cmd = ["perf", "record", "-q", "-o", str(data), "-m", "1024", "-e", "sched:sched_switch",
               "--call-graph", "dwarf,8192"]
        subprocess.run(cmd + self.workload(path, side, calls), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        script = subprocess.run(["perf", "script", "-i", str(data), "-F", "trace,ip,sym,dso"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True).stdout
        ours = ("_PyNimboWrapper", "NimboLib", "_nimbo_limits")
        counts = {}
        for sample in script.split("\n\n"):
            rows = [line.strip() for line in sample.strip().splitlines()]
            if not rows:
                continue
            state = re.search(r"prev_state=(\S+)", rows[0])
            frames = [re.match(r"[0-9a-f]+ (.*) \((.*)\)$", row) for row in rows[1:]]
            frames = [(m.group(1), m.group(2)) for m in frames if m]
            user = next((sym for sym, dso in frames if "kernel" not in dso and dso != "inlined"
                         and not sym.startswith("0x")), "?")
            own = next((sym for sym, dso in frames if any(o in dso for o in ours)), None)
            if own is None:
                continue  # not a switch of the measured calls
            key = (state.group(1) if state else "?", own, user)
            counts[key] = counts.get(key, 0) + 1
        total = sum(counts.values())
        return {k: v / total for k, v in counts.items()} if total else {}


def per_call(a, b, calls):
    return {k: (a.get(k, 0) - b.get(k, 0)) / calls for k in set(a) | set(b)}


def short(name, width=110):
    name = name.replace(str(ROOT) + "/", "")
    return name if len(name) <= width else name[:width - 3] + "..."


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="the build folder of ./run build")
    ap.add_argument("--python", required=True, help="the interpreter whose module is profiled")
    ap.add_argument("--out", help="where the profiles are kept (default <build>/bench/profile)")
    ap.add_argument("--roundtrips", type=int, default=4000)
    ap.add_argument("--reads", type=int, default=40000)
    ap.add_argument("--quick", action="store_true", help="perf counts only, no callgrind")
    args = ap.parse_args(argv)
    for tool in ("perf",) + (() if args.quick else ("valgrind", "callgrind_annotate")):
        if not shutil.which(tool):
            print("%s is not installed (Debian: linux-perf, valgrind)" % tool, file=sys.stderr)
            return 1
    r = Runner(args)
    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    say("Per call, the module against the stand-in with a bare native callback and against the floor "
        "(Python %s; %d round trips, %d reads)" % (r.version, args.roundtrips, args.reads))
    switches = {}
    for path in ("roundtrip", "reader"):
        calls = r.calls_of(path)
        table = {}
        base = r.perf_counts(path, "module", 0)
        for side in SIDES:
            counts = per_call(r.perf_counts(path, side, calls), base, calls)
            table[side] = {PERF_NAMES[e]: counts.get(e, 0.0) for e in PERF_EVENTS}
            if path == "roundtrip":
                switches[side] = table[side]["context switches"]
        grinds = {}
        if not args.quick:
            none = r.callgrind(path, "module", 0)
            _, none_total = r.functions(none, False)
            for side in SIDES:
                grinds[side] = r.callgrind(path, side, calls)
                _, total = r.functions(grinds[side], False)
                table[side]["instructions"] = (total - none_total) / calls
                for name, pattern in CALLS:
                    table[side][name] = sum(per_call(r.callers(grinds[side], pattern),
                                                     r.callers(none, pattern), calls).values())
        say()
        say("== %s: %s" % (path, "SignIn() / the bare StartSignIn / ping-pong" if path == "roundtrip"
                           else "GetAccessToken() / the bare ReadAccessToken / reader_floor"))
        # What the module adds: over the bare round trip; over the reader's
        # floor and the bare read together, as reader_vs_floor_read does.
        beyond = "module-bare" if path == "roundtrip" else "module-floor-bare"
        say("%-20s %10s %10s %10s %18s" % ("per call", "module", "bare", "floor", beyond))
        for key in table["module"]:
            m, b, f = (table[s].get(key, 0.0) for s in SIDES)
            say("%-20s %10.2f %10.2f %10.2f %18.2f" % (key, m, b, f, m - b - (f if path == "reader" else 0.0)))
        if args.quick:
            continue
        none = r.callgrind(path, "module", 0)
        costs = per_call(r.functions(grinds["module"], True)[0], r.functions(none, True)[0], calls)
        say()
        say("the module's own functions, instructions per call with what they call:")
        own = [(v, k) for k, v in costs.items()
               if any(k.startswith(str(ROOT / d)) for d in ("client", "callbacks", "platform", "build"))
               and v >= 5]
        for v, k in sorted(own, reverse=True)[:25]:
            say("  %8.0f  %s" % (v, short(k)))
        for name, pattern in CALLS[:3]:
            got = per_call(r.callers(grinds["module"], pattern), r.callers(none, pattern), calls)
            got = {k: v for k, v in got.items() if abs(v) >= 0.05}
            if not got:
                continue
            say()
            say("%s per call in the module's run, by caller:" % name)
            for k, v in sorted(got.items(), key=lambda kv: -kv[1]):
                say("  %6.2f  %s" % (v, short(k)))
    for side in ("module", "bare"):
        say()
        say("== where the round trip's threads give up the processor, %s side, on one processor: "
            "per call (the switches per call above, shared out as perf saw them); S blocked, R preempted"
            % side)
        shares = r.blocking("roundtrip", side, min(args.roundtrips, 4000))
        per = switches[side]
        for (state, own, user), v in sorted(shares.items(), key=lambda kv: -kv[1]):
            if v * per >= 0.01:
                say("  %5.2f  %s  %s  in  %s" % (v * per, state, short(own, 70), short(user, 50)))
    summary = r.out / "summary.txt"
    summary.write_text("\n".join(lines) + "\n")
    print("\nwritten to %s" % summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
