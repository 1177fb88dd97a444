"""What a user meets of the package beside the calls: the extension's file
name carries the interpreter's tag, the folder the module is loaded from
holds no test-only extension and no other module file, the proxy module
describes itself to help() and carries the package's version, and the lowest
scikit-build-core that pyproject.toml allows builds the wheel."""
import os
import pydoc
import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import _PyNimboWrapper
import PyNimboWrapper

from conftest import MODULE_DIR, ROOT


def test_the_extension_carries_the_interpreters_tag():
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert Path(_PyNimboWrapper.__file__).name == "_PyNimboWrapper" + suffix


def test_no_test_only_extension_beside_the_module():
    folder = Path(_PyNimboWrapper.__file__).parent
    found = list(folder.glob("_nimbo_*")) + list(folder.glob("probe*/_nimbo_*"))
    assert found == []


def test_the_module_imported_is_the_only_one_of_its_name_in_the_build_folder():
    # A module file of another name beside it (an older build's, with or
    # without the interpreter's tag) is one that the interpreter may import
    # instead: the suite would test a binary that this build did not make.
    # The program database of a module built by MSVC is the module's own.
    imported = Path(_PyNimboWrapper.__file__).resolve()
    assert imported.parent == MODULE_DIR.resolve()
    others = sorted(path.name for path in imported.parent.glob("_PyNimboWrapper*")
                    if path.resolve() != imported and path.name != "_PyNimboWrapper.pdb")
    assert others == []


def test_help_shows_the_modules_own_description():
    text = pydoc.render_doc(PyNimboWrapper, renderer=pydoc.plaintext)
    assert "Do not make changes" not in text
    assert PyNimboWrapper.__doc__.strip().startswith("The account service")
    assert "PyNimboWrapper - The account service" in text


def test_the_version_is_the_packages():
    declared = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert declared, "no version line in pyproject.toml"
    assert PyNimboWrapper.__version__ == declared.group(1)


# A venv, its build tools from the package index and one release build of
# the module: about half a minute, so only on the product's interpreter.
BUILD_PATIENCE = 900


@pytest.mark.skipif(not sys.platform.startswith("linux") or sys.version_info[:2] != (3, 8),
                    reason="built once per run, on Linux with the product's CPython 3.8")
@pytest.mark.timeout(BUILD_PATIENCE + 60)
def test_the_lowest_scikit_build_core_allowed_builds_the_wheel(tmp_path):
    requires = re.search(r'^requires = \[(.*)\]$', (ROOT / "pyproject.toml").read_text(), re.M)
    assert requires, "no build-system requires line in pyproject.toml"
    pins = re.findall(r'"([^"]+)"', requires.group(1))
    lowest = [p for p in pins if p.startswith("scikit-build-core>=")]
    assert len(lowest) == 1, pins
    wanted = [p.replace(">=", "==") if p in lowest else p for p in pins] + ["cmake>=3.18"]
    venv = tmp_path / "venv"
    bindir = venv / "bin"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=BUILD_PATIENCE)
    pip = [str(bindir / "python"), "-m", "pip", "--disable-pip-version-check"]
    subprocess.run(pip + ["install", "-q"] + wanted, check=True, timeout=BUILD_PATIENCE)
    # CMake finds SWIG on PATH; no build isolation, so these very releases build it.
    env = dict(os.environ, PATH=str(bindir) + os.pathsep + os.environ["PATH"])
    done = subprocess.run(pip + ["wheel", "--no-build-isolation", "--no-deps", "-w", str(tmp_path / "dist"), str(ROOT)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          env=env, timeout=BUILD_PATIENCE)
    assert done.returncode == 0, done.stdout[-4000:]
    version = re.search(r'^version = "([^"]+)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    wheels = list((tmp_path / "dist").glob("*.whl"))
    # The file name carries the normalised project name, in lower case.
    assert [w.name for w in wheels] == ["pynimbowrapper-%s-cp38-cp38-linux_x86_64.whl" % version]
    names = zipfile.ZipFile(str(wheels[0])).namelist()
    assert "_PyNimboWrapper" + sysconfig.get_config_var("EXT_SUFFIX") in names
    assert "PyNimboWrapper.py" in names and "PyNimboWrapper-stubs/__init__.pyi" in names
    metadata = zipfile.ZipFile(str(wheels[0])).read("pynimbowrapper-%s.dist-info/METADATA" % version).decode()
    assert "License-Expression: LicenseRef-Proprietary" in metadata.splitlines()
