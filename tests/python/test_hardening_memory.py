"""Text arguments when memory runs out: every conversion, narrow and wide,
raises MemoryError, whether the encoding or the copy is what does not fit;
the copies already made are freed and the method is not called. Before,
the copy of narrow text let a C++ exception escape into the interpreter
(the process aborted), and an encoding that ran out of memory raised the
argument's TypeError (blaming the argument).

Each case runs in an interpreter of its own whose address space is
limited (RLIMIT_AS) to what it already uses plus a budget that lets some
allocations of the conversion fit and not the next. The text is ASCII of
TEXT characters, so its UTF-8 form takes TEXT bytes and its UTF-16 form
2 * TEXT bytes; each is made once as the encoding and once as the copy."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import MODULE_DIR

pytestmark = pytest.mark.skipif(bool(os.environ.get("NIMBO_SANITIZED")),
                                reason="the sanitizers reserve address space beyond any limit")

TEXT = 160 * 1024 * 1024  # characters
TIMEOUT = 120

CHILD = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import _PyNimboWrapper as m

    TEXT = int(sys.argv[2])
    budget = float(sys.argv[3])
    call = sys.argv[4]
    w = m.new_PyNimboWrapper()
    big = "a" * TEXT
    small = "b" * (TEXT // 4)

    def vm_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    calls = {
        "SetMemberToken": lambda: m.PyNimboWrapper_SetMemberToken(w, big),
        "SetInitExtendData": lambda: m.PyNimboWrapper_SetInitExtendData(w, big),
        "SignIn": lambda: m.PyNimboWrapper_SignIn(w, big),          # chosen among overloads first
        "Init_sid": lambda: m.PyNimboWrapper_Init(w, "/no-such", big),
        "Init_folder": lambda: m.PyNimboWrapper_Init(w, big, None),
        "LaunchHub": lambda: m.LaunchHub(big, "name"),
        # The wide folder is converted (and kept) before the narrow text fails.
        "Init_both": lambda: m.PyNimboWrapper_Init(w, small, big),
    }
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + int(budget * TEXT), hard))
    try:
        result = calls[call]()
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as error:
        outcome = "%s: %s" % (type(error).__name__, error)
    else:
        outcome = "returned %r" % (result,)
    # What the conversion made is gone again: the budget holds a block of
    # its whole size once more.
    try:
        room = bytearray(int((budget - 0.1) * TEXT))
        del room
        freed = "freed"
    except MemoryError:
        freed = "kept"
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    m.delete_PyNimboWrapper(w)
    print(outcome)
    print(freed)
""")


def run(call, budget):
    done = subprocess.run([sys.executable, "-c", CHILD, str(MODULE_DIR.resolve()), str(TEXT), str(budget), call],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=TIMEOUT)
    assert done.returncode == 0, "exit status %s\n%s" % (done.returncode, done.stderr[-2000:])
    return done.stdout.splitlines()


@pytest.mark.parametrize("call,budget", [
    # Narrow: the UTF-8 encoding (TEXT) does not fit.
    ("SetMemberToken", 0.5),
    ("SetInitExtendData", 0.5),
    ("SignIn", 0.5),
    ("Init_sid", 0.5),
    # Narrow: the encoding fits, the copy (TEXT more) does not.
    ("SetMemberToken", 1.5),
    ("SetInitExtendData", 1.5),
    ("SignIn", 1.5),
    ("Init_sid", 1.5),
    # Wide: the UTF-16 encoding (2 * TEXT) does not fit.
    ("Init_folder", 1.0),
    ("LaunchHub", 1.0),
    # Wide: the encoding fits, the copy (2 * TEXT more) does not.
    ("Init_folder", 3.0),
    ("LaunchHub", 3.0),
    # The wide copy of a quarter TEXT (TEXT / 2 bytes) is made, then the
    # narrow copy does not fit: both conversions' memory is freed.
    ("Init_both", 2.0),
])
def test_memory_that_runs_out_raises_memory_error(call, budget):
    outcome, freed = run(call, budget)
    assert outcome == "MemoryError"
    assert freed == "freed"
