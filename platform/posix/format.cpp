// The bounded printf family: the portable Microsoft-convention formatter.
#include "platform/msformat.h"
#include "platform/platform.h"

namespace platform {

// Forwards each call to msformat::FormatV, whose narrow or wide overload is picked by the buffer
// and format types; the variadic forms first gather their arguments into a va_list.
int FormatV(char* buffer, std::size_t count, const char* format, va_list args) {
    return msformat::FormatV(buffer, count, format, args);
}

int FormatV(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args) {
    // The callee may consume args, so a caller formatting twice needs va_copy beforehand.
    return msformat::FormatV(buffer, count, format, args);
}

int Format(char* buffer, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = msformat::FormatV(buffer, count, format, args);
    va_end(args);
    return written;
}

int Format(WCHAR* buffer, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    // Kept in a local because va_end must run before returning.
    const int written = msformat::FormatV(buffer, count, format, args);
    va_end(args);
    return written;
}

}  // namespace platform
