#!/usr/bin/env bash
# Where the module's round trip and reader spend their time beyond the bare
# path, after ./run build:
#   bench/profile.sh <build dir> <python> [profile_report.py options]
# Runs bench/profile_report.py (perf and callgrind over bench/profile.py),
# prints the counts per call and writes <build dir>/bench/profile/summary.txt.
# Installs linux-perf and valgrind when they are missing and this runs as
# root; perf needs the permission to trace the scheduler (root, or
# kernel.perf_event_paranoid at most 1).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build dir> <python> [profile_report.py options]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
PY=$2
shift 2

say() { printf '[profile] %s\n' "$*" >&2; }

missing=()
command -v perf >/dev/null 2>&1 || missing+=(linux-perf)
command -v valgrind >/dev/null 2>&1 || missing+=(valgrind)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    say "please install the Debian packages ${missing[*]} first"
    exit 1
  fi
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

V=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[ -d "$BUILD/python$V" ] || { say "no module for Python $V in $BUILD/python$V: run ./run build first"; exit 1; }
# The limits extension, built as the suite builds it.
"$PY" -c "import sys; sys.path.insert(0, '$HERE'); import bench; bench.build_limits('$BUILD/bench/limits-$V')"

exec "$PY" "$HERE/profile_report.py" --build "$BUILD" --python "$PY" "$@"
