// The debug message log: printf-style lines to the debugger output, switched
// on by the registry value "DumpMsg". With the switch off a call costs one
// test of a boolean.
#pragma once

#include "platform/types.h"

// Narrow line; Microsoft C runtime format conventions.
void DumpMsgA(const char* format, ...);
// Wide line; in a wide format "%s" takes a wide string, "%S" a narrow one.
void DumpMsgW(const WCHAR* format, ...);
// Reads the switch from the registry; run by every PyNimboWrapper constructor.
void LoadDumpMsgSwitch();
// Whether the log is on (for tests and benchmarks).
bool IsDumpMsgOn();

// The entry trace: "FUNCTION : <qualified name>() entry".
#define NIMBO_TRACE_ENTRY(qualifiedName) DumpMsgA("FUNCTION : %s%s", qualifiedName, "() entry")
