"""IsHubInstalled and LaunchHub: the Hub's location in the 32-bit registry
view, the product's identity handed to a running Hub by WM_COPYDATA or on
the command line of a Hub that is started, the fixed buffers, and every log
line in order.

The Hub is the stand-in Hub program: it owns the "DockhandClass" window (a
socket in the session's window folder), records each message and the
command line and folder it was started with, and reports through a named
pipe once its window exists.
"""
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import _PyNimboWrapper as m
from conftest import STANDIN_DIR

WAIT = 20  # seconds: the bound of every wait for a Hub
HUB_KEY = "SOFTWARE\\Brightfold\\Dockhand"
HUB_BINARY = STANDIN_DIR / "hub" / "DockhandHub"
WINDOW = Path(os.environ["NIMBO_WINDOW_DIR"]) / "DockhandClass"
WM_COPYDATA = 74
TEXT_UNITS = 32767  # the product texts' buffers, terminator included

EXE_LINES = ["_GetHubInstallExePath Start", "_GetHubInstallFolder Start"]
NOT_INSTALLED = "LaunchHub Failed to get Hub install path. Hub might not install."


def start_line(sid, name):
    text = "LaunchHub Start to launch Hub, param: %s, productname:%s" % (sid or "", name or "")
    return cut(text)


def cut(text):
    """A log text as DumpMsgW writes it: at most 2047 UTF-16 units."""
    units = text.encode("utf-16-le", "surrogatepass")[: 2047 * 2]
    return units.decode("utf-16-le", "surrogatepass")


def utf16_units(text):
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


# ---------------------------------------------------------------- the Hub


def _pidfd_open(pid):
    if hasattr(os, "pidfd_open"):
        return os.pidfd_open(pid)
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(434, ctypes.c_int(pid), ctypes.c_uint(0))  # SYS_pidfd_open on x86-64
    if fd < 0:
        error = ctypes.get_errno()
        raise ProcessLookupError(error, "no such process") if error == 3 else OSError(error, "pidfd_open")
    return fd


def stop_process(pid):
    """Stops a Hub that is not necessarily our child and waits, bounded,
    until it has gone."""
    try:
        fd = _pidfd_open(pid)
    except ProcessLookupError:
        return  # already gone
    try:
        os.kill(pid, signal.SIGTERM)
        ready, _, _ = select.select([fd], [], [], WAIT)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            pytest.fail("the Hub %d did not stop within %ss" % (pid, WAIT))
    except ProcessLookupError:
        pass
    finally:
        os.close(fd)


class HubWatch:
    """The record file and ready pipe that every Hub of one test reports to.
    A Hub that LaunchHub starts finds them through its environment."""

    def __init__(self, folder):
        self.record = folder / "hub-record.jsonl"
        self.ready_path = folder / "hub-ready"
        os.mkfifo(str(self.ready_path))
        self._ready = os.open(str(self.ready_path), os.O_RDONLY | os.O_NONBLOCK)
        self._pending = b""

    def environment(self):
        return {
            "NIMBO_HUB_RECORD": str(self.record),
            "NIMBO_HUB_READY": str(self.ready_path),
            "NIMBO_HUB_IDLE_SECONDS": "60",
        }

    def wait_ready(self):
        """The pid of the next Hub whose window exists; fails the test when
        none reports within WAIT seconds."""
        deadline = time.monotonic() + WAIT
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            readable, _, _ = select.select([self._ready], [], [], max(left, 0))
            if not readable:
                pytest.fail("no Hub reported ready within %ss" % WAIT)
            chunk = os.read(self._ready, 256)
            if not chunk and left <= 0:
                pytest.fail("no Hub reported ready within %ss" % WAIT)
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        word, pid = line.decode().split()
        assert word == "ready"
        return int(pid)

    def records(self, event=None):
        if not self.record.exists():
            return []
        with open(str(self.record), encoding="utf-8", errors="surrogateescape") as f:
            found = [json.loads(line) for line in f if line.strip()]
        return [r for r in found if event is None or r["event"] == event]

    def close(self):
        for start in self.records("start"):
            stop_process(start["pid"])
        os.close(self._ready)


