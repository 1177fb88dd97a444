"""The benchmark suite keeps working: bench/bench.py run with tiny counts
against the built module and the stand-in. Its figures mean nothing at these
counts, so nothing here looks at a time or a ratio; the run must finish and
report every figure as a finite number."""
import json
import math
import os
import subprocess
import sys

import pytest

from conftest import MODULE_DIR, ROOT, STANDIN_DIR

BENCH = ROOT / "bench" / "bench.py"
# The native benchmarks are built only where Google Benchmark is installed.
NATIVE_BENCH = STANDIN_DIR.parent / "native" / "bench" / "nimbo_bench"

PYTHON_FIGURES = [
    "roundtrip_ratio",
    "roundtrip_vs_python",
    "roundtrip_vs_bare",
    "reader_vs_floor_read",
    "reader_ratio",
    "reader_vs_ctypes",
    "event_ratio",
    "event_vs_kept",
    "threads4_speedup",
    "rss_growth_mib",
]
NATIVE_FIGURES = ["log_off_ns", "log_off_allocs"]
# Counted in a child process on Linux: allocations with a preloaded counter
# (not beside another preloaded library, such as a sanitizer's runtime).
EVENT_COSTS = ["event_allocs_per_event"]


@pytest.fixture(scope="module")
def smoke_run(tmp_path_factory):
    """One smoke run of the whole suite: (figures from the JSON, printed table)."""
    tmp = tmp_path_factory.mktemp("bench")
    out = tmp / "results.json"
    cmd = [sys.executable, str(BENCH), "--smoke",
           "--module-dir", str(MODULE_DIR), "--standin-dir", str(STANDIN_DIR),
           "--limits-dir", str(tmp / "limits"), "--out", str(out)]
    if NATIVE_BENCH.exists():
        cmd += ["--native-bench", str(NATIVE_BENCH)]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=100)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with open(out) as f:
        return json.load(f), proc.stdout


def assert_figures(figures, table, names):
    missing = [n for n in names if n not in figures]
    assert not missing, "figures missing from the JSON: %s" % missing
    for name in names:
        value = figures[name]
        assert isinstance(value, (int, float)) and not isinstance(value, bool), (name, value)
        assert math.isfinite(value), (name, value)
        assert name in table, "%s is not in the printed table" % name


def test_python_figures_are_reported(smoke_run):
    figures, table = smoke_run
    assert_figures(figures, table, PYTHON_FIGURES)
    # Every value of the file is a number: the JSON is an object of named numbers.
    assert all(isinstance(v, (int, float)) and math.isfinite(v) for v in figures.values()), figures


@pytest.mark.skipif(not NATIVE_BENCH.exists(), reason="native benchmarks not built (no Google Benchmark)")
def test_native_figures_are_reported(smoke_run):
    figures, table = smoke_run
    assert_figures(figures, table, NATIVE_FIGURES)
    assert figures["log_off_allocs"] == int(figures["log_off_allocs"]) >= 0


@pytest.mark.skipif(not sys.platform.startswith("linux") or bool(os.environ.get("LD_PRELOAD")),
                    reason="allocations are counted on Linux, without another preloaded library")
def test_event_costs_are_reported(smoke_run):
    figures, table = smoke_run
    assert_figures(figures, table, EVENT_COSTS)
