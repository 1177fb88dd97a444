// UTF-8 and UTF-16 conversions shared by every part of the module.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

namespace platform {

// Number of units before the terminator.
std::size_t WideLength(const WCHAR* text);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const WCHAR* text, std::size_t units);
std::string Utf16ToUtf8(const WCHAR* text);

// UTF-8 to UTF-16. Every invalid sequence (bad lead, bad or missing
// continuation, overlong form, surrogate, value past U+10FFFF) becomes one
// U+FFFD; ASCII is unchanged.
WString Utf8ToUtf16(const char* text, std::size_t bytes);
WString Utf8ToUtf16(const char* text);

}  // namespace platform
