// Captures the debugger output of this process from inside it: a vectored
// exception handler sees the exception that OutputDebugStringA raises
// (DBG_PRINTEXCEPTION_C) and the one that OutputDebugStringW raises where
// the system passes wide text on (DBG_PRINTEXCEPTION_WIDE_C), records the
// line and lets the program go on as if a debugger had taken it.
#pragma once

#include <string>
#include <vector>

namespace wintest {

struct DebugLine {
    bool wide = false;      // raised as wide text
    std::string narrow;     // the bytes of a narrow line
    std::wstring wideText;  // the units of a wide line
    // The line as UTF-16 (a narrow line widened byte for byte from ASCII,
    // as UTF-8 otherwise).
    std::wstring AsWide() const;
};

// One capture at a time; lines from every thread of the process.
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<DebugLine> Lines() const;
    // Every line as UTF-16 text, in the order raised.
    std::vector<std::wstring> Texts() const;
    void Clear();
};

}  // namespace wintest
