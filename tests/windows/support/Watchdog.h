// Bounded waits for the Windows suites: a wait that does not finish in time
// fails the test and ends the program at once (a hung thread cannot be
// joined, and a future of std::async would block in its destructor).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>

namespace wintest {

constexpr auto kWatchdog = std::chrono::seconds(20);
constexpr DWORD kWatchdogMs = 20000;

[[noreturn]] inline void DieOfTimeout(const char* what) {
    ADD_FAILURE() << what << " did not finish within the watchdog time";
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 70);
    for (;;) {
    }
}

template <class T>
T Await(std::future<T>& future, const char* what) {
    if (future.wait_for(kWatchdog) != std::future_status::ready) DieOfTimeout(what);
    return future.get();
}

inline void AwaitHandle(HANDLE handle, const char* what) {
    if (WaitForSingleObject(handle, kWatchdogMs) != WAIT_OBJECT_0) DieOfTimeout(what);
}

}  // namespace wintest
