// UTF-8 and UTF-16 conversions, built on the formatter's code point steps.
#include "platform/utf.h"

#include <cstring>

#include "platform/msformat.h"

namespace platform {

// Converts between UTF-8 and UTF-16 by walking the input twice with one decoder: the first pass
// adds up the output size, the second writes into a string already that long. Both passes must
// decode alike, since the encoders are given no bound. Null or zero-length input gives an empty
// string.
std::size_t WideLength(const WCHAR* text) {
    if (text == nullptr) return 0;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

std::string Utf16ToUtf8(const WCHAR* text, std::size_t units) {
    std::string out;
    if (text == nullptr || units == 0) return out;
    // First pass for the exact size: one allocation.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < units;) {
        char32_t cp;
        // Advances by the units consumed: a surrogate pair such as U+1F600 moves i by 2 and adds 4
        // bytes.
        i += msformat::DecodeUtf16(text + i, units - i, &cp);
        bytes += msformat::Utf8Length(cp);
    }
    out.resize(bytes);
    std::size_t o = 0;
    for (std::size_t i = 0; i < units;) {
        char32_t cp;
        i += msformat::DecodeUtf16(text + i, units - i, &cp);
        o += msformat::EncodeUtf8(cp, &out[o]);
    }
    return out;
}

std::string Utf16ToUtf8(const WCHAR* text) { return Utf16ToUtf8(text, WideLength(text)); }

WString Utf8ToUtf16(const char* text, std::size_t bytes) {
    WString out;
    if (text == nullptr || bytes == 0) return out;
    std::size_t units = 0;
    for (std::size_t i = 0; i < bytes;) {
        char32_t cp;
        i += msformat::DecodeUtf8(text + i, bytes - i, &cp);
        units += msformat::Utf16Length(cp);
    }
    out.resize(units);
    std::size_t o = 0;
    for (std::size_t i = 0; i < bytes;) {
        char32_t cp;
        i += msformat::DecodeUtf8(text + i, bytes - i, &cp);
        o += msformat::EncodeUtf16(cp, &out[o]);
    }
    return out;
}

// The null test comes first because strlen must not receive a null pointer.
WString Utf8ToUtf16(const char* text) { return Utf8ToUtf16(text, text == nullptr ? 0 : std::strlen(text)); }

}  // namespace platform