@pytest.fixture
def watch(tmp_path, monkeypatch):
    if WINDOW.exists():
        WINDOW.unlink()  # a socket file left by an earlier failure
    hubs = HubWatch(tmp_path)
    for name, value in hubs.environment().items():
        monkeypatch.setenv(name, value)
    yield hubs
    hubs.close()
    assert not WINDOW.exists(), "a Hub window outlived its test"


@pytest.fixture
def running_hub(watch):
    """Starts the stand-in Hub with a chosen WM_COPYDATA answer; returns it
    once its window exists."""
    started = []

    def start(answer=1):
        process = subprocess.Popen([str(HUB_BINARY), "--answer", str(answer)])
        started.append(process)
        assert watch.wait_ready() == process.pid
        return process

    yield start
    for process in started:
        process.terminate()
        process.wait(timeout=WAIT)


@pytest.fixture
def install(tmp_path, registry):
    """The Hub installed in a folder whose name a shell would take apart."""
    folder = tmp_path / "Dockhand Hub; $(touch pwned) 'x'"
    folder.mkdir()
    shutil.copy2(str(HUB_BINARY), str(folder / "DockhandHub"))
    registry.add(HUB_KEY, "InstallPath", "REG_SZ", str(folder), view="32")
    registry.add(HUB_KEY, "InstallApp", "REG_SZ", "DockhandHub", view="32")
    return folder


