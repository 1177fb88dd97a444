#!/usr/bin/env bash
# Checks the protocol model exhaustively with spin; exits non-zero on any
# error spin reports, and on a search that was cut short.
#   check.sh            the safety run (assertions, no process stuck short
#                       of its end) and the liveness run (waiters_end)
#   check.sh --faults   each deliberate fault of the model: spin must find
#                       an error in every one
#   check.sh --two-threads
#                       the safety run with two delivery threads (smaller
#                       budgets, so that it stays quick)
# SPIN and CC name the tools (default: spin and cc); MODEL_DEFS adds spin
# -D options to every run, e.g. MODEL_DEFS=-DHANDOFF_TAKEDOWN.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SPIN=${SPIN:-spin}
CC=${CC:-cc}
mode=${1:-}
case "$mode" in
  "" | --faults | --two-threads) ;;
  *) echo "usage: $0 [--faults | --two-threads]" >&2; exit 2 ;;
esac
command -v "$SPIN" >/dev/null || { echo "check.sh: spin not found (Debian package spin)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_pan <dir> <spin -D flags> <safety|liveness>: builds and runs the
# verifier in <dir>; leaves pan.out there. Returns 0 when the search was
# complete and found nothing, 1 when it found an error, 2 when the search
# was not complete or the tools failed.
run_pan() {
  local dir=$1 defs="${MODEL_DEFS:-} $2" kind=$3 ccflags runflags
  mkdir -p "$dir"
  cp "$here/protocol.pml" "$dir/"
  case "$kind" in
    safety) ccflags="-DSAFETY -DNOCLAIM"; runflags="" ;;
    liveness) ccflags="-DNFAIR=3"; runflags="-a -f" ;;
  esac
  # shellcheck disable=SC2086
  (cd "$dir" && "$SPIN" $defs -a protocol.pml >spin.out 2>&1) || { cat "$dir/spin.out"; return 2; }
  # shellcheck disable=SC2086
  (cd "$dir" && "$CC" -O2 -w -DMEMLIM=4096 $ccflags -o pan pan.c >cc.out 2>&1) || { cat "$dir/cc.out"; return 2; }
  # shellcheck disable=SC2086
  (cd "$dir" && ./pan -m1000000 $runflags >pan.out 2>&1) || true
  local errors
  errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$dir/pan.out" | head -n 1)
  if [ -z "$errors" ]; then cat "$dir/pan.out"; return 2; fi
  if [ "$errors" != 0 ]; then return 1; fi
  # A search cut short by depth or memory proves nothing.
  if grep -qE "max search depth too small|out of memory|error: max search depth" "$dir/pan.out"; then
    cat "$dir/pan.out"; return 2
  fi
  return 0
}

# The first lines of the error and the steps spin took to it.
show_trail() {
  local dir=$1 defs="${MODEL_DEFS:-} $2"
  grep -E "^pan:|errors:" "$dir/pan.out" || true
  if [ -f "$dir/protocol.pml.trail" ]; then
    # shellcheck disable=SC2086
    (cd "$dir" && "$SPIN" $defs -t -p protocol.pml 2>&1 | tail -n 80) || true
  fi
}

summary() {
  sed -n -e 's/^ *\([0-9.e+]*\) states, stored.*/\1 states/p' -e 's/^pan: elapsed time \(.*\)/\1/p' "$1/pan.out" | paste -sd' '
}

status=0
if [ -z "$mode" ]; then
  for kind in safety liveness; do
    rc=0
    run_pan "$work/$kind" "" "$kind" || rc=$?
    case $rc in
      0) echo "protocol model, $kind: no errors ($(summary "$work/$kind"))" ;;
      1) echo "protocol model, $kind: spin found an error"; show_trail "$work/$kind" ""; status=1 ;;
      *) echo "protocol model, $kind: the check did not complete"; status=1 ;;
    esac
  done
elif [ "$mode" = --two-threads ]; then
  defs="-DNL=2 -DN_STRAY=0 -DN_WAKES=0 -DN_RAISE=0"
  rc=0
  run_pan "$work/two" "$defs" safety || rc=$?
  case $rc in
    0) echo "protocol model, two delivery threads: no errors ($(summary "$work/two"))" ;;
    1) echo "protocol model, two delivery threads: spin found an error"; show_trail "$work/two" "$defs"; status=1 ;;
    *) echo "protocol model, two delivery threads: the check did not complete"; status=1 ;;
  esac
else
  faults="FAULT_WAITER_CS FAULT_NO_CLOSED FAULT_KEEP_STRAY FAULT_CALLBACK_WAITS FAULT_UNLOAD_NOW FAULT_NO_SHARE FAULT_END_FREES_TURN"
  for fault in $faults; do
    if [ "$fault" = FAULT_UNLOAD_NOW ] && [[ " ${MODEL_DEFS:-} " == *" -DHANDOFF_TAKEDOWN "* ]]; then
      # Handed off, every take-down releases after the last callback, so
      # releasing at once is no fault there.
      echo "$fault: not a fault with HANDOFF_TAKEDOWN"
      continue
    fi
    rc=0
    run_pan "$work/$fault" "-D$fault" safety || rc=$?
    case $rc in
      1) echo "$fault: found ($(grep -m1 -E '^pan:1:' "$work/$fault/pan.out" | sed 's/^pan:1: //'))" ;;
      0) echo "$fault: spin found no error, so the model no longer catches this fault"; status=1 ;;
      *) echo "$fault: the check did not complete"; status=1 ;;
    esac
  done
fi
exit $status
