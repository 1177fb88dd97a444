"""CheckIsNetworkAlive: 1 for a live connection, else 0 with a log line that
tells a missing connection from a failed query.

Connections are made up in network namespaces of the test's own (unshare
-n, or unshare -rn where only a user namespace may be made): a child
interpreter sets up the interfaces with `ip`, loads the log switch and asks.
Where no namespace may be made the cases are skipped with the reason.
"""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _PyNimboWrapper as m
from conftest import MODULE_DIR

WAIT = 20  # seconds: the bound of every wait in a namespace
NO_CONNECTION = "CheckIsNetworkAliveNo connection!"
CONNECTION_ERROR = "CheckIsNetworkAliveConnection error!"


@pytest.fixture
def log(log_on):
    """The log switched on and the debugger output marked after the
    construction that read the switch."""
    wrapper = m.new_PyNimboWrapper()
    log_on.mark()
    yield log_on
    m.delete_PyNimboWrapper(wrapper)


def _namespace_command():
    """The unshare command that gives a fresh network namespace here, or
    None with the reason."""
    if shutil.which("unshare") is None:
        return None, "no unshare command"
    reasons = []
    for command in (["unshare", "-n"], ["unshare", "-rn"]):
        done = subprocess.run(command + ["true"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT)
        if done.returncode == 0:
            return command, None
        reasons.append("%s: %s" % (" ".join(command), done.stderr.decode(errors="replace").strip()))
    return None, "no network namespace may be made here (" + "; ".join(reasons) + ")"


# Run in the namespace: set the interfaces up, wait (bounded) until the
# kernel reports the state asked for, load the log switch, ask.
_CHILD = textwrap.dedent("""
    import json, subprocess, sys, time
    sys.path.insert(0, sys.argv[1])
    setup, wait_up = json.loads(sys.argv[2])

    def ip(*words):
        subprocess.run(["ip"] + list(words), check=True, timeout=20)

    for step in setup:
        if step[0] == "sysctl":
            with open("/proc/sys/" + step[1].replace(".", "/"), "w") as f:
                f.write(step[2])
        else:
            ip(*step)
    deadline = time.monotonic() + 20
    for name in wait_up:
        # The operational state follows the carrier a moment later.
        while "state UP" not in subprocess.run(["ip", "-o", "link", "show", "dev", name],
                                               stdout=subprocess.PIPE, check=True).stdout.decode():
            if time.monotonic() > deadline:
                sys.exit("%s did not come up" % name)
            time.sleep(0.01)

    import os
    import _PyNimboWrapper as m
    wrapper = m.new_PyNimboWrapper()  # reads the log switch
    log = os.environ["NIMBO_DEBUG_OUTPUT"]
    before = os.path.getsize(log)
    result = m.CheckIsNetworkAlive()
    after = os.path.getsize(log)
    m.delete_PyNimboWrapper(wrapper)
    print(json.dumps([type(result).__name__, result, before, after]))
""")

VETH = [["link", "add", "nimbo-a", "type", "veth", "peer", "name", "nimbo-b"]]
NO_IPV6 = [["sysctl", "net.ipv6.conf.all.disable_ipv6", "1"], ["sysctl", "net.ipv6.conf.default.disable_ipv6", "1"]]
BOTH_UP = [["link", "set", "nimbo-a", "up"], ["link", "set", "nimbo-b", "up"]]

# name, setup steps, interfaces to wait for, expected result
NAMESPACE_CASES = [
    ("loopback only", [], [], 0),
    ("up and running with IPv4", NO_IPV6 + VETH + [["addr", "add", "192.0.2.1/24", "dev", "nimbo-a"]] + BOTH_UP,
     ["nimbo-a"], 1),
    ("up and running with IPv6", VETH + [["-6", "addr", "add", "fd00:6e::1/64", "dev", "nimbo-a", "nodad"]] + BOTH_UP,
     ["nimbo-a"], 1),
    ("up and running without address", NO_IPV6 + VETH + BOTH_UP, ["nimbo-a", "nimbo-b"], 0),
    ("up but not running (no carrier)", NO_IPV6 + VETH + [["addr", "add", "192.0.2.1/24", "dev", "nimbo-a"],
                                                          ["link", "set", "nimbo-a", "up"]], [], 0),
    ("down with an address", NO_IPV6 + VETH + [["addr", "add", "192.0.2.1/24", "dev", "nimbo-a"]], [], 0),
]


@pytest.mark.parametrize("setup,wait_up,expected", [c[1:] for c in NAMESPACE_CASES],
                         ids=[c[0] for c in NAMESPACE_CASES])
def test_connection_in_a_network_namespace(log_on, setup, wait_up, expected):
    command, reason = _namespace_command()
    if command is None:
        pytest.skip(reason)
    if setup and shutil.which("ip") is None:
        pytest.skip("no ip command to set up interfaces")
    env = dict(os.environ)
    env.pop("NIMBO_NETWORK_FAIL", None)
    done = subprocess.run(
        command + [sys.executable, "-c", _CHILD, str(MODULE_DIR), json.dumps([setup, wait_up])],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=3 * WAIT)
    stderr = done.stderr.decode(errors="replace")
    if done.returncode != 0 and ("Operation not permitted" in stderr or "Permission denied" in stderr):
        pytest.skip("interfaces may not be set up in the namespace here: " + stderr.strip().splitlines()[-1])
    assert done.returncode == 0, stderr
    kind, result, before, after = json.loads(done.stdout)
    assert (kind, result) == ("int", expected)
    with open(os.environ["NIMBO_DEBUG_OUTPUT"], "rb") as f:
        f.seek(before)
        written = f.read(after - before).decode("utf-8")
    assert written == ("" if expected else "[PyNimboWrapper] " + NO_CONNECTION + "\n\n")


def test_failed_query(log, monkeypatch):
    monkeypatch.setenv("NIMBO_NETWORK_FAIL", "1")
    result = m.CheckIsNetworkAlive()
    assert type(result) is int and result == 0
    assert log.text() == "[PyNimboWrapper] " + CONNECTION_ERROR + "\n\n"
    assert log.lines() == [CONNECTION_ERROR, ""]


@pytest.mark.parametrize("args", [(1,), (None,), ("x", "y")])
def test_arguments_are_refused_before_any_query(log, monkeypatch, args):
    # A query would fail here and write its line.
    monkeypatch.setenv("NIMBO_NETWORK_FAIL", "1")
    with pytest.raises(TypeError):
        m.CheckIsNetworkAlive(*args)
    assert log.text() == ""
