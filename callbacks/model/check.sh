#!/usr/bin/env bash
# Checks the protocol model exhaustively with spin; exits non-zero on any
# error spin reports, and on a search that was cut short.
#   check.sh            every run of the model: for each scenario the
#                       safety run (assertions, no process stuck short of
#                       its end) and the liveness run (its LTL property,
#                       with no fairness assumed); see "The runs" below
#   check.sh --faults   each deliberate fault of the model: spin must find
#                       an error in every one
#   check.sh --group G  only the runs of group G (check.sh --groups lists
#                       them; with --faults, the faults of group G); each
#                       group is a test of its own, so that they can run
#                       side by side
#   check.sh --two-threads
#                       only the safety runs with two delivery threads
# SPIN and CC name the tools (default: spin and cc); MODEL_DEFS adds spin
# -D options to every run; MODEL_JOBS is how many runs go at once
# (default 4).
#
# Where a scenario's state space is large it is checked in parts: CB_MASK
# lets the registered callable do only some of its actions, PY_UNINIT=0/1 lets
# the Python thread's UnInit be left out or made. Every behaviour of the
# whole makes one such choice at most once (the runs that are split deliver
# at most one single-sign-on event, N_SSO=1, and the UnInit caller chooses
# once), so the parts together cover exactly the behaviours of the whole,
# for safety and for liveness alike. The verifier stores states compressed
# (COLLAPSE, which loses nothing); the search stays exhaustive.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SPIN=${SPIN:-spin}
CC=${CC:-cc}
MODEL_JOBS=${MODEL_JOBS:-4}
faults=0 group="" list=0 two=0
while [ $# -gt 0 ]; do
  case "$1" in
    --faults) faults=1 ;;
    --group) [ $# -ge 2 ] || { echo "check.sh: --group needs a name" >&2; exit 2; }; group=$2; shift ;;
    --groups) list=1 ;;
    --two-threads) two=1 ;;
    *) echo "usage: $0 [--faults] [--group G | --groups | --two-threads]" >&2; exit 2 ;;
  esac
  shift
done

# ------------------------------------------------------------ the runs
# "<group>|<name>|<spin -D flags>|<safety or liveness>|<text the error must
# show, or none>|<the verifier's optimisation>": small searches build their
# verifier without optimisation (-O0), since building with it takes longer
# than it saves them.
two_threads="-DNL=2 -DN_STRAY=0 -DN_WAKES=0 -DN_RAISE=0"
# The newer scenarios with budgets of their own, so that each stays quick.
capture="-DCAPTURE -DN_SSO=0"
handler="-DN_NESTED=1 -DN_SSO=0 -DN_STRAY=0"
refs="-DSCENARIO_REFS -DN_STRAY=0"
reinit="-DSCENARIO_REINIT -DN_SSO=0 -DN_STRAY=0 -DN_WAKES=0 -DN_RAISE=0"
lifetime="-DSCENARIO_LIFETIME"
idle="-DSCENARIO_IDLE"
# The callable's actions, as CB_MASK bits (see run_callable in the model):
# the light ones (nothing, a reader, SignIn, replacing itself with a __del__
# that does nothing or calls a reader) are checked together; each of the
# heavy ones (UnInit, the destruction, replacing itself with a __del__ that
# calls UnInit) with a Python UnInit on its own, and without one all three
# together (each on its own in the liveness runs).
light=115             # bits 0 1 4 5 6
heavy="2 3 7"
heavy_mask=140        # bits 2 3 7

# add <group> <name> <flags> <kind> [<optimisation>]; a group of "=" is the
# run's own name.
model_runs=()
add() { local g=$1; [ "$g" != = ] || g=$2; model_runs+=("$g|$2|$3|$4||${5:--O2}"); }
for kind in safety liveness; do
  add = set-up-$kind-light "-DCB_MASK=$light" $kind
  if [ $kind = safety ]; then
    add = set-up-$kind-heavy-uninit0 "-DCB_MASK=$heavy_mask -DPY_UNINIT=0" $kind
  else
    for n in $heavy; do add = set-up-$kind-cb$n-uninit0 "-DCB_MASK=$((1 << n)) -DPY_UNINIT=0" $kind; done
  fi
  for n in $heavy; do add = set-up-$kind-cb$n-uninit1 "-DCB_MASK=$((1 << n)) -DPY_UNINIT=1" $kind; done
  add init-$kind-light init-$kind-light "-DSCENARIO_INIT -DCB_MASK=$light" $kind
  add init-$kind-light init-$kind-cb3 "-DSCENARIO_INIT -DCB_MASK=8" $kind
  add = init-$kind-cb2 "-DSCENARIO_INIT -DCB_MASK=4" $kind
  add = init-$kind-cb7 "-DSCENARIO_INIT -DCB_MASK=128" $kind
  add small-$kind capture-$kind "$capture" $kind
  add small-$kind handler-$kind "$handler" $kind -O0
  add small-$kind reinit-$kind "$reinit" $kind
  add small-$kind lifetime-$kind "$lifetime" $kind -O0
  add small-$kind idle-$kind "$idle" $kind -O0
  [ $kind = liveness ] || add small-$kind refs-$kind "$refs" $kind -O0
