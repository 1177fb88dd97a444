#!/usr/bin/env python3
"""A walk through the account service with PyNimboWrapper.

Against the stand-in NimboLib.dll that the build makes, this program sets
extend data, initialises the service, registers a single-sign-on callable,
signs in with and without a token, reads the sign-in address, the tokens
and the profile, receives a single-sign-on sign-out that the service
reports on its own thread, signs out and takes everything down. The debug
log is switched on through the registry, and its lines are shown at the
end.

Run it with `./run demo`, or by hand:

    NIMBO_MODULE_DIR=build/python3.11 NIMBO_STANDIN_DIR=build/standin python3 examples/demo.py
"""
import ctypes
import os
import shutil
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
LIBRARY_DIR = Path(os.environ.get("NIMBO_STANDIN_DIR", ROOT / "build" / "standin")).resolve()
MODULE_DIR = Path(os.environ.get("NIMBO_MODULE_DIR", ROOT / "build" / ("python%d.%d" % sys.version_info[:2])))
PRODUCT_SID = "DEMO-SID-0001"
LOG_KEY = "SoftWare\\Brightfold\\Soundmere17"
WAIT = 10  # seconds: the longest the demo waits for an event

# The module reads the registry and writes its log where these point. They
# must be set before the module is imported; a folder of the demo's own
# keeps the machine's registry stand-in untouched.
_work = Path(tempfile.mkdtemp(prefix="nimbo-demo-"))
os.environ["NIMBO_REGISTRY_ROOT"] = str(_work / "registry")
os.environ["NIMBO_DEBUG_OUTPUT"] = str(_work / "debug-output.log")

sys.path.insert(0, str(MODULE_DIR))
sys.path.insert(0, str(ROOT / "tools"))
import nimbo_reg  # noqa: E402
import PyNimboWrapper as nimbo  # noqa: E402

RESULT_NAMES = {getattr(nimbo, name): name for name in dir(nimbo) if name.startswith("NIMBO_RESULT_")}
EVENT_NAMES = {
    nimbo.NIMBO_ACTION_SSO_SIGNIN_RESULT: "single sign-on: signed in elsewhere",
    nimbo.NIMBO_ACTION_SSO_SIGNOUT_RESULT: "single sign-on: signed out elsewhere",
    nimbo.NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT: "the access token has expired",
}


def say(text=""):
    print(text, flush=True)


def heading(text):
    say()
    say(text)
    say("-" * len(text))


def result(code):
    return "%s (%d)" % (RESULT_NAMES.get(code, "unknown result"), code)


class SingleSignOnEvents:
    """The callable handed to SetSSOEnable. The service calls it on a
    thread of its own, with the listener's lock held: it only takes note,
    and never calls a method that waits for the service."""

    def __init__(self):
        self.seen = []
        self.arrived = threading.Event()

    def __call__(self, code):
        self.seen.append((code, threading.current_thread().name))
        self.arrived.set()


def service_reports_sso_signout():
    """The stand-in library's test control fires the event that a real
    service sends when the user signs out in another application. The file
    is loaded from the path that Init loaded, so this is the same library."""
    library = ctypes.CDLL(str(LIBRARY_DIR / "NimboLib.dll"))
    fire = library.NimboStandin_FireEvent
    fire.restype = ctypes.c_int32
    fire.argtypes = [ctypes.c_int32] * 4 + [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int32]
    # To every initialised kernel (0), reason 0, no data, waiting until delivered.
    return fire(0, nimbo.NIMBO_ACTION_SSO_SIGNOUT_RESULT, 0, 1, None, 0, WAIT * 1000)


def show_account(w):
    heading("Signing in")
    say("sign-in address: %s" % w.GetSignInUrl())
    say("access token before signing in: %s" % w.GetAccessToken())
    say("SignIn() without a token: %s" % result(w.SignIn()))
    say("  access token issued by the service: %s" % w.GetAccessToken())
    say("SignIn() with a token: %s" % result(w.SignIn("demo-access-token-42")))
    say("  access token now: %s" % w.GetAccessToken())

    heading("Tokens kept by the service")
    say("SetMemberToken: %s" % result(w.SetMemberToken("member-7f3c")))
    say("SetRefreshToken: %s" % result(w.SetRefreshToken("refresh-91ad")))
    say("GetMemberToken: %s" % w.GetMemberToken())
    say("GetRefreshToken: %s" % w.GetRefreshToken())

    heading("Profile")
    for key, value in w.GetUserInfo().items():
        say("%-20s %s" % (key, value or "(none)"))


def show_single_sign_on(events):
    heading("Single sign-on")
    main = threading.current_thread().name
    delivered = service_reports_sso_signout()
    if not events.arrived.wait(WAIT) or delivered != 1:
        raise SystemExit("the single-sign-on event did not arrive")
    for code, thread in events.seen:
        say("event %d (%s)" % (code, EVENT_NAMES.get(code, "other")))
        say("  called on thread %r, one that the service library started (this program runs on %r)" % (thread, main))


def show_desktop_helpers():
    """The desktop helpers: IsHubInstalled, LaunchHub with the stand-in Hub,
    and CheckIsNetworkAlive. They need no PyNimboWrapper object."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from desktop_demo import show_desktop

    say()
    return show_desktop(nimbo)


def show_log(path):
    heading("Debug log (the debugger output)")
    with open(path, encoding="utf-8") as log:
        lines = log.read().splitlines()
    for line in lines:
        say("  " + line)
    say("(%d lines)" % len(lines))


def main():
    # The debug log: DumpMsg=1 under the key, read at each construction.
    nimbo_reg.Registry(os.environ["NIMBO_REGISTRY_ROOT"]).add(LOG_KEY, "DumpMsg", "REG_DWORD", 1)

    heading("Setting up")
    w = nimbo.PyNimboWrapper()
    w.SetInitExtendData("channel=desktop;locale=sv-SE")
    code = w.Init(str(LIBRARY_DIR), PRODUCT_SID)
    say("Init(%s, %r): %s" % (LIBRARY_DIR, PRODUCT_SID, result(code)))
    if code != nimbo.NIMBO_RESULT_S_OK:
        raise SystemExit("the service library could not be set up")
    events = SingleSignOnEvents()
    w.SetSSOEnable(1, events)
    say("single sign-on switched on, callable registered")

    show_account(w)
    show_single_sign_on(events)

    heading("Signing out")
    say("SignOut(): %s" % result(w.SignOut()))
    say("access token after signing out: %s" % w.GetAccessToken())
    say("UnInit(): %s" % result(w.UnInit()))
    del w

    hub_ok = show_desktop_helpers()
    show_log(os.environ["NIMBO_DEBUG_OUTPUT"])
    return 0 if hub_ok else 1


if __name__ == "__main__":
    try:
        code = main()
    finally:
        shutil.rmtree(_work, ignore_errors=True)
    sys.exit(code)
