#!/usr/bin/env bash
# The tests built with sanitizers.
#   tools/sanitize.sh <build dir> <sanitizers> [pytest arguments...]
#     <sanitizers>: address,undefined (or address, or undefined) | thread
#
# address,undefined: configures and builds, with -DNIMBO_SANITIZE, a native
#   tree (stand-ins and C++ tests) in <build dir>/native and one module tree
#   per interpreter in <build dir>/cmake-<version>; runs every C++ test, then
#   the whole pytest suite on each interpreter with the sanitizer runtime of
#   the same gcc preloaded. The interpreters, the C++ tests and our own
#   programs scan for leaks at exit (the system's programs that tests run do
#   not); tools/lsan.supp suppresses only what the interpreter itself leaves
#   allocated at exit.
# thread: builds the native tree with ThreadSanitizer and runs the C++ tests
#   of the listener, its events, the adaptor and the leaf locks, then the
#   listener's own tests NIMBO_TSAN_REPEAT (default 60) times more; builds
#   the stand-ins in the same tree and the module for the newest interpreter
#   with it, and runs the Python suites whose calls meet on several threads
#   there, with the runtime preloaded. The interpreter itself is not instrumented, but its
#   locks are the system's, which the runtime sees, so the module's own
#   accesses are checked against every lock and thread of the process. tools/tsan.supp suppresses only glibc's own
#   release of a finished thread's TLS; Python's daemon threads left running
#   at exit are not reported as leaks.
#
# Needs cmake and swig on PATH (./run puts its tool environment there),
# g++, GoogleTest. PYTHONS="python3.8 python3.12" chooses the interpreters
# (./run gives the oldest and the newest it finds; default here: 3.8, when
# found, and python3). NIMBO_WERROR (default ON) makes warnings in our own
# code errors; NIMBO_CTEST_TIMEOUT (default 300 s) bounds each C++ test
# that has no limit of its own. Test environments: the
# <build dir>/../venv-<version> that ./run test made, when it is there, or
# one made under <build dir>.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 <build dir> <sanitizers> [pytest arguments...]" >&2; exit 2; }
BUILD=$1
LIST=$2
shift 2
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
CC_BIN=${CC:-gcc}
WERROR=${NIMBO_WERROR:-ON}
CTEST_TIMEOUT=${NIMBO_CTEST_TIMEOUT:-300}

say() { printf '[sanitize] %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

case "$LIST" in
  address | undefined | address,undefined | undefined,address) MODE=memory ;;
  thread) MODE=thread ;;
  *) die "unknown sanitizer list '$LIST' (address,undefined or thread)" ;;
esac

command -v cmake >/dev/null || die "cmake not on PATH"
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)

configure_and_build() {  # <dir> [--target name]... -- <cmake args...>
  local dir=$1; shift
  local target=()
  while [ "${1:-}" = --target ]; do target+=(--target "$2"); shift 2; done
  [ "${1:-}" = -- ] && shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBO_SANITIZE="$LIST" -DNIMBO_WERROR="$WERROR" "$@" \
    >"$dir.configure.log" 2>&1 || { tail -n 60 "$dir.configure.log" >&2; die "configuring $dir failed (log: $dir.configure.log)"; }
  cmake --build "$dir" -j "$JOBS" "${target[@]}" >"$dir.build.log" 2>&1 \
    || { tail -n 80 "$dir.build.log" >&2; die "building $dir failed (log: $dir.build.log)"; }
}

# The interpreters, as ./run finds them: one per version.
pythons() {
  local cands=() seen=" " p v c
  if [ -n "${PYTHONS:-}" ]; then
    read -r -a cands <<<"$PYTHONS"
  else
    p=""
    for c in "$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"/versions/3.8*/bin/python3.8; do [ -x "$c" ] && p=$c; done
    [ -z "$p" ] && p=$(command -v python3.8 || true)
    [ -n "$p" ] && cands+=("$p")
    cands+=("$(command -v python3)")
  fi
  for p in "${cands[@]}"; do
    p=$(command -v "$p" || true)
    [ -n "$p" ] || continue
    p=$("$p" -c 'import sys; print(sys.executable)')
    v=$("$p" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    case "$seen" in *" $v "*) continue ;; esac
    seen="$seen$v "
    printf '%s\n' "$p"
  done
}

pyver() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

