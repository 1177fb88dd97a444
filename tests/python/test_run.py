"""./run as a command-line tool: a mistake in the command line is named and
stops it with exit status 2 before anything is built, and a PYTHONS entry
that cannot be run is named instead of being dropped."""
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


@pytest.mark.parametrize("args,status,last_line", [
    (("frobnicate",), 2, "[run] unknown command 'frobnicate'"),
    (("build", "--fast"), 2, "[run] 'build' takes no arguments (given: --fast)"),
    (("standin", "x", "y"), 2, "[run] 'standin' takes no arguments (given: x y)"),
    (("test", "--cpp"), 2, "[run] --cpp goes with --python (the full run always has the C++ tests)"),
    (("test", "--python"), 2, "[run] --python needs an interpreter: a version (3.8), a name (python3.8) or a path"),
], ids=["unknown command", "build with an argument", "standin with arguments", "--cpp alone", "--python alone"])
def test_command_line_mistakes_are_named(args, status, last_line):
    assert run(*args) == (status, last_line)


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
