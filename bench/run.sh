#!/usr/bin/env bash
# The benchmark suite, after ./run build:
#   bench/run.sh <build dir> <python> [bench.py options]
# Installs Google Benchmark (libbenchmark-dev) when it is missing, builds the
# native benchmarks and the limits extension when they are missing, runs
# bench/bench.py with the module built for <python> in an environment of
# its own (<build dir>/bench/venv-X.Y, with cffi from PyPI), prints the table
# and writes <build dir>/bench/results-X.Y.json and a copy of it,
# <build dir>/bench/results.json.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build dir> <python> [bench.py options]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
PY=$2
shift 2

say() { printf '[bench] %s\n' "$*" >&2; }

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" -ne 0 ]; then
    say "please install the Debian package libbenchmark-dev first"
    exit 1
  fi
  say "installing libbenchmark-dev"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libbenchmark-dev >/dev/null
fi

CMAKE=cmake
[ -x "$BUILD/tools/bin/cmake" ] && CMAKE="$BUILD/tools/bin/cmake"
NATIVE=$BUILD/native
PROGRAM=$NATIVE/bench/nimbo_bench
if [ ! -x "$PROGRAM" ]; then
  [ -f "$NATIVE/CMakeCache.txt" ] || { say "no native tree in $NATIVE: run ./run build first"; exit 1; }
  say "building the native benchmarks"
  # A tree configured before the package was there looks for it again.
  "$CMAKE" "$NATIVE" >"$BUILD/bench-configure.log" 2>&1 || { cat "$BUILD/bench-configure.log"; exit 1; }
  "$CMAKE" --build "$NATIVE" --target nimbo_bench -j "${JOBS:-2}" >"$BUILD/bench-build.log" 2>&1 \
    || { tail -n 60 "$BUILD/bench-build.log"; exit 1; }
fi

V=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
MODULE_DIR=$BUILD/python$V
[ -d "$MODULE_DIR" ] || { say "no module for Python $V in $MODULE_DIR: run ./run build first"; exit 1; }

# The bench's own environment, with the peers that come from PyPI.
VENV=$BUILD/bench/venv-$V
WANTED="cffi"
if [ ! -x "$VENV/bin/python" ] || [ "$(cat "$VENV/.ready" 2>/dev/null)" != "$WANTED" ]; then
  say "preparing the bench environment for Python $V"
  "$PY" -m venv "$VENV"
  "$VENV/bin/pip" install -q --disable-pip-version-check $WANTED >&2
  printf '%s' "$WANTED" >"$VENV/.ready"
fi

say "running the suite on Python $V"
"$VENV/bin/python" "$HERE/bench.py" \
  --module-dir "$MODULE_DIR" \
  --standin-dir "$BUILD/standin" \
  --native-bench "$PROGRAM" \
  --limits-dir "$BUILD/bench/limits-$V" \
  --out "$BUILD/bench/results-$V.json" \
  "$@"
# results.json: the figures of the interpreter run last (./run bench: the newest).
cp "$BUILD/bench/results-$V.json" "$BUILD/bench/results.json"