test_venv() {  # <interpreter>: prints the venv folder
  local p=$1 v venv
  v=$(pyver "$p")
  for venv in "$(dirname "$BUILD")/venv-$v" "$BUILD/venv-$v"; do
    if [ -x "$venv/bin/pytest" ] && [ -f "$venv/.ready" ]; then
      "$venv/bin/python" -c 'import pytest_timeout, hypothesis' 2>/dev/null \
        || "$venv/bin/pip" install -q --disable-pip-version-check pytest-timeout hypothesis >&2
      printf '%s\n' "$venv"
      return
    fi
  done
  venv=$BUILD/venv-$v
  say "preparing the test environment for Python $v"
  "$p" -m venv "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check pytest pytest-timeout hypothesis >&2
  touch "$venv/.ready"
  printf '%s\n' "$venv"
}

runtime() {  # <libname>: the sanitizer runtime of the compiler in use
  local lib
  lib=$("$CC_BIN" -print-file-name="$1")
  [ -f "$lib" ] || die "$1 not found for $CC_BIN"
  printf '%s\n' "$(readlink -f "$lib")"
}

# The module for each interpreter, built with the sanitizers.
build_modules() {  # <interpreter>...
  local p v
  for p in "$@"; do
    v=$(pyver "$p")
    say "building the module for Python $v with -fsanitize=$LIST"
    configure_and_build "$BUILD/cmake-$v" -- \
      -DNIMBO_PYTHON=ON -DNIMBO_NATIVE=OFF -DPython_EXECUTABLE="$p" -DNIMBO_MODULE_OUTPUT_DIR="$BUILD/python$v"
  done
}

# The pytest suite on each interpreter, with the sanitizer runtimes
# <preload> (colon-separated) loaded first and the environment that the
# caller exported (the runtime's options).
python_suites() {  # <preload> <interpreter>... -- [pytest arguments...]
  local preload=$1 p v venv interpreters=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do interpreters+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  for p in "${interpreters[@]}"; do
    v=$(pyver "$p")
    venv=$(test_venv "$p")
    say "Python tests on $v with ${preload//:/ } preloaded"
    LD_PRELOAD="$preload" \
    NIMBO_MODULE_DIR="$BUILD/python$v" NIMBO_STANDIN_DIR="$BUILD/standin" NIMBO_SANITIZED="$LIST" \
    NIMBO_HYPOTHESIS_DIR="$BUILD/hypothesis" \
      "${RUN_PREFIX[@]}" "$venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$BUILD/pytest-tmp-$v" \
      "${SUITES[@]}" "$@"
  done
}
RUN_PREFIX=()
SUITES=("$ROOT/tests/python")

start=$(date +%s)

