"""What a user meets of the package beside the calls: the extension's file
name carries the interpreter's tag, the folder the module is loaded from
holds no test-only extension and no other module file, the proxy module
describes itself to help() and carries the package's version."""
import pydoc
import re
import sysconfig
from pathlib import Path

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
