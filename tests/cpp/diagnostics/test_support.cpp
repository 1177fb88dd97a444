/*
 * Turns UTF-16 units and raw bytes into printable ASCII, so that a failed comparison shows exactly
 * which unit differs, and builds wide strings from plain numbers.
 */
#include "test_support.h"

#include <cstdint>
#include <cstdio>

namespace testsupport {

std::string Show(const WCHAR* text, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        const auto u = static_cast<unsigned>(static_cast<std::uint16_t>(text[i]));
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            out += static_cast<char>(u);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", u);
            out += buf;
        }
    }
    return out;
}

std::string Show(const WString& text) { return Show(text.data(), text.size()); }

std::string ShowBytes(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // The loop variable is unsigned, so bytes from 0x80 up stay positive and 0xE9 prints as
        // \xE9.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

WString Units(std::initializer_list<unsigned> units) {
    WString out;
    for (unsigned u : units) out.push_back(static_cast<WCHAR>(u));
    return out;
}

}  // namespace testsupport