@pytest.fixture
def gil_watchdog():
    """A watchdog that needs no interpreter lock: if a call keeps the lock
    while it waits for this interpreter's own threads, the process prints
    every thread's stack and ends instead of hanging."""
    import faulthandler

    faulthandler.dump_traceback_later(3 * WAIT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture
def log(log_on):
    """The log switched on and the debugger output marked after the
    construction that read the switch."""
    wrapper = m.new_PyNimboWrapper()
    log_on.mark()
    yield log_on
    m.delete_PyNimboWrapper(wrapper)


# ---------------------------------------------------------------- installed or not


def _path_of(length):
    """An absolute path of `length` characters."""
    return "/" + "h" * (length - 1)


# name, values written (name, type, data, view), log lines of _GetHubInstallExePath
NOT_INSTALLED_CASES = [
    ("no key", [], EXE_LINES + ["_GetHubInstallExePath Failed to get install folder"]),
    ("InstallApp missing", [("InstallPath", "REG_SZ", "/opt/hub", "32")], EXE_LINES),
    ("InstallApp empty", [("InstallPath", "REG_SZ", "/opt/hub", "32"), ("InstallApp", "REG_SZ", "", "32")],
     EXE_LINES),
    ("InstallPath empty", [("InstallPath", "REG_SZ", "", "32"), ("InstallApp", "REG_SZ", "hub", "32")],
     EXE_LINES + ["_GetHubInstallExePath Failed to get install folder"]),
    ("InstallPath of 260 characters",
     [("InstallPath", "REG_SZ", _path_of(260), "32"), ("InstallApp", "REG_SZ", "h", "32")],
     EXE_LINES + ["_GetHubInstallExePath Failed to get install folder"]),
    ("InstallPath of 260 characters without terminator",
     [("InstallPath", "REG_BINARY", _path_of(260).encode("utf-16-le"), "32"), ("InstallApp", "REG_SZ", "h", "32")],
     EXE_LINES + ["_GetHubInstallExePath Failed to get install folder"]),
    ("InstallApp of 260 characters",
     [("InstallPath", "REG_SZ", "/opt", "32"), ("InstallApp", "REG_SZ", "a" * 260, "32")], EXE_LINES),
    ("InstallPath of 259 characters is read, no room to join",
     [("InstallPath", "REG_SZ", _path_of(259), "32"), ("InstallApp", "REG_SZ", "h", "32")],
     EXE_LINES + ["_GetHubInstallExePath PathCombine failed, might the string buffer is not enough."]),
    ("join of 260 characters",
     [("InstallPath", "REG_SZ", _path_of(200), "32"), ("InstallApp", "REG_SZ", "a" * 59, "32")],
     EXE_LINES + ["_GetHubInstallExePath PathCombine failed, might the string buffer is not enough."]),
    ("only in the 64-bit view",
     [("InstallPath", "REG_SZ", "/opt/hub", "64"), ("InstallApp", "REG_SZ", "hub", "64")],
     EXE_LINES + ["_GetHubInstallExePath Failed to get install folder"]),
]


@pytest.mark.parametrize("values,exe_lines", [c[1:] for c in NOT_INSTALLED_CASES],
                         ids=[c[0] for c in NOT_INSTALLED_CASES])
def test_hub_not_installed(registry, log, watch, values, exe_lines):
    for name, type_, data, view in values:
        registry.add(HUB_KEY, name, type_, data, view=view)

    assert m.IsHubInstalled() == 0
    assert log.lines() == exe_lines

    log.mark()
    assert m.LaunchHub("SID-1", "Product") == 0
    assert log.lines() == [start_line("SID-1", "Product")] + exe_lines + [NOT_INSTALLED]
    assert watch.records() == []


@pytest.mark.parametrize("folder_length,app_length", [(200, 58), (259 - 2, 1), (1, 257), (100, 5)],
                         ids=["join of 259", "short app", "short folder", "short both"])
def test_hub_installed_when_the_path_can_be_built(registry, log, folder_length, app_length):
    # The executable itself need not exist.
    registry.add(HUB_KEY, "InstallPath", "REG_SZ", _path_of(folder_length), view="32")
    registry.add(HUB_KEY, "InstallApp", "REG_SZ", "a" * app_length, view="32")
    result = m.IsHubInstalled()
    assert type(result) is int and result == 1
    assert log.lines() == EXE_LINES


def test_hub_registry_is_read_afresh_on_every_call(registry):
    assert m.IsHubInstalled() == 0
    registry.add(HUB_KEY, "InstallPath", "REG_SZ", "/opt/hub", view="32")
    registry.add(HUB_KEY, "InstallApp", "REG_SZ", "hub", view="32")
    assert m.IsHubInstalled() == 1
    registry.delete_value(HUB_KEY, "InstallApp", view="32")
    assert m.IsHubInstalled() == 0


# ---------------------------------------------------------------- the Hub running


def _low32(value):
    return struct.unpack("<i", struct.pack("<q", value)[:4])[0]


def _expected_data(text):
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


@pytest.mark.parametrize("answer", [1, 0, -1, 7, 1 << 32])
def test_running_hub_gets_one_message_and_its_answer_decides(install, running_hub, watch, log, answer):
    hub = running_hub(answer)
    result = m.LaunchHub("SID-1", "Product Name")

    assert type(result) is int and result == (1 if answer != 0 else 0)
    (message,) = watch.records("message")
    assert (message["number"], message["wParam"], message["dwData"]) == (WM_COPYDATA, 0, 5)
    data = _expected_data("/P SID-1 Product Name")
    assert bytes.fromhex(message["data"]) == data and message["cbData"] == len(data)
    assert log.lines() == [start_line("SID-1", "Product Name")] + EXE_LINES + [
        "_IsHubLaunched Start.",
        "_SendProductInfoToHub Start.",
        "_SendProductInfoToHub SendMessage to Hub result: %d" % _low32(answer),
    ]
    # No process was started: only the Hub of the test ever ran.
    assert [r["pid"] for r in watch.records("start")] == [hub.pid]


@pytest.mark.parametrize("sid,name", [
    ("SID-\U0001F600", "Smile \U0001F600 Edition"),
    (None, "Product"),
    ("SID-1", None),
    (None, None),
    ("sid%s%d", "100% 'quoted' \"name\""),
], ids=["U+1F600", "null SID", "null name", "both null", "format characters"])
def test_running_hub_gets_the_texts_unit_for_unit(install, running_hub, watch, log, sid, name):
    running_hub()
    assert m.LaunchHub(sid, name) == 1

    text = "/P %s %s" % (sid or "", name or "")
    (message,) = watch.records("message")
    data = bytes.fromhex(message["data"])
    assert data == _expected_data(text)
    assert message["text"] == text
    assert message["cbData"] == (utf16_units(text) + 1) * 2
    if sid and "\U0001F600" in sid:
        assert b"\x3d\xd8\x00\xde" in data  # U+1F600 as the two units D83D DE00
    assert log.lines()[0] == start_line(sid, name)


@pytest.mark.parametrize("extra,sent", [(0, True), (1, False)], ids=["32762 units fit", "32763 refused"])
def test_message_text_must_fit_its_buffer(install, running_hub, watch, log, extra, sent):
    running_hub()
    sid = "S" * 100
    name = "N" * (TEXT_UNITS - 1 - 4 - len(sid) + extra)  # "/P", two blanks and the terminator
    result = m.LaunchHub(sid, name)

    messages = watch.records("message")
    if sent:
        assert result == 1
        assert bytes.fromhex(messages[0]["data"]) == _expected_data("/P %s %s" % (sid, name))
    else:
        assert result == 0 and messages == []
    tail = ["_SendProductInfoToHub SendMessage to Hub result: 1"] if sent else [
        "_SendProductInfoToHub Product SID and name too long for the message (32767 units), not sent."]
    assert log.lines() == [start_line(sid, name)] + EXE_LINES + [
        "_IsHubLaunched Start.", "_SendProductInfoToHub Start."] + tail


class _PythonWindow:
    """A DockhandClass window served by a thread of this interpreter: it
    can answer only while LaunchHub has released the interpreter lock."""

    def __init__(self, answer):
        self.frames = []
        self._answer = answer
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(WINDOW))
        self._listener.listen(8)
        self._listener.settimeout(WAIT)
        self._thread = threading.Thread(target=self._serve)
        self._thread.start()

    def _serve(self):
        while True:
            connection, _ = self._listener.accept()
            with connection:
                connection.settimeout(WAIT)
                frame = b""
                while True:
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    frame += chunk
                    if len(frame) >= 24 and len(frame) == 24 + struct.unpack_from("<I", frame, 20)[0]:
                        break
                if not frame:
                    continue  # a look-up
                self.frames.append(frame)
                connection.sendall(struct.pack("<q", self._answer))
                return

    def close(self):
        self._thread.join(WAIT)
        self._listener.close()
        WINDOW.unlink()


