#!/usr/bin/env bash
# Cross-builds the native tree for 64-bit Windows with mingw-w64 and runs its
# GoogleTest suites under Wine, in a headless Wine prefix of its own.
#   tools/test-windows.sh [ctest arguments...]
# NIMBO_BUILD chooses the build folder (default: build/); the Windows tree is
# $NIMBO_BUILD/windows, the Wine prefix $NIMBO_BUILD/wine-prefix.
# Exits non-zero on any failure or crash; every Wine run is bounded in time.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${NIMBO_BUILD:-$ROOT/build}
WIN_BUILD=$BUILD/windows
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
WINE_TIMEOUT=${NIMBO_WINE_TIMEOUT:-120}   # seconds for one Wine command
TEST_TIMEOUT=${NIMBO_WINE_TEST_TIMEOUT:-240} # seconds for one test program

say() { printf '[test-windows] %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# ------------------------------------------------------------------ packages
# shellcheck source=debs.sh
source "$ROOT/tools/debs.sh"

# "wine" gives the command; the 64-bit loader is the package wine64 where
# the release has it as a package of its own.
need_debs g++-mingw-w64-x86-64-posix wine "wine64|wine" googletest
command -v wine >/dev/null || die "no wine command after installing wine"
[ -f /usr/src/googletest/CMakeLists.txt ] || die "no GoogleTest sources in /usr/src/googletest"

# The CMake of ./run's build tools when it is there, else the system's.
if [ -x "$BUILD/tools/bin/cmake" ]; then
  export PATH="$BUILD/tools/bin:$PATH"
elif ! command -v cmake >/dev/null; then
  need_debs cmake
fi

# ------------------------------------------------------------------ Wine
export WINEPREFIX=$BUILD/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

wine_quiet() {  # wine_quiet <args...>: one bounded Wine run, streams on /dev/null
  timeout --kill-after=10 "$WINE_TIMEOUT" wine "$@" </dev/null >/dev/null 2>&1
}

stop_wine() {
  timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true
}
trap stop_wine EXIT

prepare_prefix() {
  local stamp=$WINEPREFIX/.nimbo-ready
  if [ -f "$stamp" ]; then
    return 0
  fi
  say "preparing a headless Wine prefix in $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  mkdir -p "$(dirname "$WINEPREFIX")"
  timeout --kill-after=10 "$WINE_TIMEOUT" wine wineboot -i </dev/null >/dev/null 2>&1 \
    || die "wineboot failed"
  # Windows without a display: the null graphics driver.
  wine_quiet reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f \
    || die "setting the graphics driver failed"
  # A crash ends the program at once with a non-zero code instead of
  # starting the debugger (which hangs on an invisible dialog).
  wine_quiet reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f \
    || die "switching the crash debugger off failed"
  wine_quiet reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 0 /f || true
  timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
  touch "$stamp"
}

# Windows form of a path under / (Wine's drive Z:).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

regadd() {  # regadd <key> <view 32|64> <name> <type> <data>
  wine_quiet reg add "$1" /v "$3" /t "$4" /d "$5" /f "/reg:$2" || die "reg add $1 $3 (/reg:$2) failed"
}
regdelete() {  # regdelete <key> <view>: the key and all below it, if there
  wine_quiet reg delete "$1" /f "/reg:$2" || true
}

# The values that the registry suites read, in both views.
write_registry() {
  local k='HKLM\SOFTWARE\NimboWineTest'
  regdelete "$k" 64
  regdelete "$k" 32
  regadd "$k\\Views" 64 View REG_SZ 64
  regadd "$k\\Views" 32 View REG_SZ 32
  regadd "$k\\Only64" 64 View REG_SZ 64
  regadd "$k\\Only32" 32 View REG_SZ 32
  regadd "$k\\Values" 64 Dword REG_DWORD 0x12345678
  regadd "$k\\Values" 64 Text REG_SZ abcdef
  # The debug log switch: on in the 64-bit view that the module reads, off
  # in the 32-bit one.
  local log='HKLM\SoftWare\Brightfold\Soundmere17'
  regadd "$log" 64 DumpMsg REG_DWORD 1
  regadd "$log" 32 DumpMsg REG_DWORD 0
  # The Hub's install location, read in the 32-bit view: the test program
  # that records how it was started stands in for the Hub's executable. The
  # 64-bit view names another folder, which must never be used.
  local hub='HKLM\SOFTWARE\Brightfold\Dockhand'
  regdelete "$hub" 64
  regdelete "$hub" 32
  regadd "$hub" 32 InstallPath REG_SZ "$(winpath "$WIN_BUILD/tests/windows/bin")"
  regadd "$hub" 32 InstallApp REG_SZ nimbo_win_child_recorder.exe
  regadd "$hub" 64 InstallPath REG_SZ 'C:\NimboWrongView'
  regadd "$hub" 64 InstallApp REG_SZ wrong-view.exe
}

# ------------------------------------------------------------------ build
say "cross-building for Windows in $WIN_BUILD"
mkdir -p "$WIN_BUILD"
cmake -S "$ROOT" -B "$WIN_BUILD" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNIMBO_PYTHON=OFF -DNIMBO_NATIVE=ON -DNIMBO_WERROR="${NIMBO_WERROR:-ON}" \
  -DNIMBO_STANDIN_OUTPUT_DIR="$WIN_BUILD/standin" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="timeout;--kill-after=10;$TEST_TIMEOUT;wine" \
  >"$WIN_BUILD.configure.log" 2>&1 \
  || { cat "$WIN_BUILD.configure.log"; die "configuring the Windows tree failed"; }
cmake --build "$WIN_BUILD" -j "$JOBS" >"$WIN_BUILD.build.log" 2>&1 \
  || { tail -n 80 "$WIN_BUILD.build.log"; die "building the Windows tree failed (log: $WIN_BUILD.build.log)"; }

# ------------------------------------------------------------------ the module
# The extension module itself, cross-built against the Windows headers of
# Debian's own CPython (the release's python3, whose source package carries
# CPython's PC/pyconfig.h) and an import library for its python3XY.dll made
# from the symbols that interpreter exports. Neither registry has CPython
# 3.8's Windows headers, so this checks the module's code for Windows on the
# release's version; the module cannot run here (there is no Windows
# interpreter under Wine). Set NIMBO_WINDOWS_MODULE=OFF to leave it out.
MOD_BUILD=$BUILD/windows-module
build_windows_module() {
  local host v vv src stamp lists parts f tarball inc lib
  host=$(readlink -f "$(command -v python3 2>/dev/null || true)" 2>/dev/null || true)
  case "$host" in /usr/bin/*) ;; *) host=$(readlink -f /usr/bin/python3 2>/dev/null || true) ;; esac
  [ -x "$host" ] || { say "no Debian python3 in /usr/bin: the module is not cross-built"; return 0; }
  v=$("$host" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  vv=${v/./}
  src=$MOD_BUILD/cpython-$v
  inc=$src/include
  lib=$src/lib
  stamp=$src/.ready
  if [ ! -f "$stamp" ]; then
    say "fetching Debian's source of python$v for CPython's Windows headers"
    rm -rf "$src"
    mkdir -p "$src/apt/lists/partial" "$src/apt/parts" "$src/apt/cache/archives/partial" "$src/get" "$inc" "$lib"
    # The source entries of the machine's own package sources, in a private
    # list: the machine's apt configuration is left as it is.
    parts=$src/apt/parts
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$parts/$(basename "$f")"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >"$parts/$(basename "$f").list"
    done
    local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$parts"
                    -o Dir::State::Lists="$src/apt/lists" -o Dir::Cache="$src/apt/cache"
                    -o APT::Sandbox::User=root)
    apt-get "${apt_opts[@]}" update -qq >"$src/apt.log" 2>&1 \
      || { tail -n 20 "$src/apt.log" >&2; die "reading the source lists failed"; }
    # Only the upstream tarball is needed: a mirror that lacks the newest
    # Debian packaging files still serves it.
    (cd "$src/get" && apt-get "${apt_opts[@]}" source --download-only "python$v") >>"$src/apt.log" 2>&1 || true
    tarball=$(ls "$src"/get/python"$v"_*.orig.tar.* 2>/dev/null | head -n 1)
    [ -n "$tarball" ] || { tail -n 20 "$src/apt.log" >&2; die "fetching the source of python$v failed"; }
    tar -xf "$tarball" -C "$src" --wildcards '*/Include/*' '*/PC/pyconfig.h'
    cp -r "$src"/Python-*/Include/. "$inc/"
    cp "$src"/Python-*/PC/pyconfig.h "$inc/"
    # The import library: every function and datum of the interpreter's API
    # that the build machine's python$v exports, as python$vv.dll's.
    {
      echo "LIBRARY python$vv.dll"
      echo "EXPORTS"
      nm -D --defined-only "$host" | awk '$3 ~ /^_?Py/ { if ($2 == "T" || $2 == "W" || $2 == "i") print "  " $3; else print "  " $3 " DATA" }' | sort -u
    } >"$lib/python$vv.def"
    x86_64-w64-mingw32-dlltool -d "$lib/python$vv.def" -l "$lib/libpython$vv.dll.a" -D "python$vv.dll"
    # FindPython takes its link libraries from the build machine's
    # interpreter (-ldl among them), which mingw-w64 has no use for.
    x86_64-w64-mingw32-ar rc "$lib/libdl.a"
    rm -rf "$src/get" "$src"/Python-*
    touch "$stamp"
  fi
  command -v swig >/dev/null || die "no swig on PATH for the module (./run test-windows puts its build tools there)"
  say "cross-building the module for Windows CPython $v in $MOD_BUILD/tree"
  cmake -S "$ROOT" -B "$MOD_BUILD/tree" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DNIMBO_PYTHON=ON -DNIMBO_NATIVE=OFF -DNIMBO_WERROR="${NIMBO_WERROR:-ON}" \
    -DPython_EXECUTABLE="$host" -DPython_INCLUDE_DIR="$inc" -DPython_LIBRARY="$lib/libpython$vv.dll.a" \
    -DCMAKE_MODULE_LINKER_FLAGS="-L$lib" -DNIMBO_MODULE_OUTPUT_DIR="$MOD_BUILD/module" \
    >"$MOD_BUILD/tree.configure.log" 2>&1 \
    || { tail -n 60 "$MOD_BUILD/tree.configure.log" >&2; die "configuring the Windows module failed (log: $MOD_BUILD/tree.configure.log)"; }
  cmake --build "$MOD_BUILD/tree" -j "$JOBS" --target _PyNimboWrapper >"$MOD_BUILD/tree.build.log" 2>&1 \
    || { tail -n 80 "$MOD_BUILD/tree.build.log" >&2; die "building the Windows module failed (log: $MOD_BUILD/tree.build.log)"; }
  local pyd=$MOD_BUILD/module/_PyNimboWrapper.cp$vv-win_amd64.pyd exports
  [ -f "$pyd" ] || die "no $pyd after the build"
  # The module's compile sees a 64-bit interpreter (MS_WIN64 given).
  local flags=$MOD_BUILD/tree/binding/CMakeFiles/_PyNimboWrapper.dir/flags.make defines includes
  defines=$(sed -n 's/^CXX_DEFINES = //p' "$flags")
  includes=$(sed -n 's/^CXX_INCLUDES = //p' "$flags")
  printf '#include <Python.h>\nstatic_assert(sizeof(Py_ssize_t) == 8 && SIZEOF_VOID_P == 8 && SIZEOF_SIZE_T == 8, "a 32-bit view of the interpreter");\n' \
    | (cd "$MOD_BUILD/tree/binding" && eval x86_64-w64-mingw32-g++-posix -std=c++17 -fsyntax-only "$defines" "$includes" -x c++ -) \
    || die "the module's compile flags give a 32-bit Py_ssize_t"
  exports=$("$OBJDUMP" -p "$pyd" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
  [ "$exports" = PyInit__PyNimboWrapper ] || die "the module exports '$exports', not only PyInit__PyNimboWrapper"
  case "$("$OBJDUMP" -p "$pyd")" in *"DLL Name: python$vv.dll"*) ;; *) die "the module does not import python$vv.dll" ;; esac
  say "module for Windows CPython $v built: $(wc -c <"$pyd") bytes, exports only PyInit__PyNimboWrapper"
}

