"""The desktop helpers, shown with the stand-in Hub.

show_desktop(mod) walks through IsHubInstalled, LaunchHub (once starting the
Hub, once informing the running Hub) and CheckIsNetworkAlive, printing what
happens. `mod` is the module (_PyNimboWrapper or its proxy PyNimboWrapper).

It needs the stand-in Hub program ($NIMBO_STANDIN_DIR/hub/DockhandHub). While it
runs, the module's registry and window stand-ins point at folders of the
demo's own (NIMBO_REGISTRY_ROOT and NIMBO_WINDOW_DIR are set for the while
and put back afterwards), so the caller's registry is not touched and no
other Hub gets in the way. Everything it starts is stopped before it
returns.

Run on its own:  NIMBO_MODULE_DIR=build/python3.11 NIMBO_STANDIN_DIR=build/standin python3 examples/desktop_demo.py
"""
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
HUB_KEY = "SOFTWARE\\Brightfold\\Dockhand"
PRODUCT_SID = "DEMO-SID-0001"
PRODUCT_NAME = "Demo Product"
WAIT = 20  # seconds: the longest the demo waits for the Hub


def _standin_dir():
    return Path(os.environ.get("NIMBO_STANDIN_DIR", ROOT / "build" / "standin"))


@contextlib.contextmanager
def _environment(**values):
    """Sets environment variables (the module's stand-ins read them at each
    call) and puts the old values back."""
    old = {name: os.environ.get(name) for name in values}
    os.environ.update({name: str(value) for name, value in values.items()})
    try:
        yield
    finally:
        for name, value in old.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _pidfd_open(pid):
    if hasattr(os, "pidfd_open"):
        return os.pidfd_open(pid)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(434, ctypes.c_int(pid), ctypes.c_uint(0))  # SYS_pidfd_open on x86-64
    if fd < 0:
        error = ctypes.get_errno()
        raise ProcessLookupError(error, "no such process") if error == 3 else OSError(error, "pidfd_open")
    return fd


def _stop(pid):
    """Asks the Hub to stop and waits, bounded, until it has."""
    try:
        fd = _pidfd_open(pid)
    except ProcessLookupError:
        return True
    except OSError:  # no way to wait here: ask it to stop all the same
        os.kill(pid, signal.SIGTERM)
        return True
    try:
        os.kill(pid, signal.SIGTERM)
        return bool(select.select([fd], [], [], WAIT)[0])
    except ProcessLookupError:
        return True
    finally:
        os.close(fd)


class _HubReports:
    """The named pipe on which a started Hub says it is ready, and the file
    in which it records what reaches it."""

    def __init__(self, folder):
        self.record = folder / "hub-record.jsonl"
        self.ready = folder / "hub-ready"
        os.mkfifo(str(self.ready))
        self._fd = os.open(str(self.ready), os.O_RDONLY | os.O_NONBLOCK)
        self._pending = b""

    def wait_ready(self):
        """The started Hub's pid, or None when none reported in time."""
        deadline = time.monotonic() + WAIT
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._fd], [], [], left)[0]:
                return None
            self._pending += os.read(self._fd, 256)
        line, self._pending = self._pending.split(b"\n", 1)
        return int(line.split()[1])

    def records(self, event):
        if not self.record.exists():
            return []
        with open(str(self.record), encoding="utf-8", errors="replace") as f:
            return [r for r in (json.loads(line) for line in f if line.strip()) if r["event"] == event]

    def close(self):
        os.close(self._fd)


def _say(text=""):
    print(text, flush=True)


def show_desktop(mod):
    """Shows the Hub launcher and the network check; returns True when the
    Hub was both started and informed."""
    if str(ROOT / "tools") not in sys.path:
        sys.path.insert(0, str(ROOT / "tools"))
    import nimbo_reg

    _say("== Desktop helpers ==")
    hub_binary = _standin_dir() / "hub" / "DockhandHub"
    work = Path(tempfile.mkdtemp(prefix="nimbo-desktop-demo-"))
    (work / "registry").mkdir()
    (work / "windows").mkdir()
    reports = _HubReports(work)
    informed = started = False
    hubs = []
    try:
        # A registry and a window folder of the demo's own for the while.
        with _environment(NIMBO_REGISTRY_ROOT=work / "registry", NIMBO_WINDOW_DIR=work / "windows",
                          NIMBO_HUB_RECORD=reports.record, NIMBO_HUB_READY=reports.ready,
                          NIMBO_HUB_IDLE_SECONDS=60):
            registry = nimbo_reg.Registry(work / "registry")
            _say("IsHubInstalled() -> %d" % mod.IsHubInstalled())
            if not hub_binary.exists():
                _say("  (no stand-in Hub at %s: build it with ./run build)" % hub_binary)
            else:
                folder = work / "Dockhand Hub"
                folder.mkdir()
                shutil.copy2(str(hub_binary), str(folder / "DockhandHub"))
                registry.add(HUB_KEY, "InstallPath", "REG_SZ", str(folder), view="32")
                registry.add(HUB_KEY, "InstallApp", "REG_SZ", "DockhandHub", view="32")
                _say("Registered the stand-in Hub: HKLM\\%s (32-bit view)" % HUB_KEY)
                _say("  InstallPath = %s" % folder)
                _say("  InstallApp  = DockhandHub")
                try:
                    _say("IsHubInstalled() -> %d" % mod.IsHubInstalled())

                    _say("LaunchHub(%r, %r), no Hub running -> %d"
                         % (PRODUCT_SID, PRODUCT_NAME, mod.LaunchHub(PRODUCT_SID, PRODUCT_NAME)))
                    pid = reports.wait_ready()
                    if pid is None:
                        _say("  the Hub did not come up within %d s" % WAIT)
                    else:
                        hubs.append(pid)
                        start = reports.records("start")[-1]
                        started = True
                        _say("  the Hub was started (pid %d)" % pid)
                        _say("    command line:   %s" % " ".join(start["argv"]))
                        _say("    working folder: %s" % start["cwd"])

                        result = mod.LaunchHub(PRODUCT_SID, PRODUCT_NAME)
                        _say("LaunchHub(%r, %r), Hub running -> %d" % (PRODUCT_SID, PRODUCT_NAME, result))
                        for message in reports.records("message"):
                            informed = informed or message["dwData"] == 5
                            _say("  the Hub received WM_COPYDATA, dwData %d, %d bytes: %r; it answered %d"
                                 % (message["dwData"], message["cbData"], message["text"], message["answer"]))
                finally:
                    for pid in hubs:
                        if not _stop(pid):
                            _say("  the Hub %d did not stop within %d s" % (pid, WAIT))

            alive = mod.CheckIsNetworkAlive()
            _say("CheckIsNetworkAlive() -> %d (%s)" % (alive, "a network connection is alive" if alive
                                                       else "no live network connection"))
    finally:
        reports.close()
        shutil.rmtree(str(work), ignore_errors=True)
    return started and informed


if __name__ == "__main__":
    sys.path.insert(0, os.environ.get("NIMBO_MODULE_DIR", str(ROOT / "build" / ("python%d.%d" % sys.version_info[:2]))))
    import _PyNimboWrapper

    sys.exit(0 if show_desktop(_PyNimboWrapper) else 1)