def test_launch_hub_releases_the_interpreter_lock_while_it_waits(install, watch, gil_watchdog):
    window = _PythonWindow(answer=3)
    try:
        assert m.LaunchHub("SID-1", "P") == 1
    finally:
        window.close()
    text = _expected_data("/P SID-1 P")
    assert window.frames == [struct.pack("<IQQI", WM_COPYDATA, 0, 5, len(text)) + text]


# ---------------------------------------------------------------- the Hub started


def _launch_lines(exe, sid, name):
    return [start_line(sid, name)] + EXE_LINES + ["_IsHubLaunched Start.", "_LaunchHubImpl Start."] + EXE_LINES + [
        cut("_LaunchHubImpl execute file = %s, param =  /P %s %s" % (exe, sid or "", name or "")),
        "_GetHubInstallFolder Start",
    ]


@pytest.mark.parametrize("sid,name", [
    ("SID-1", "Product"),
    ("SID-1", "Product  Name With\tBlanks"),
    ("SID;rm -rf x", "$(touch pwned) `touch pwned` | && >out"),
    ("SID-\U0001F600", "Smile \U0001F600"),
    (None, "Product"),
], ids=["plain", "blanks", "shell characters", "U+1F600", "null SID"])
def test_absent_hub_is_started_in_its_folder_with_the_product(install, watch, log, sid, name):
    result = m.LaunchHub(sid, name)
    assert type(result) is int and result == 1
    pid = watch.wait_ready()

    (start,) = watch.records("start")
    exe = os.path.join(str(install), "DockhandHub")
    params = " /P %s %s" % (sid or "", name or "")
    assert start["pid"] == pid
    assert start["argv"] == [exe] + params.split()
    assert start["cwd"] == str(install)
    assert not (install / "pwned").exists() and not (install / "out").exists()
    assert log.lines() == _launch_lines(exe, sid, name)


