#!/usr/bin/env bash
# Checks the protocol model exhaustively with spin; exits non-zero on any
# error spin reports, and on a search that was cut short.
#   check.sh            for each scenario (the object set up at the start,
#                       SCENARIO_INIT, the profile's two-step store CAPTURE,
#                       a signal handler calling SignIn inside the main
#                       thread's wait, SCENARIO_REINIT) the safety run
#                       (assertions, no process stuck short of its end) and
#                       the liveness run (waiters_end); the safety run of
#                       SCENARIO_REFS (call references and the callable's
#                       last release); and the safety run with two delivery
#                       threads (smaller budgets, so that it stays quick)
#   check.sh --faults   each deliberate fault of the model: spin must find
#                       an error in every one
#   check.sh --two-threads
#                       only the run with two delivery threads
# SPIN and CC name the tools (default: spin and cc); MODEL_DEFS adds spin
# -D options to every run, e.g. MODEL_DEFS=-DN_SSO=2; MODEL_JOBS is how
# many runs go at once (default 4).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SPIN=${SPIN:-spin}
CC=${CC:-cc}
MODEL_JOBS=${MODEL_JOBS:-4}
mode=${1:-}
case "$mode" in
  "" | --faults | --two-threads) ;;
  *) echo "usage: $0 [--faults | --two-threads]" >&2; exit 2 ;;
esac
command -v "$SPIN" >/dev/null || { echo "check.sh: spin not found (Debian package spin)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_pan <dir> <spin -D flags> <safety|liveness>: builds and runs the
# verifier in <dir>, leaving pan.out there and its verdict in <dir>/rc:
# 0 the search was complete and found nothing, 1 it found an error, 2 the
# search was not complete or the tools failed (their output in <dir>/why).
run_pan() {
  local dir=$1 defs="${MODEL_DEFS:-} $2" kind=$3 ccflags runflags errors
  mkdir -p "$dir"
  cp "$here/protocol.pml" "$dir/"
  case "$kind" in
    safety) ccflags="-DSAFETY -DNOCLAIM"; runflags="" ;;
    liveness) ccflags="-DNFAIR=3"; runflags="-a -f" ;;
  esac
  # shellcheck disable=SC2086
  if ! (cd "$dir" && "$SPIN" $defs -a protocol.pml >spin.out 2>&1); then
    cp "$dir/spin.out" "$dir/why"; echo 2 >"$dir/rc"; return
  fi
  # shellcheck disable=SC2086
  if ! (cd "$dir" && "$CC" -O2 -w -DMEMLIM=4096 $ccflags -o pan pan.c >cc.out 2>&1); then
    cp "$dir/cc.out" "$dir/why"; echo 2 >"$dir/rc"; return
  fi
  # shellcheck disable=SC2086
  (cd "$dir" && ./pan -m1000000 $runflags >pan.out 2>&1) || true
  errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$dir/pan.out" | head -n 1)
  if [ -z "$errors" ]; then
    cp "$dir/pan.out" "$dir/why"; echo 2 >"$dir/rc"
  elif [ "$errors" != 0 ]; then
    echo 1 >"$dir/rc"
  elif grep -qE "max search depth too small|out of memory" "$dir/pan.out"; then
    # A search cut short by depth or memory proves nothing.
    cp "$dir/pan.out" "$dir/why"; echo 2 >"$dir/rc"
  else
    echo 0 >"$dir/rc"
  fi
}

