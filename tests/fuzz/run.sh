#!/usr/bin/env bash
# The long fuzz run: builds the fuzz targets with clang and runs each one for
# a while, keeping what it finds between runs.
#   tests/fuzz/run.sh [build dir] [seconds per target]
# Default build dir: build/fuzz beside the sources; default time: 300 s.
# The corpus of each target grows in <build dir>/corpus/<target> (seeded from
# tests/fuzz/corpus/<target>); a failing input is written to
# <build dir>/<target>-crash-* and the run exits non-zero. Needs clang and
# libFuzzer (Debian: clang libclang-rt-14-dev).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/fuzz}
SECONDS_PER_TARGET=${2:-300}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf '[fuzz] %s\n' "$*" >&2; }

CXX=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$CXX" ] || { say "clang++ not found (Debian: clang libclang-rt-14-dev)"; exit 1; }

mkdir -p "$BUILD"
cmake -S "$HERE" -B "$BUILD" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build.log" 2>&1 || { tail -n 60 "$BUILD/build.log"; exit 1; }

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
summary=()
for target in fuzz_format fuzz_utf; do
  corpus=$BUILD/corpus/$target
  mkdir -p "$corpus"
  options=(-max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 -artifact_prefix="$BUILD/$target-")
  [ -f "$HERE/$target.dict" ] && options+=(-dict="$HERE/$target.dict")
  say "$target for ${SECONDS_PER_TARGET}s"
  log=$BUILD/$target.log
  if "$BUILD/$target" "${options[@]}" "$corpus" "$HERE/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    grep -E "^(fuzz_|==[0-9]+==ERROR|SUMMARY)|Test unit written" "$log" >&2 || tail -n 30 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$target: $result, ${runs:-?} inputs tried, corpus $(find "$corpus" -type f | wc -l) inputs (log: $log)")
done
printf '%s\n' "${summary[@]}"
exit $status
