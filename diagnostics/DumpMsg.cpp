// The debug message log.
//
// Process-wide state: the switch, and the narrow and wide prefixes
// "[PyNimboWrapper]". Any thread may log while a constructor reloads the
// switch, so:
//  - the switch is an atomic boolean, stored with release and read with
//    acquire; a log call with the switch off does one load and returns,
//    without formatting, allocating or calling the system;
//  - the prefixes always get the same text, so they are written once, by
//    the first load that finds the registry key, and published with a
//    release store that log calls read with acquire; before that, lines
//    have no prefix. The prefixes are in place before that load turns the
//    switch on, and a call that reads the switch on with acquire sees them
//    on every processor, so no line of a switched-on log lacks them.
#include "diagnostics/DumpMsg.h"

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"

namespace nimbo_dumpmsg {
std::atomic<bool> g_logOn{false};
}
using nimbo_dumpmsg::g_logOn;

namespace {

constexpr std::size_t kTextUnits = 2048;  // 2047 units of text and the terminator
constexpr std::size_t kPrefixUnits = 32;
constexpr char kClassName[] = "PyNimboWrapper";
const WCHAR kSwitchKey[] = NIMBO_W("SoftWare\\Brightfold\\Soundmere17");
const WCHAR kSwitchValue[] = NIMBO_W("DumpMsg");

std::atomic<bool> g_prefixesReady{false};
std::once_flag g_prefixesOnce;
char g_prefixA[kPrefixUnits];
WCHAR g_prefixW[kPrefixUnits];

void WritePrefixes() {
    platform::Format(g_prefixA, kPrefixUnits, "[%s]", kClassName);
    platform::Format(g_prefixW, kPrefixUnits, NIMBO_W("[%S]"), kClassName);
    g_prefixesReady.store(true, std::memory_order_release);
}

template <typename Ch>
std::size_t Length(const Ch* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The line: prefix, a blank if there is a prefix, the text, a line feed.
template <typename Ch>
std::basic_string<Ch> BuildLine(const Ch* prefix, const Ch* text) {
    const std::size_t prefixLength = prefix == nullptr ? 0 : Length(prefix);
    const std::size_t textLength = Length(text);
    std::basic_string<Ch> line;
    line.reserve(prefixLength + 1 + textLength + 1);
    if (prefixLength > 0) {
        line.append(prefix, prefixLength);
        line.push_back(static_cast<Ch>(' '));
    }
    line.append(text, textLength);
    line.push_back(static_cast<Ch>('\n'));
    return line;
}

bool PrefixesReady() { return g_prefixesReady.load(std::memory_order_acquire); }

}  // namespace

void DumpMsgAOn(const char* format, ...) {
    if (!g_logOn.load(std::memory_order_acquire)) return;
    char text[kTextUnits] = {};
    va_list args;
    va_start(args, format);
    platform::FormatV(text, kTextUnits, format, args);
    va_end(args);
    try {
        const std::string line = BuildLine(PrefixesReady() ? g_prefixA : nullptr, text);
        platform::DebugOutputA(line.c_str());
    } catch (const std::bad_alloc&) {
        // The log never fails towards its caller: the line is dropped.
    }
}

void DumpMsgWOn(const WCHAR* format, ...) {
    if (!g_logOn.load(std::memory_order_acquire)) return;
    WCHAR text[kTextUnits] = {};
    va_list args;
    va_start(args, format);
    platform::FormatV(text, kTextUnits, format, args);
    va_end(args);
    try {
        const WString line = BuildLine(PrefixesReady() ? g_prefixW : nullptr, text);
        platform::DebugOutputW(line.c_str());
    } catch (const std::bad_alloc&) {
        // The log never fails towards its caller: the line is dropped.
    }
}

void LoadDumpMsgSwitch() {
    HKEY key = platform::RegistryOpenLocalMachine(kSwitchKey, platform::RegistryView::Native);
    if (key == nullptr) return;  // switch and prefixes stay as they are
    // Four bytes into a number that starts at 0. The type is not looked
    // at: a missing value leaves 0, a shorter one fills the low-order bytes.
    // A longer one (a QWORD, a longer string) fails with more data, and the
    // system leaves the buffer's contents undefined then: such a value
    // counts as 0, whatever the read may have left behind.
    BYTE bytes[4] = {0, 0, 0, 0};
    DWORD size = sizeof(bytes);
    const LONG read = platform::RegistryQueryValue(key, kSwitchValue, bytes, &size);
    platform::RegistryClose(key);
    if (read != platform::kRegistryOk) {
        for (BYTE& b : bytes) b = 0;
    }
    const DWORD number = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
                         static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    try {
        std::call_once(g_prefixesOnce, WritePrefixes);
    } catch (...) {
        // call_once reports a failure of the system's once primitive; the
        // prefixes then stay empty and lines go out without them.
    }
    // Release: a thread that sees the switch on (acquire) also sees the
    // prefixes written above.
    g_logOn.store(number != 0, std::memory_order_release);
}

bool IsDumpMsgOn() { return g_logOn.load(std::memory_order_acquire); }