# ------------------------------------------------------------------ imports
# Every DLL and program of the tree must start on a Windows machine without
# mingw-w64's runtime DLLs: the GCC, C++ and thread runtimes are linked in
# (CMakeLists.txt links mingw-w64 targets with -static). Read each import
# table and refuse any such DLL.
OBJDUMP=$(command -v x86_64-w64-mingw32-objdump || command -v "${NIMBO_MINGW_PREFIX:-x86_64-w64-mingw32}-objdump" || true)
[ -n "$OBJDUMP" ] || die "no x86_64-w64-mingw32-objdump (Debian: binutils-mingw-w64-x86-64)"
if [ "${NIMBO_WINDOWS_MODULE:-ON}" != OFF ]; then build_windows_module; fi
runtime_dlls='^(libgcc_s_[a-z0-9_]+-1|libstdc\+\+-6|libwinpthread-1|libssp-0|libatomic-1|libgomp-1|libquadmath-0)\.dll$'
checked=0
bad=()
while IFS= read -r -d '' binary; do
  imports=$("$OBJDUMP" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')
  [ -n "$imports" ] || die "no import table read from $binary"
  checked=$((checked + 1))
  while IFS= read -r dll; do
    if grep -qiE "$runtime_dlls" <<<"$dll"; then bad+=("${binary#"$WIN_BUILD"/} imports $dll"); fi
  done <<<"$imports"
done < <(find "$WIN_BUILD" "$MOD_BUILD/module" -type f \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.pyd' \) \
           -not -path '*/CMakeFiles/*' -print0 2>/dev/null)
[ "$checked" -gt 0 ] || die "no DLL or program found in $WIN_BUILD"
if [ ${#bad[@]} -gt 0 ]; then
  printf '  %s\n' "${bad[@]}" >&2
  die "${#bad[@]} import(s) of a MinGW runtime DLL"
fi
say "import tables: $checked DLLs, modules and programs, none needs a MinGW runtime DLL"

# ------------------------------------------------------------------ run
prepare_prefix
# The first Wine process starts services that inherit its streams and would
# keep CTest's pipes open: start the server and those services here, with
# their streams on /dev/null.
timeout 30 wineserver -p </dev/null >/dev/null 2>&1 || true
wine_quiet cmd /c exit || die "Wine does not start programs"
write_registry

say "running the Windows suites under Wine"
set +e
timeout --kill-after=30 1800 ctest --test-dir "$WIN_BUILD" --output-on-failure -j "$JOBS" \
  --timeout "$TEST_TIMEOUT" "$@" </dev/null
rc=$?
set -e
[ $rc -eq 0 ] || die "Windows suites failed (ctest exit $rc)"
say "Windows suites passed"
