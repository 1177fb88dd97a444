"""Where Init looks for the service library and which Quay folder it tells
it, each case in an interpreter of its own: LD_LIBRARY_PATH names the
stand-in's folder, so a load that searched would find the library there,
and the current folder and the interpreter's own place are the case's.

- An empty or relative folder is taken against the current folder at the
  time of the call; the library is never found by a search, and the
  load-failure line shows the full path that was tried.
- An interpreter whose folder leaves no room for "Common/Quay" in the
  path buffer tells the library no Quay folder at all (neither its own
  folder nor a cut one) and says so in the log; Init goes on as before."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import LOG_KEY, MODULE_DIR
from fixtures_standin import STANDIN_DIR

TESTS = Path(__file__).resolve().parent
S_OK = 0
E_DLL_LOAD_FAIL = -2130706431
LOAD_FAILED = "PyNimboWrapper::Init Failed to load dll - "
QUAY_SET = "PyNimboWrapper::Init Set Quay folder to "
QUAY_NOT_SET = "PyNimboWrapper::Init Quay folder not set, its path does not fit - "
TIMEOUT = 60 * (4 if os.environ.get("NIMBO_SANITIZED") else 1)

# The child: Init on a new object with the folders of argv (one object
# each, after changing to the folder before it when one is given), then the
# results and the Quay folders that the stand-in was told, as JSON.
CHILD = textwrap.dedent("""
    import json, os, sys
    sys.path[:0] = [os.environ["NIMBO_TEST_MODULE_DIR"], os.environ["NIMBO_TEST_DIR"]]
    import _PyNimboWrapper as m
    import standin as sd
    lib = sd.Standin(sd.default_dir().resolve())
    lib.reset()
    out = []
    for step in json.loads(sys.argv[1]):
        if step.get("chdir"):
            os.chdir(step["chdir"])
        w = m.new_PyNimboWrapper()
        out.append(m.PyNimboWrapper_Init(w, step["folder"], "sid-hardening"))
        m.PyNimboWrapper_UnInit(w)
        m.delete_PyNimboWrapper(w)
    quay = [c.wide for c in lib.calls(sd.OP_CONFIGURE) if c.item == sd.ITEM_QUAY_FOLDER]
    print(json.dumps({"results": out, "quay": quay}))
""")


def run_child(steps, cwd, executable=sys.executable, extra_env=None):
    env = dict(os.environ)
    env.update({
        "NIMBO_TEST_MODULE_DIR": str(MODULE_DIR.resolve()),
        "NIMBO_TEST_DIR": str(TESTS),
        "NIMBO_STANDIN_DIR": str(STANDIN_DIR),
        # What a load that searched would find.
        "LD_LIBRARY_PATH": os.pathsep.join(filter(None, [str(STANDIN_DIR), env.get("LD_LIBRARY_PATH")])),
    })
    env.update(extra_env or {})
    done = subprocess.run([str(executable), "-c", CHILD, json.dumps(steps)], cwd=str(cwd), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture
def log(registry, debug_output):
    registry.add(LOG_KEY, "DumpMsg", "REG_DWORD", 1)
    return debug_output


def lines_starting(log, prefix):
    return [line[len(prefix):] for line in log.lines() if line.startswith(prefix)]


@pytest.mark.parametrize("folder,tried", [
    ("", "NimboLib.dll"),
    (".", "./NimboLib.dll"),
    ("absent", "absent/NimboLib.dll"),
    ("absent/", "absent/NimboLib.dll"),
])
def test_a_folder_without_the_library_is_never_searched_for(tmp_path, log, folder, tried):
    here = Path(os.path.realpath(str(tmp_path)))
    got = run_child([{"folder": folder}], cwd=here)
    assert got["results"] == [E_DLL_LOAD_FAIL], "the library was found elsewhere"
    assert got["quay"] == []
    assert lines_starting(log, LOAD_FAILED) == [str(here) + "/" + tried]


def test_relative_folders_are_taken_against_the_current_folder_of_each_call(tmp_path, log):
    parent = STANDIN_DIR.parent
    name = STANDIN_DIR.name
    elsewhere = Path(os.path.realpath(str(tmp_path)))
    got = run_child([
        {"folder": name, "chdir": str(parent)},
        {"folder": "", "chdir": str(STANDIN_DIR)},
        {"folder": name, "chdir": str(elsewhere)},
        {"folder": "", "chdir": str(elsewhere)},
    ], cwd=elsewhere)
    assert got["results"] == [S_OK, S_OK, E_DLL_LOAD_FAIL, E_DLL_LOAD_FAIL]
    assert lines_starting(log, LOAD_FAILED) == [str(elsewhere / name / "NimboLib.dll"),
                                                str(elsewhere / "NimboLib.dll")]


def interpreter_in(folder):
    """A copy of the running interpreter's program in `folder`, named "py",
    which finds its standard library as the original does."""
    original = Path(os.path.realpath(sys.executable))
    copy = folder / "py"
    shutil.copy2(str(original), str(copy))
    return copy


def folder_of_length(root, length):
    """A new folder under root whose path is `length` units long."""
    path = str(root)
    assert len(path) + 2 <= length
    while len(path) < length:
        remaining = length - len(path)
        part = min(100, remaining - 1)
        if remaining - (part + 1) == 1:
            part -= 1
        path += "/" + "d" * part
    os.makedirs(path)
    assert len(path) == length
    return Path(path)


@pytest.mark.parametrize("length,room", [
    (200, True),
    # The program's path fits (250 + "/py"), "Common/Quay" beside it does not.
    (250, False),
    # The program's own path is longer than the buffer: cut, it would name
    # another folder.
    (300, False),
])
def test_the_quay_folder_only_where_there_is_room(tmp_path, log, length, room):
    folder = folder_of_length(Path(os.path.realpath(str(tmp_path))), length)
    python = interpreter_in(folder)
    env = {"PYTHONHOME": sys.base_prefix} if sys.base_prefix else {}
    got = run_child([{"folder": str(STANDIN_DIR)}], cwd=tmp_path, executable=python, extra_env=env)
    # The Quay folder does not change Init's result.
    assert got["results"] == [S_OK]
    quay = str(folder / "Common" / "Quay")
    if room:
        assert got["quay"] == [quay]
        assert [line.split(" ret = ")[0] for line in lines_starting(log, QUAY_SET)] == [quay]
        assert lines_starting(log, QUAY_NOT_SET) == []
    else:
        assert got["quay"] == [], "the library was told another folder"
        assert lines_starting(log, QUAY_SET) == []
        assert lines_starting(log, QUAY_NOT_SET) == [quay]