def test_stale_window_file_is_no_window(install, watch, log):
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(WINDOW))
    stale.close()  # the file stays, nobody listens
    assert WINDOW.exists()

    assert m.LaunchHub("SID-1", "Product") == 1
    watch.wait_ready()
    assert log.lines() == _launch_lines(os.path.join(str(install), "DockhandHub"), "SID-1", "Product")
    (start,) = watch.records("start")
    assert start["window"] == str(WINDOW)


@pytest.mark.parametrize("extra,started", [(0, True), (1, False)], ids=["32761 units fit", "32762 refused"])
def test_launch_parameters_must_fit_their_buffer(install, watch, log, extra, started):
    sid = "S" * 100
    name = "N" * (TEXT_UNITS - 1 - 5 - len(sid) + extra)  # a leading blank, "/P", two blanks, terminator
    result = m.LaunchHub(sid, name)

    exe = os.path.join(str(install), "DockhandHub")
    lines = log.lines()
    if started:
        assert result == 1
        watch.wait_ready()
        assert watch.records("start")[0]["argv"] == [exe, "/P", sid, name]
        assert lines == _launch_lines(exe, sid, name)
    else:
        # Refused before anything is started: no "execute file" line.
        assert result == 0
        assert lines == _launch_lines(exe, sid, name)[:-2] + [
            "_LaunchHubImpl Product SID and name too long for the parameters (32767 units), Hub not started."]


def test_failed_start_still_reports_success(registry, tmp_path, log, watch):
    registry.add(HUB_KEY, "InstallPath", "REG_SZ", str(tmp_path), view="32")
    registry.add(HUB_KEY, "InstallApp", "REG_SZ", "no-such-hub", view="32")
    assert m.LaunchHub("SID-1", "Product") == 1
    assert log.lines() == _launch_lines(os.path.join(str(tmp_path), "no-such-hub"), "SID-1", "Product")


# ---------------------------------------------------------------- the window going away


class _VanishingWindow:
    """A window that exists for one look-up only: its socket takes one
    pending connection (backlog 0) and is closed, unanswered, as soon as one
    is pending. A second look-up made meanwhile waits for the close and is
    then refused, so the window is gone for it whatever the timing."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(str(WINDOW))
        self._listener.listen(0)
        self.looked_up = threading.Event()
        self._thread = threading.Thread(target=self._close_on_first_look_up)
        self._thread.start()

    def _close_on_first_look_up(self):
        readable, _, _ = select.select([self._listener], [], [], WAIT)
        self._listener.close()
        if readable:
            self.looked_up.set()

    def close(self):
        self._thread.join(WAIT)
        if WINDOW.exists():
            WINDOW.unlink()


def test_window_vanishing_before_the_send(install, watch, log, gil_watchdog):
    window = _VanishingWindow()
    try:
        result = m.LaunchHub("SID-1", "Product")
    finally:
        window.close()
    assert window.looked_up.is_set()
    assert result == 0
    assert log.lines() == [start_line("SID-1", "Product")] + EXE_LINES + [
        "_IsHubLaunched Start.",
        "_SendProductInfoToHub Start.",
        "_SendProductInfoToHub Hub still not launched, fail to send info.",
    ]


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("args,message", [
    ((1, "P"), "in method 'LaunchHub', argument 1 of type 'LPCWSTR'"),
    (("S", 2.5), "in method 'LaunchHub', argument 2 of type 'LPCWSTR'"),
])
def test_launch_hub_argument_errors(install, log, watch, args, message):
    with pytest.raises(TypeError) as caught:
        m.LaunchHub(*args)
    assert str(caught.value) == message
    assert log.lines() == []


@pytest.mark.parametrize("args", [(), ("S",), ("S", "P", "x")])
def test_launch_hub_takes_exactly_two_arguments(install, log, watch, args):
    with pytest.raises(TypeError):
        m.LaunchHub(*args)
    assert log.lines() == []


def test_is_hub_installed_takes_no_argument(install, log):
    with pytest.raises(TypeError):
        m.IsHubInstalled(1)
    assert log.lines() == []
