// The debug message log: printf-style lines to the debugger output, switched
// on by the registry value "DumpMsg". With the switch off a call costs one
// test of a boolean.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace nimbo_dumpmsg {
extern std::atomic<bool> g_logOn;
}
void DumpMsgAOn(const char* format, ...);
void DumpMsgWOn(const WCHAR* format, ...);

// Narrow line; Microsoft C runtime format conventions.
template <typename... Args>
inline void DumpMsgA(const char* format, Args... args) {
    if (nimbo_dumpmsg::g_logOn.load(std::memory_order_acquire)) DumpMsgAOn(format, args...);
}
// Wide line; in a wide format "%s" takes a wide string, "%S" a narrow one.
template <typename... Args>
inline void DumpMsgW(const WCHAR* format, Args... args) {
    if (nimbo_dumpmsg::g_logOn.load(std::memory_order_acquire)) DumpMsgWOn(format, args...);
}
// Reads the switch from the registry; run by every PyNimboWrapper constructor.
void LoadDumpMsgSwitch();
// Whether the log is on (for tests and benchmarks).
bool IsDumpMsgOn();

// The entry trace: "FUNCTION : <qualified name>() entry".
#define NIMBO_TRACE_ENTRY(qualifiedName) DumpMsgA("FUNCTION : %s%s", qualifiedName, "() entry")
