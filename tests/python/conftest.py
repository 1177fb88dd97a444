"""Shared fixtures: the built module, the stand-in registry and the
debugger-output file through which the log is observed."""
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(os.environ.get("NIMBO_MODULE_DIR", ROOT / "build" / ("python%d.%d" % sys.version_info[:2])))
STANDIN_DIR = Path(os.environ.get("NIMBO_STANDIN_DIR", ROOT / "build" / "standin"))

# Hypothesis keeps its example database in the build folder, not in the
# folder the tests were started from.
try:
    import hypothesis.configuration
except ImportError:
    pass
else:
    hypothesis.configuration.set_hypothesis_home_dir(
        os.environ.get("NIMBO_HYPOTHESIS_DIR", str(ROOT / "build" / "hypothesis")))

# The stand-ins read these; they are set before the module is imported and
# stay the same for the whole session. The folder goes when the session
# ends (pytest_unconfigure below).
_SESSION_DIR = Path(tempfile.mkdtemp(prefix="nimbo-tests-"))
REGISTRY_ROOT = _SESSION_DIR / "registry"
DEBUG_OUTPUT = _SESSION_DIR / "debug-output.log"
WINDOW_DIR = _SESSION_DIR / "windows"
REGISTRY_ROOT.mkdir()
WINDOW_DIR.mkdir()
DEBUG_OUTPUT.touch()
os.environ["NIMBO_REGISTRY_ROOT"] = str(REGISTRY_ROOT)
os.environ["NIMBO_DEBUG_OUTPUT"] = str(DEBUG_OUTPUT)
os.environ["NIMBO_WINDOW_DIR"] = str(WINDOW_DIR)


def pytest_unconfigure(config):
    shutil.rmtree(_SESSION_DIR, ignore_errors=True)


sys.path.insert(0, str(MODULE_DIR))
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

LOG_KEY = "SoftWare\\Brightfold\\Soundmere17"


class DebugOutput:
    """The debugger-output lines written since the fixture was made."""

    def __init__(self, path):
        self.path = path
        self.mark()

    def mark(self):
        self._offset = self.path.stat().st_size

    def text(self):
        with open(self.path, "rb") as f:
            f.seek(self._offset)
            return f.read().decode("utf-8")

    def lines(self):
        """Lines without the "[PyNimboWrapper] " prefix and line feed."""
        out = []
        for line in self.text().split("\n")[:-1]:
            out.append(line[len("[PyNimboWrapper] "):] if line.startswith("[PyNimboWrapper] ") else line)
        return out


@pytest.fixture(autouse=True)
def background_calls_end():
    """Every call that a test started on a thread of its own (background.py)
    has ended when the test is done, after the other fixtures' teardown
    (which takes the objects down and so ends the calls still waiting): a
    wait that ran out fails its test, and the call it gave up on must not go
    on into the next test, touching what that one sets up."""
    yield
    import background
    left = background.ended()
    assert left == [], "calls of the test still running after it: %s" % ", ".join(left)


@pytest.fixture
def debug_output():
    return DebugOutput(DEBUG_OUTPUT)


@pytest.fixture
def registry():
    """The stand-in registry, emptied after the test."""
    import nimbo_reg
    import shutil

    yield nimbo_reg.Registry(REGISTRY_ROOT)
    for child in REGISTRY_ROOT.iterdir():
        shutil.rmtree(child)


@pytest.fixture
def log_on(registry, debug_output):
    """Log switched on: the next constructed object reads the switch."""
    registry.add(LOG_KEY, "DumpMsg", "REG_DWORD", 1)
    return debug_output