done
add = two-threads-light "$two_threads -DCB_MASK=$light" safety
add = two-threads-heavy-uninit0 "$two_threads -DCB_MASK=$heavy_mask -DPY_UNINIT=0" safety
for n in $heavy; do add = two-threads-cb$n-uninit1 "$two_threads -DCB_MASK=$((1 << n)) -DPY_UNINIT=1" safety; done

# Each fault with the options that show it (a part of the scenario where
# it lives is enough: an error there is one of the whole), in three groups
# of about the same length.
nothing="-DCB_MASK=1" uninit="-DCB_MASK=4" destroy="-DCB_MASK=8" signin="-DCB_MASK=16"
fault_runs=(
  "1|FAULT_WAITER_CS|-DFAULT_WAITER_CS $nothing|safety||-O2"
  "3|FAULT_NO_CLOSED|-DFAULT_NO_CLOSED $nothing|safety||-O0"
  "1|FAULT_KEEP_STRAY|-DFAULT_KEEP_STRAY $nothing|safety||-O0"
  "1|FAULT_CALLBACK_WAITS|-DFAULT_CALLBACK_WAITS $signin|safety||-O2"
  "3|FAULT_UNLOAD_NOW|-DFAULT_UNLOAD_NOW $uninit|safety||-O0"
  "3|FAULT_NO_SHARE|-DFAULT_NO_SHARE $nothing|safety||-O0"
  "2|FAULT_PENDING_LOST|-DFAULT_PENDING_LOST -DSCENARIO_INIT $destroy|safety||-O0"
  "1|FAULT_END_FREES_TURN|-DFAULT_END_FREES_TURN $nothing|safety||-O0"
  "2|FAULT_INLINE_UNINIT|-DFAULT_INLINE_UNINIT $two_threads $uninit|safety||-O2"
  "3|FAULT_STORE_AFTER_DESTROY|-DFAULT_STORE_AFTER_DESTROY $refs|safety||-O0"
  "2|FAULT_CAPTURE_WEDGE|-DFAULT_CAPTURE_WEDGE $capture|safety||-O0"
  "2|FAULT_HANDLER_WAITS|-DFAULT_HANDLER_WAITS $handler|safety||-O0"
  "3|FAULT_INIT_WHILE_OUT|-DFAULT_INIT_WHILE_OUT $reinit|safety||-O2"
  "3|FAULT_REFUSED_INIT_OPEN|-DFAULT_REFUSED_INIT_OPEN $reinit|safety||-O2"
  "1|FAULT_IDLE_ON_COUNT|-DFAULT_IDLE_ON_COUNT $uninit|safety||-O0"
  "1|FAULT_ADAPTOR_GAP|-DFAULT_ADAPTOR_GAP $two_threads $nothing|safety|in_cb==0|-O0"
  "2|FAULT_RELEASE_REPLACED|-DFAULT_RELEASE_REPLACED $reinit|safety||-O2"
  "2|FAULT_REIMPORT_CLEARS_STOP|-DFAULT_REIMPORT_CLEARS_STOP $lifetime|safety|s==life|-O0"
  "3|FAULT_STOP_BEFORE_GENERATION|-DFAULT_STOP_BEFORE_GENERATION $lifetime|safety|kept_life==life|-O0"
  "2|FAULT_ONE_TOLD|-DFAULT_ONE_TOLD $idle|safety||-O0"
)

if [ $faults -eq 1 ]; then all=("${fault_runs[@]}"); else all=("${model_runs[@]}"); fi
if [ $list -eq 1 ]; then
  for run in "${all[@]}"; do printf '%s\n' "${run%%|*}"; done | awk '!seen[$0]++'
  exit 0
