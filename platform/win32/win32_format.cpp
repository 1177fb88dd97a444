// The C runtime's bounded printf family with the runtime's own conventions.
//
// The C runtime's _vsnprintf and _vsnwprintf follow the Microsoft rules
// ("%s" in a wide format takes a wide string, "%S" a narrow one). The
// standard-conforming vsnprintf of the toolchain's own stdio, which C++ code
// gets by default, follows C99 instead, so it is not used here. The runtime
// leaves the buffer without a terminator when the output fills it; the
// count given to it keeps the last unit free for one.
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace platform {

namespace {

template <class Unit>
std::size_t UnitLength(const Unit* text, std::size_t limit) {
    std::size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

// r: what the runtime returned for an output bound of count - 1 units.
template <class Unit>
int Finish(Unit* buffer, std::size_t count, int r) {
    const std::size_t room = count - 1;
    buffer[room] = 0;
    if (r >= 0 && static_cast<std::size_t>(r) <= room) {
        buffer[r] = 0;
        return r;
    }
    // Cut (or a conversion the runtime could not finish): what was written
    // stands, up to the last free unit.
    return static_cast<int>(UnitLength(buffer, room));
}

}  // namespace

int FormatV(char* buffer, std::size_t count, const char* format, va_list args) {
    if (buffer == nullptr || count == 0) return 0;
    if (format == nullptr) {
        buffer[0] = 0;
        return 0;
    }
    const int r = ::_vsnprintf(buffer, count - 1, format, args);
    return Finish(buffer, count, r);
}

int FormatV(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args) {
    if (buffer == nullptr || count == 0) return 0;
    if (format == nullptr) {
        buffer[0] = 0;
        return 0;
    }
    const int r = ::_vsnwprintf(buffer, count - 1, format, args);
    return Finish(buffer, count, r);
}

int Format(char* buffer, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = FormatV(buffer, count, format, args);
    va_end(args);
    return r;
}

int Format(WCHAR* buffer, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = FormatV(buffer, count, format, args);
    va_end(args);
    return r;
}

}  // namespace platform