if [ "$MODE" = thread ]; then
  # One tree for the listener's tests and the stand-ins that the Python
  # suites load.
  say "building the listener's tests and the stand-ins with ThreadSanitizer"
  configure_and_build "$BUILD/native" --target nimbo_callbacks_tests --target nimbo_standins -- \
    -DNIMBO_PYTHON=OFF -DNIMBO_NATIVE=ON -DNIMBO_FUZZ=OFF -DNIMBO_STANDIN_OUTPUT_DIR="$BUILD/standin"
  binary=$(find "$BUILD/native" -type f -name nimbo_callbacks_tests -perm -u+x | head -n 1)
  [ -n "$binary" ] || die "nimbo_callbacks_tests was not built"
  say "listener, events and adaptor under ThreadSanitizer"
  # Some kernels randomise mappings beyond what this runtime accepts; the
  # tests then run with randomisation off.
  run=("$binary")
  if ! TSAN_OPTIONS=halt_on_error=1 "$binary" --gtest_list_tests >/dev/null 2>&1; then
    run=(setarch "$(uname -m)" -R "$binary")
  fi
  TSAN_COMMON="halt_on_error=1:second_deadlock_stack=1:history_size=4:exitcode=66"
  TSAN_OPTIONS="$TSAN_COMMON" "${run[@]}" --gtest_brief=1
  # A race in the listener may show in one run of its tests out of dozens:
  # its threaded tests run NIMBO_TSAN_REPEAT (default 60) times more in all,
  # spread over parallel processes (the tests mostly wait, so this costs
  # little CPU, and processes competing for the processors vary the
  # interleavings further).
  repeat=${NIMBO_TSAN_REPEAT:-60}
  procs=4
  say "the listener's threaded tests $repeat times more under ThreadSanitizer ($procs processes)"
  pids=()
  for i in $(seq 1 $procs); do
    TSAN_OPTIONS="$TSAN_COMMON" "${run[@]}" --gtest_brief=1 --gtest_filter='ListenerTest.*' \
      --gtest_repeat=$(( (repeat + procs - 1) / procs )) >"$BUILD/listener-repeat-$i.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for i in $(seq 1 $procs); do
    if ! wait "${pids[i - 1]}"; then
      failed=1
      tail -n 80 "$BUILD/listener-repeat-$i.log" >&2
    fi
  done
  [ $failed -eq 0 ] || die "the listener's tests failed when repeated (logs: $BUILD/listener-repeat-*.log)"
  [ "${#run[@]}" -gt 1 ] && RUN_PREFIX=(setarch "$(uname -m)" -R)

  # The suites whose calls meet on several threads (the library's delivery
  # threads, the callable, take-down, exit), on the newest interpreter (the
  # module's code is the same on each; ASan and UBSan take the oldest too).
  # Not the whole suite: the runtime turns every vfork into a fork, and a
  # test process that has run the allocation-heavy suites (leaks, fuzzing)
  # holds so much memory that the kernel refuses to fork it (ENOMEM).
  SUITES=()
  for suite in account signin sso kept_thread_states lifecycle misbehaving interpreter_lock library_lifetime shutdown \
    stress_short threads_callable threads_outcomes threads_exit; do
    SUITES+=("$ROOT/tests/python/test_$suite.py")
  done
  mapfile -t interpreters < <(pythons)
  [ ${#interpreters[@]} -gt 0 ] || die "no interpreter found"
  interpreters=("${interpreters[-1]}")
  build_modules "${interpreters[@]}"
  export TSAN_OPTIONS="$TSAN_COMMON:report_signal_unsafe=0:report_thread_leaks=0:suppressions=$ROOT/tools/tsan.supp"
  python_suites "$(runtime libtsan.so)" "${interpreters[@]}" -- "$@"
  say "ThreadSanitizer run passed in $(( $(date +%s) - start )) s"
  exit 0
fi

# ----------------------------------------------------------------- address,undefined
say "building the native tree with -fsanitize=$LIST"
configure_and_build "$BUILD/native" -- \
  -DNIMBO_PYTHON=OFF -DNIMBO_NATIVE=ON -DNIMBO_FUZZ=OFF -DNIMBO_REQUIRE_SPIN=ON -DNIMBO_STANDIN_OUTPUT_DIR="$BUILD/standin"
mapfile -t interpreters < <(pythons)
[ ${#interpreters[@]} -gt 0 ] || die "no interpreter found"
build_modules "${interpreters[@]}"

preload=()
case ",$LIST," in *,address,*) preload+=("$(runtime libasan.so)") ;; esac
case ",$LIST," in *,undefined,*) preload+=("$(runtime libubsan.so)") ;; esac

ASAN_COMMON="halt_on_error=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:detect_odr_violation=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

say "C++ tests with -fsanitize=$LIST"
ASAN_OPTIONS="detect_leaks=1:$ASAN_COMMON" ctest --test-dir "$BUILD/native" --output-on-failure -j "$JOBS" --timeout "$CTEST_TIMEOUT"

# The leak scan is asked for by program name: the interpreters and our own
# programs scan for leaks at exit; the system's programs that tests run
# (ip, the compiler, the linker) inherit the preloaded runtime but not the
# scan, since their leaks are not ours to report. The runtime reads
# <folder>/<program name> at start (include_if_exists with %b).
options=$BUILD/asan-options
rm -rf "$options"
mkdir -p "$options"
for p in "${interpreters[@]}"; do
  echo "detect_leaks=1" >"$options/$(basename "$(readlink -f "$p")")"
done
for program in DockhandHub; do echo "detect_leaks=1" >"$options/$program"; done

# The interpreter's own allocations left at exit are suppressed by their
# allocation site (see tools/lsan.supp); everything else stays reported.
export ASAN_OPTIONS="detect_leaks=0:$ASAN_COMMON:include_if_exists=$options/%b"
export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
python_suites "$(IFS=:; echo "${preload[*]}")" "${interpreters[@]}" -- "$@"
say "sanitized run ($LIST) passed in $(( $(date +%s) - start )) s"
