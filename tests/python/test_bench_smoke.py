"""The benchmark suite keeps working: bench/bench.py run with tiny counts
against the built module and the stand-in. Its figures mean nothing at these
counts, so nothing here looks at a time or a ratio; the run must finish and
report every figure as a finite number."""
import importlib.util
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
# Each path as users call it beside the peers, and the throughput figures.
PEER_PATHS = ["reader", "roundtrip", "event"]
PEER_FIELDS = ["module_proxy_ns", "module_flat_ns", "c_ns", "ctypes_ns", "cffi_ns"]
PEER_RATIOS = ["flat", "c", "ctypes", "cffi"]
THROUGHPUT_THREADS = {"event": ["1", "4", "16"], "roundtrip": ["1", "2", "4", "8"]}
# The cffi peer runs where cffi is installed in the interpreter of the run.
HAVE_CFFI = importlib.util.find_spec("cffi") is not None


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
                          timeout=300)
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


def leaves(figures, prefix=""):
    """(dotted name, value) of every figure, the nested ones included."""
    for key, value in figures.items():
        if isinstance(value, dict):
            yield from leaves(value, prefix + key + ".")
        else:
            yield prefix + key, value


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def test_python_figures_are_reported(smoke_run):
    figures, table = smoke_run
    assert_figures(figures, table, PYTHON_FIGURES)
    # Every value of the file is a number, in objects of named numbers; only
    # a peer that is not installed has none.
    odd = [(k, v) for k, v in leaves(figures)
           if not is_number(v) and not (v is None and not HAVE_CFFI and k.endswith(("cffi_ns", ".cffi")))]
    assert not odd, odd


def test_peers_are_reported(smoke_run):
    figures, table = smoke_run
    assert sorted(figures["peers"]) == sorted(PEER_PATHS), figures["peers"]
    assert sorted(figures["peer_ratios"]) == sorted(PEER_PATHS), figures["peer_ratios"]
    for path in PEER_PATHS:
        times, ratios = figures["peers"][path], figures["peer_ratios"][path]
        assert sorted(times) == sorted(PEER_FIELDS), (path, times)
        assert sorted(ratios) == sorted(PEER_RATIOS), (path, ratios)
        for name, value in list(times.items()) + list(ratios.items()):
            if name.startswith("cffi") and not HAVE_CFFI:
                assert value is None, (path, name, value)
            else:
                assert is_number(value) and value > 0, (path, name, value)
        assert "\n%s " % path in table, "no row for %s in the printed table" % path
    # The ctypes reader and the flat event are the figures of the older
    # fields, the same samples.
    assert figures["peers"]["reader"]["ctypes_ns"] == figures["reader_ctypes_ns"]
    assert figures["peers"]["event"]["module_flat_ns"] == figures["event_module_ns"]
    goals = (["reader proxy / c <= 1.15", "event proxy / c <= 1.15", "roundtrip proxy / c <= 1.3",
              "reader proxy / flat <= 1.1"]
             + ["%s proxy / %s < 1.0" % (path, peer) for path in PEER_PATHS for peer in ("ctypes", "cffi")])
    missing = [g for g in goals if "goal: %s: " % g not in table]
    assert not missing, "goals not reported: %s\n%s" % (missing, table)


def test_throughput_is_reported(smoke_run):
    figures, table = smoke_run
    throughput = figures["throughput"]
    assert sorted(throughput) == sorted(THROUGHPUT_THREADS), throughput
    for path, counts in THROUGHPUT_THREADS.items():
        assert sorted(throughput[path], key=int) == counts, (path, throughput[path])
        for count in counts:
            per_s, speedup = throughput[path][count]["per_s"], throughput[path][count]["speedup"]
            assert is_number(per_s) and per_s > 0, (path, count, per_s)
            assert is_number(speedup) and speedup > 0, (path, count, speedup)
        # The speedup is over one thread's own figure.
        assert throughput[path]["1"]["speedup"] == 1.0, throughput[path]
    assert "throughput, events from 1/4/16 library threads" in table, table
    assert "throughput, SignIn() from 1/2/4/8 Python threads" in table, table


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
