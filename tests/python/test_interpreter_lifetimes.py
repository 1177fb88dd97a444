"""An application that embeds the interpreter, finalises it and starts it
again in the same process: the objects of the ended interpreter stay dead
to the later one (their events dropped, their callables never called,
their kept thread states never used), while the later one's own objects
work as the first one's did.

The application is a small C program (embed/lifetimes.c), built here
against the interpreter running the tests (its pythonX.Y-config --embed
flags) and run with a watchdog."""
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import MODULE_DIR, STANDIN_DIR
from fixtures_standin import *  # noqa: F401,F403
import standin as sd
import threads_harness

HERE = Path(__file__).resolve().parent
EMBED = HERE / "embed"
WATCHDOG = 60  # seconds, the scripts' own (faulthandler)
TIMEOUT = 100  # seconds; pytest's limit for one test is 120

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="the embedding program is built for POSIX")


def embed_flags():
    """Compiler and linker flags of the interpreter under test, for a program
    that embeds it: its pythonX.Y-config --embed, else sysconfig's values."""
    version = "%d.%d" % sys.version_info[:2]
    for folder in (Path(sys.executable).resolve().parent, Path(sys.base_prefix) / "bin"):
        config = folder / ("python%s-config" % version)
        if config.is_file():
            cflags = subprocess.check_output([str(config), "--cflags", "--embed"], universal_newlines=True)
            ldflags = subprocess.check_output([str(config), "--ldflags", "--embed"], universal_newlines=True)
            break
    else:
        cflags = "-I" + sysconfig.get_paths()["include"]
        ldflags = "-L%s -lpython%s%s" % (sysconfig.get_config_var("LIBDIR"), version,
                                         sysconfig.get_config_var("ABIFLAGS") or "")
    libdir = sysconfig.get_config_var("LIBDIR")
    # The interpreter's own flags may carry warnings and optimisation of its
    # build; only the include folders and definitions are kept.
    keep = [f for f in shlex.split(cflags) if f.startswith(("-I", "-D"))]
    return keep, shlex.split(ldflags) + ["-Wl,-rpath," + libdir]


@pytest.fixture(scope="module")
def embedder(tmp_path_factory):
    if not sysconfig.get_config_var("Py_ENABLE_SHARED") and not sysconfig.get_config_var("LIBDIR"):
        pytest.skip("no libpython to embed")
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    assert compiler, "no C compiler"
    cflags, ldflags = embed_flags()
    program = tmp_path_factory.mktemp("embed") / "lifetimes"
    command = [compiler, "-std=c99", "-O1", "-g", "-Wall", "-Werror", "-o", str(program),
               str(EMBED / "lifetimes.c")] + cflags + ldflags
    built = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert built.returncode == 0, "building the embedding program failed:\n%s\n%s" % (" ".join(command), built.stdout)
    return program


def run_lifetimes(program, *scripts):
    env = threads_harness.environment(leaks=False, extra={
        "NIMBO_MODULE_DIR": str(MODULE_DIR),
        "NIMBO_TESTS_DIR": str(HERE),
        "NIMBO_STANDIN_DIR": str(STANDIN_DIR),
        "NIMBO_EMBED_WATCHDOG": str(WATCHDOG),
        "PYTHONHOME": sys.base_prefix,
        "PYTHONPATH": str(EMBED),
    })
    command = [str(program)] + [str(EMBED / s) for s in scripts]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=TIMEOUT, env=env)
    except subprocess.TimeoutExpired as expired:
        pytest.fail("the embedding program hung: no exit within %ss\n--- stdout\n%s\n--- stderr\n%s"
                    % (TIMEOUT, expired.stdout, expired.stderr))
    return threads_harness.Child(" ".join(scripts), done.returncode, done.stdout, done.stderr)


def ctypes_survives_a_second_lifetime(program, folder):
    """Whether this interpreter imports ctypes again after a finalisation
    (3.12.1's aborts in free(), also without this module): the stand-in's
    controls, which both lifetimes need, are ctypes."""
    script = folder / "import_ctypes.py"
    script.write_text("import ctypes\n")
    done = subprocess.run([str(program), str(script), str(script)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=TIMEOUT, env=dict(os.environ, PYTHONHOME=sys.base_prefix))
    return done.returncode == 0


def test_a_second_lifetime_never_runs_the_first_ones_objects_and_its_own_work(embedder, tmp_path):
    if not ctypes_survives_a_second_lifetime(embedder, tmp_path):
        pytest.skip("this interpreter cannot import ctypes in a second lifetime, with or without the module")
    child = run_lifetimes(embedder, "first_lifetime.py", "second_lifetime.py")
    assert child.status == 0, child.describe()
    for sign in ("terminate called", "Fatal Python error", "AddressSanitizer", "runtime error:"):
        assert sign not in child.err, child.describe()
    assert "LIFETIME 1 ENDED" in child.out and "SECOND ok" in child.out, child.describe()


def test_importing_the_module_again_in_the_same_interpreter_keeps_its_objects_working(make_wrapper, standin):
    """A second import in the same interpreter (the module taken out of
    sys.modules and imported again runs its initialisation again) begins no
    new lifetime: the objects made before keep their callables."""
    import importlib
    w = make_wrapper()
    calls = []
    w.SetSSOEnable(1, calls.append)
    kernel = standin.find_kernel(SID)
    assert standin.fire(sd.ACTION_SSO_SIGNIN, kernel_id=kernel) == 1
    first = sys.modules.pop("_PyNimboWrapper")
    try:
        again = importlib.import_module("_PyNimboWrapper")
        assert again is not first
        assert standin.fire(sd.ACTION_SSO_SIGNOUT, kernel_id=kernel) == 1
        assert calls == [1001, 1002]
        # The module imported again works on its own objects as well.
        fresh = again.new_PyNimboWrapper()
        try:
            assert again.PyNimboWrapper_GetSignInUrl(fresh) is None
        finally:
            again.delete_PyNimboWrapper(fresh)
    finally:
        sys.modules["_PyNimboWrapper"] = first
    w.SetSSOEnable(0)
