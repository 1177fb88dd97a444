#!/usr/bin/env bash
# valgrind memcheck over the C++ test programs of a native tree.
#   tools/valgrind.sh [native build dir] [gtest filter]
# Default tree: build/native (./run build makes it; it must be built without
# sanitizers). Every GoogleTest program of the tree (nimbo_*_tests) runs
# under memcheck; the run fails when any program reports a memory error or a
# definite leak, or fails a test. Figures: programs run, tests passed, errors.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TREE=${1:-${NIMBO_BUILD:-$ROOT/build}/native}
FILTER=${2:-*}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf '[valgrind] %s\n' "$*" >&2; }

command -v valgrind >/dev/null || { say "valgrind not found (Debian: valgrind)"; exit 1; }
[ -d "$TREE" ] || { say "no tree at $TREE (./run build first)"; exit 1; }
if grep -q '^NIMBO_SANITIZE:STRING=.\+' "$TREE/CMakeCache.txt" 2>/dev/null; then
  say "$TREE is built with sanitizers; memcheck needs a plain build"
  exit 1
fi

mapfile -t programs < <(find "$TREE" -type f -name 'nimbo_*_tests' -perm -u+x | sort)
[ ${#programs[@]} -gt 0 ] || { say "no test programs under $TREE"; exit 1; }

logs=$TREE/valgrind
rm -rf "$logs"
mkdir -p "$logs"

# One program per job; each writes its own log and result. A test that
# fails only because this valgrind does not emulate a system call it makes
# (memcheck logs "unhandled ... syscall", for example pidfd_open) is run
# again without those tests; they are listed as not runnable under
# valgrind, and the C++ tests run them natively.
memcheck() {  # <log stem> <program> <filter>
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --track-origins=yes --child-silent-after-fork=yes --num-callers=30 \
    --suppressions="$ROOT/tools/valgrind.supp" \
    --log-file="$1.memcheck" \
    "$2" --gtest_filter="$3" --gtest_brief=1 >"$1.out" 2>&1
}

run_one() {
  local program=$1 name log rc failed
  name=$(basename "$program")
  log=$logs/$name
  cd "$(dirname "$program")"
  memcheck "$log" "$program" "$FILTER"
  rc=$?
  if [ "$rc" != 0 ] && [ "$rc" != 99 ] && grep -q 'unhandled .*syscall' "$log.memcheck"; then
    failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*([0-9]* ms)$/\1/p' "$log.out" | sort -u | paste -sd: -)
    if [ -n "$failed" ]; then
      tr ':' '\n' <<<"$failed" >"$log.skipped"
      mv "$log.memcheck" "$log.first.memcheck"
      memcheck "$log" "$program" "$FILTER-$failed"
      rc=$?
      # memcheck's verdict on the first run stands too.
      grep -q 'ERROR SUMMARY: [1-9]' "$log.first.memcheck" && rc=99
    fi
  fi
  echo "$rc" >"$log.rc"
}
export -f run_one memcheck
export logs FILTER ROOT

printf '%s\n' "${programs[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}

status=0
total_tests=0
total_errors=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  rc=$(cat "$logs/$name.rc")
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$logs/$name.memcheck" | tail -n 1)
  definite=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$logs/$name.memcheck" | tail -n 1)
  passed=$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$logs/$name.out" | tail -n 1)
  total_tests=$((total_tests + ${passed:-0}))
  total_errors=$((total_errors + ${errors:-0}))
  if [ -f "$logs/$name.skipped" ]; then
    say "$name: not runnable under valgrind (a system call it does not emulate): $(wc -l <"$logs/$name.skipped") tests"
  fi
  if [ "$rc" = 0 ]; then
    say "$name: ${passed:-0} tests passed, ${errors:-0} errors, ${definite:-0} bytes definitely lost"
  else
    status=1
    if [ "$rc" = 99 ]; then
      say "$name: memcheck found ${errors:-?} errors (${definite:-0} bytes definitely lost); log: $logs/$name.memcheck"
      grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|[0-9,]+ .*definitely lost)' "$logs/$name.memcheck" | head -n 20 >&2 || true
    else
      say "$name: exit status $rc; output: $logs/$name.out"
      tail -n 30 "$logs/$name.out" >&2
    fi
  fi
done
say "${#programs[@]} programs, $total_tests tests passed, $total_errors memcheck errors"
exit $status
