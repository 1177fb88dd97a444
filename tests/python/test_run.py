"""./run as a command-line tool: a mistake in the command line is named and
stops it with exit status 2 before anything is installed or built, a
PYTHONS entry that cannot be run is named instead of being dropped, and on
a machine without Python every missing Debian package is named (or, as
root, installed) at once."""
import os
import subprocess
import sys

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="./run is the Linux developers' tool")

RUN = ROOT / "run"


def run(*args, **env):
    # Patience for a busy machine: the commands here stop before building anything.
    done = subprocess.run(["bash", str(RUN)] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120, env=dict(os.environ, **env))
    return done.returncode, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""


class BareDebian:
    """A PATH like a minimal Debian's without Python: the few tools that ./run
    uses before it builds anything, and apt-get, apt-cache, dpkg-query and id
    as stubs. Nothing is installed, every package is known, apt-get records
    its calls and installs nothing, id -u answers as the given user."""

    TOOLS = ("dirname", "grep", "sed", "cat", "nproc", "date")
    STUBS = {
        "apt-get": 'echo "apt-get $*" >>"$STUB_LOG"',
        "apt-cache": '[ "$1" = show ]',
        "dpkg-query": "exit 1",
        "id": 'echo "$STUB_UID"',
    }

    def __init__(self, folder):
        self.bin = folder / "bin"
        self.bin.mkdir()
        self.log = folder / "apt-get.log"
        self.log.touch()
        self.home = folder / "home"
        self.home.mkdir()
        for tool in self.TOOLS:
            found = [d for d in ("/usr/bin", "/bin") if os.path.exists(os.path.join(d, tool))]
            assert found, tool
            os.symlink(os.path.join(found[0], tool), str(self.bin / tool))
        for name, body in self.STUBS.items():
            stub = self.bin / name
            stub.write_text("#!/bin/bash\n" + body + "\n")
            stub.chmod(0o755)

    def run(self, *args, uid=1000):
        done = subprocess.run(["/bin/bash", str(RUN)] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60,
                              env={"PATH": str(self.bin), "HOME": str(self.home), "STUB_LOG": str(self.log),
                                   "STUB_UID": str(uid), "NIMBO_BUILD": str(self.home / "build")})
        return done.returncode, done.stderr.strip().splitlines()

    def apt_get_calls(self):
        return self.log.read_text().splitlines()


@pytest.fixture
def bare_debian(tmp_path):
    return BareDebian(tmp_path)


@pytest.mark.parametrize("args,status,last_line", [
    (("frobnicate",), 2, "[run] unknown command 'frobnicate'"),
    (("build", "--fast"), 2, "[run] 'build' takes no arguments (given: --fast)"),
    (("standin", "x", "y"), 2, "[run] 'standin' takes no arguments (given: x y)"),
    (("test", "--cpp"), 2, "[run] --cpp goes with --python (the full run always has the C++ tests)"),
    (("test", "--python"), 2, "[run] --python needs an interpreter: a version (3.8), a name (python3.8) or a path"),
    (("test", "--python", "3.8", "--sanitize=thread", "--cpp"), 2,
     "[run] --cpp does not go with --sanitize (the sanitizer runs choose their C++ tests)"),
], ids=["unknown command", "build with an argument", "standin with arguments", "--cpp alone", "--python alone",
        "--cpp with --sanitize"])
def test_command_line_mistakes_are_named_before_anything_is_installed(bare_debian, args, status, last_line):
    # As root on a machine without Python: the mistake is named, and apt-get
    # has not been called.
    code, lines = bare_debian.run(*args, uid=0)
    assert (code, lines[-1]) == (status, last_line)
    assert bare_debian.apt_get_calls() == []


def test_help_says_where_test_arguments_go():
    done = subprocess.run(["bash", str(RUN), "help"], stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 0
    assert "the arguments go to pytest" in done.stdout
    assert "ctest --test-dir build/native -R NAME" in done.stdout


def test_a_pythons_entry_that_cannot_run_is_named():
    status, line = run("build", PYTHONS="python3.99 /no/such/python")
    assert status == 1
    assert line.startswith("[run] PYTHONS: no CPython 3.8 or later runs as python3.99 /no/such/python")


@pytest.mark.parametrize("form", ["separate", "joined"])
@pytest.mark.parametrize("interpreter", ["python3.99", "/no/such/python"])
def test_a_wrong_interpreter_given_to_test_is_named_as_written(tmp_path, form, interpreter):
    # Both forms of the option give the interpreter as written (no "=" kept
    # in it), and nothing is built for it: the build folder is not made.
    build = tmp_path / "build"
    args = ("--python", interpreter) if form == "separate" else ("--python=" + interpreter,)
    status, line = run("test", *args, NIMBO_BUILD=str(build))
    assert status == 1, line
    assert line.startswith("[run] --python: no CPython 3.8 or later runs as %s (looked on PATH and in " % interpreter), line
    assert not build.exists()


PYTHON_DEBS = "python3 python3-dev python3-venv"
BUILD_DEBS = "g++ make"
TEST_DEBS = "libgtest-dev libgmock-dev clang libclang-rt-dev spin iproute2 libbenchmark-dev"


@pytest.mark.parametrize("args,debs", [
    (("demo",), " ".join([PYTHON_DEBS, BUILD_DEBS])),
    (("test",), " ".join([PYTHON_DEBS, BUILD_DEBS, TEST_DEBS])),
    (("test", "--python", "3.8", "--cpp"), " ".join([PYTHON_DEBS, BUILD_DEBS, TEST_DEBS])),
    (("test", "--sanitize=thread"), " ".join([PYTHON_DEBS, BUILD_DEBS, "libgtest-dev libgmock-dev"])),
], ids=["demo", "test", "test on one interpreter", "test under TSan"])
def test_a_user_is_told_every_missing_package_at_once_with_the_line_for_root(bare_debian, args, debs):
    code, lines = bare_debian.run(*args)
    assert code == 1
    assert lines[-2:] == ["[run] missing Debian packages: " + debs,
                          "[run] install them as root: apt-get install " + debs]
    assert bare_debian.apt_get_calls() == []


def test_root_installs_python_and_the_commands_packages_in_one_go(bare_debian):
    # The stub installs nothing, so python3 is still missing afterwards.
    code, lines = bare_debian.run("demo", uid=0)
    assert (code, lines[-1]) == (1, "[run] python3 cannot be run even after installing it")
    assert bare_debian.apt_get_calls() == [
        "apt-get update -qq",
        "apt-get install -y -qq --no-install-recommends " + " ".join([PYTHON_DEBS, BUILD_DEBS])]