fi
runs=()
for run in "${all[@]}"; do
  g=${run%%|*}
  if [ -n "$group" ] && [ "$g" != "$group" ]; then continue; fi
  if [ $two -eq 1 ] && [[ "$g" != two-threads* ]]; then continue; fi
  runs+=("${run#*|}")
done
[ ${#runs[@]} -gt 0 ] || { echo "check.sh: no runs in group '$group'" >&2; exit 2; }
command -v "$SPIN" >/dev/null || { echo "check.sh: spin not found (Debian package spin)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_pan <dir> <spin -D flags> <safety|liveness> [<text>]: builds and runs
# the verifier in <dir>, leaving pan.out there and its verdict in <dir>/rc:
# 0 the search was complete and found nothing, 1 it found an error (with
# <text>: one whose message shows that text; the search then goes on past
# other errors), 2 the search was not complete or the tools failed (their
# output in <dir>/why).
run_pan() {
  local dir=$1 defs="${MODEL_DEFS:-} $2" kind=$3 want=${4:-} opt=${5:--O2} ccflags runflags errors
  mkdir -p "$dir"
  cp "$here/protocol.pml" "$dir/"
  case "$kind" in
    safety) ccflags="-DSAFETY -DNOCLAIM"; runflags="" ;;
    # No fairness: every loop of the model blocks on a guard or is bounded
    # by a budget, so the property holds without assuming fairness, which
    # is the stronger check, and the cheaper one.
    liveness) ccflags=""; runflags="-a" ;;
  esac
  [ -z "$want" ] || runflags="$runflags -c0"
  # shellcheck disable=SC2086
  if ! (cd "$dir" && "$SPIN" $defs -a protocol.pml >spin.out 2>&1); then
    cp "$dir/spin.out" "$dir/why"; echo 2 >"$dir/rc"; return
  fi
  # shellcheck disable=SC2086
  if ! (cd "$dir" && "$CC" $opt -w -DMEMLIM=4096 -DCOLLAPSE $ccflags -o pan pan.c >cc.out 2>&1); then
    cp "$dir/cc.out" "$dir/why"; echo 2 >"$dir/rc"; return
  fi
  # shellcheck disable=SC2086
  (cd "$dir" && ./pan -m1000000 $runflags >pan.out 2>&1) || true
  errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$dir/pan.out" | head -n 1)
  if [ -z "$errors" ]; then
    cp "$dir/pan.out" "$dir/why"; echo 2 >"$dir/rc"
  elif [ "$errors" != 0 ] && [ -z "$want" ]; then
    echo 1 >"$dir/rc"
  elif [ "$errors" != 0 ] && awk -v want="$want" '/^pan:[0-9]+: / && index($0, want) {
          sub(/^pan:[0-9]+: /, ""); print; found = 1; exit } END { exit !found }' "$dir/pan.out" >"$dir/found"; then
    echo 1 >"$dir/rc"
  elif grep -qE "max search depth too small|out of memory|reached -DMEMLIM bound|Search not completed" "$dir/pan.out"; then
    # A search cut short by depth or memory proves nothing.
    cp "$dir/pan.out" "$dir/why"; echo 2 >"$dir/rc"
  else
    echo 0 >"$dir/rc"
  fi
}

for run in "${runs[@]}"; do
  IFS='|' read -r name defs kind want opt <<<"$run"
  while [ "$(jobs -rp | wc -l)" -ge "$MODEL_JOBS" ]; do wait -n || true; done
  run_pan "$work/$name" "$defs" "$kind" "$want" "$opt" &
done
wait

summary() {
  sed -n -e 's/^ *\([0-9.e+]*\) states, stored.*/\1 states/p' -e 's/^pan: elapsed time \(.*\)/\1/p' "$1/pan.out" | paste -sd' '
}

status=0
for run in "${runs[@]}"; do
  IFS='|' read -r name defs kind want opt <<<"$run"
  dir=$work/$name
  rc=$(cat "$dir/rc" 2>/dev/null || echo 2)
  if [ $faults -eq 1 ]; then
    case $rc in
      1)
        if [ -f "$dir/found" ]; then
          echo "$name: found ($(cat "$dir/found"))"
        else
          echo "$name: found ($(grep -m1 -E '^pan:1:' "$dir/pan.out" | sed 's/^pan:1: //'))"
        fi
        ;;
      0)
        if [ -n "$want" ]; then
          echo "$name: spin found no error showing '$want', so the model no longer catches this fault"
        else
          echo "$name: spin found no error, so the model no longer catches this fault"
        fi
        status=1
        ;;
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