# The runs: "<name>|<spin -D flags>|<safety or liveness>" each.
two_threads="-DNL=2 -DN_STRAY=0 -DN_WAKES=0 -DN_RAISE=0"
# The newer scenarios with budgets of their own, so that each stays quick.
capture="-DCAPTURE -DN_SSO=0"
handler="-DN_NESTED=1 -DN_SSO=0 -DN_STRAY=0"
refs="-DSCENARIO_REFS -DN_STRAY=0"
reinit="-DSCENARIO_REINIT -DN_SSO=0 -DN_STRAY=0 -DN_WAKES=0 -DN_RAISE=0"
runs=()
case "$mode" in
  "")
    for scenario in set-up init capture handler reinit; do
      case $scenario in
        set-up) defs="" ;;
        init) defs="-DSCENARIO_INIT" ;;
        capture) defs=$capture ;;
        handler) defs=$handler ;;
        reinit) defs=$reinit ;;
      esac
      for kind in safety liveness; do runs+=("$scenario-$kind|$defs|$kind"); done
    done
    runs+=("refs-safety|$refs|safety")
    runs+=("two-threads|$two_threads|safety")
    ;;
  --two-threads)
    runs+=("two-threads|$two_threads|safety")
    ;;
  --faults)
    # Each fault with the options that show it.
    runs+=(
      "FAULT_WAITER_CS|-DFAULT_WAITER_CS|safety"
      "FAULT_NO_CLOSED|-DFAULT_NO_CLOSED|safety"
      "FAULT_KEEP_STRAY|-DFAULT_KEEP_STRAY|safety"
      "FAULT_CALLBACK_WAITS|-DFAULT_CALLBACK_WAITS|safety"
      "FAULT_UNLOAD_NOW|-DFAULT_UNLOAD_NOW|safety"
      "FAULT_NO_SHARE|-DFAULT_NO_SHARE|safety"
      "FAULT_PENDING_LOST|-DFAULT_PENDING_LOST -DSCENARIO_INIT|safety"
      "FAULT_END_FREES_TURN|-DFAULT_END_FREES_TURN|safety"
      "FAULT_INLINE_UNINIT|-DFAULT_INLINE_UNINIT $two_threads|safety"
      "FAULT_STORE_AFTER_DESTROY|-DFAULT_STORE_AFTER_DESTROY $refs|safety"
      "FAULT_CAPTURE_WEDGE|-DFAULT_CAPTURE_WEDGE $capture|safety"
      "FAULT_HANDLER_WAITS|-DFAULT_HANDLER_WAITS $handler|safety"
      "FAULT_INIT_WHILE_OUT|-DFAULT_INIT_WHILE_OUT $reinit|safety"
      "FAULT_REFUSED_INIT_OPEN|-DFAULT_REFUSED_INIT_OPEN $reinit|safety"
      "FAULT_IDLE_ON_COUNT|-DFAULT_IDLE_ON_COUNT|safety"
    )
    ;;
esac

for run in "${runs[@]}"; do
  IFS='|' read -r name defs kind <<<"$run"
  while [ "$(jobs -rp | wc -l)" -ge "$MODEL_JOBS" ]; do wait -n || true; done
  run_pan "$work/$name" "$defs" "$kind" &
done
wait

summary() {
  sed -n -e 's/^ *\([0-9.e+]*\) states, stored.*/\1 states/p' -e 's/^pan: elapsed time \(.*\)/\1/p' "$1/pan.out" | paste -sd' '
}

status=0
for run in "${runs[@]}"; do
  IFS='|' read -r name defs kind <<<"$run"
  dir=$work/$name
  rc=$(cat "$dir/rc" 2>/dev/null || echo 2)
  if [ "$mode" = --faults ]; then
    case $rc in
      1) echo "$name: found ($(grep -m1 -E '^pan:1:' "$dir/pan.out" | sed 's/^pan:1: //'))" ;;
      0) echo "$name: spin found no error, so the model no longer catches this fault"; status=1 ;;
      *) echo "$name: the check did not complete"; cat "$dir/why" 2>/dev/null || true; status=1 ;;
    esac
    continue
  fi
  case $rc in
    0) echo "protocol model ($name): no errors ($(summary "$dir"))" ;;
    1)
      echo "protocol model ($name): spin found an error"
      grep -E "^pan:|errors:" "$dir/pan.out" || true
      if [ -f "$dir/protocol.pml.trail" ]; then
        # shellcheck disable=SC2086
        (cd "$dir" && "$SPIN" ${MODEL_DEFS:-} $defs -t -p protocol.pml 2>&1 | tail -n 80) || true
      fi
      status=1
      ;;
    *) echo "protocol model ($name): the check did not complete"; cat "$dir/why" 2>/dev/null || true; status=1 ;;
  esac
done
exit $status
