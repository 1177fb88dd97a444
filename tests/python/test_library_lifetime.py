"""How long the service library stays loaded after an Init that made no
kernel: the factory export missing, the factory failing, or no kernel made.
The library stays loaded while the object lives, also through an UnInit
whose check fails, and goes when the object is destroyed.

What is loaded is read from the process's own map of files, in a child
interpreter that never loads the variants itself: the controls that the
other tests load (standin.Standin) would keep the library mapped and hide
the module's own load and unload. The child first loads the stand-in
library itself, which takes the pin that the system's loader puts on the
first library of a process to define the stand-in's unique C++ symbols;
the variants loaded after it can then be unloaded."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from fixtures_standin import *  # noqa: F401,F403

CHILD = textwrap.dedent("""
    import ctypes, gc, json, os, sys
    sys.path.insert(0, os.environ["NIMBO_MODULE_DIR"])
    import PyNimboWrapper as nimbo
    standin_dir, folder = sys.argv[1], sys.argv[2]
    ctypes.CDLL(os.path.join(standin_dir, "NimboLib.dll"))
    library = os.path.join(folder, "NimboLib.dll")

    def loaded():
        with open("/proc/self/maps") as maps:
            return any(line.rstrip("\\n").endswith(" " + library) for line in maps)

    seen = {"before": loaded()}
    w = nimbo.PyNimboWrapper()
    seen["init"] = w.Init(folder, "sid")
    seen["after init"] = loaded()
    seen["uninit"] = w.UnInit()
    seen["after uninit"] = loaded()
    del w
    gc.collect()
    seen["after destruction"] = loaded()
    print(json.dumps(seen))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
@pytest.mark.parametrize("name", ["no_export", "negative_factory", "null_kernel"])
def test_library_that_made_no_kernel_stays_loaded_until_the_object_goes(variant, nimbo, name):
    folder = str(variant(name))
    env = dict(os.environ, NIMBO_MODULE_DIR=os.path.dirname(nimbo.__file__))
    done = subprocess.run([sys.executable, "-c", CHILD, str(STANDIN_DIR), folder], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 0 and done.stdout, done.stderr[-3000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen == {
        "before": False,
        "init": nimbo.NIMBO_RESULT_E_DLL_LOAD_FAIL,
        "after init": True,
        # The check fails on the missing kernel: UnInit releases nothing.
        "uninit": nimbo.NIMBO_RESULT_E_NO_INIT,
        "after uninit": True,
        "after destruction": False,
    }
