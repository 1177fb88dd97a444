# Cross build for 64-bit Windows with mingw-w64 (the posix thread model,
# which std::thread needs).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DNIMBO_PYTHON=OFF -DNIMBO_NATIVE=ON
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NIMBO_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Target triplet of the mingw-w64 tools")
find_program(CMAKE_C_COMPILER NAMES ${NIMBO_MINGW_PREFIX}-gcc-posix ${NIMBO_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${NIMBO_MINGW_PREFIX}-g++-posix ${NIMBO_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${NIMBO_MINGW_PREFIX}-windres windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NIMBO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The project links every mingw-w64 target with -static (CMakeLists.txt):
# with only the GCC and C++ runtimes static, programs still import
# libwinpthread-1.dll and do not start where it is missing.

# Tests are run under Wine, which CTest puts in front of each test program.
# GoogleTest's test lists are read when CTest starts, not at build time, so
# that building needs no Wine.
# A runner may give its own (tools/test-windows.sh bounds each run in time).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(NIMBO_WINE NAMES wine)
  if(NIMBO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBO_WINE} CACHE STRING "Runs the Windows test programs")
  endif()
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# GoogleTest is built from its sources with this toolchain.
set(NIMBO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")
