// libFuzzer target: the UTF-8 and UTF-16 conversions of platform/utf.h and
// the code point steps under them.
//
// The input is read twice: as UTF-8 bytes, and (pairs of little-endian
// bytes) as UTF-16 units. Each is handed over in a buffer of exactly its
// size, so that a read past the end is caught by AddressSanitizer.
//
// The oracle is a decoder written the other way round, as a state machine
// over "bytes needed" and the allowed range of the next byte: every invalid
// sequence (its maximal subpart) becomes one U+FFFD. Checks:
//  - UTF-8 to UTF-16 gives exactly the oracle's code points;
//  - UTF-16 to UTF-8 gives exactly the code points of the units, an unpaired
//    surrogate becoming U+FFFD, and well-formed UTF-8;
//  - valid text survives the round trip unchanged, and converting the result
//    of a conversion again changes nothing;
//  - the terminated forms stop at the first terminator;
//  - DecodeUtf8/DecodeUtf16 consume at least one and at most `available`
//    units.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/msformat.h"
#include "platform/utf.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_utf: %s\n", what);
    std::abort();
}

// The oracle: code points of UTF-8 bytes; `valid` tells whether any
// replacement was made.
std::u32string Oracle8(const std::uint8_t* s, std::size_t n, bool* valid) {
    std::u32string out;
    *valid = true;
    char32_t cp = 0;
    unsigned needed = 0, seen = 0;
    unsigned lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < n;) {
        const unsigned b = s[i];
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out.push_back(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x7;
            } else {
                out.push_back(0xFFFD);
                *valid = false;
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte is not consumed: it starts the next sequence.
            cp = needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out.push_back(0xFFFD);
            *valid = false;
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            out.push_back(cp);
            cp = needed = seen = 0;
        }
    }
    if (needed != 0) {
        out.push_back(0xFFFD);
        *valid = false;
    }
    return out;
}

std::u32string CodePoints16(const WCHAR* s, std::size_t n, bool* valid) {
    std::u32string out;
    *valid = true;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t u = static_cast<std::uint16_t>(s[i]);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            const char32_t v = static_cast<std::uint16_t>(s[i + 1]);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                out.push_back(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(0xFFFD);
            *valid = false;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

void CheckUtf8Input(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(bytes.get(), data, size);
    const WString wide = platform::Utf8ToUtf16(bytes.get(), size);

    bool valid8 = false, valid16 = false;
    const std::u32string expected = Oracle8(data, size, &valid8);
    const std::u32string got = CodePoints16(wide.data(), wide.size(), &valid16);
    if (!valid16) Fail("UTF-8 to UTF-16 left an unpaired surrogate");
    if (got != expected) Fail("UTF-8 to UTF-16 differs from the oracle");

    const std::string back = platform::Utf16ToUtf8(wide.data(), wide.size());
    if (valid8 && (back.size() != size || std::memcmp(back.data(), data, size) != 0))
        Fail("valid UTF-8 did not survive the round trip");
    if (platform::Utf8ToUtf16(back.data(), back.size()) != wide) Fail("converting a result again changed it");

    // The terminated form: up to the first 0 byte.
    std::unique_ptr<char[]> terminated(new char[size + 1]);
    if (size != 0) std::memcpy(terminated.get(), data, size);
    terminated[size] = 0;
    const std::size_t cut = std::strlen(terminated.get());
    if (platform::Utf8ToUtf16(terminated.get()) != platform::Utf8ToUtf16(bytes.get(), cut))
        Fail("terminated UTF-8 form differs from the sized one");

    for (std::size_t i = 0; i < size;) {
        char32_t cp;
        const std::size_t used = msformat::DecodeUtf8(bytes.get() + i, size - i, &cp);
        if (used == 0 || used > size - i) Fail("DecodeUtf8 consumed outside its bounds");
        i += used;
    }
}

void CheckUtf16Input(const std::uint8_t* data, std::size_t size) {
    const std::size_t units = size / 2;
    std::unique_ptr<WCHAR[]> wide(new WCHAR[units == 0 ? 1 : units]);
    for (std::size_t i = 0; i < units; ++i)
        wide[i] = static_cast<WCHAR>(data[2 * i] | static_cast<unsigned>(data[2 * i + 1]) << 8);
    const std::string narrow = platform::Utf16ToUtf8(wide.get(), units);

    bool valid16 = false, valid8 = false;
    const std::u32string expected = CodePoints16(wide.get(), units, &valid16);
    const std::u32string got = Oracle8(reinterpret_cast<const std::uint8_t*>(narrow.data()), narrow.size(), &valid8);
    if (!valid8) Fail("UTF-16 to UTF-8 made ill-formed UTF-8");
    if (got != expected) Fail("UTF-16 to UTF-8 lost or changed a character");

    const WString back = platform::Utf8ToUtf16(narrow.data(), narrow.size());
    if (valid16 && (back.size() != units || std::memcmp(back.data(), wide.get(), units * sizeof(WCHAR)) != 0))
        Fail("valid UTF-16 did not survive the round trip");
    if (platform::Utf16ToUtf8(back.data(), back.size()) != narrow) Fail("converting a result again changed it");

    std::unique_ptr<WCHAR[]> terminated(new WCHAR[units + 1]);
    if (units != 0) std::memcpy(terminated.get(), wide.get(), units * sizeof(WCHAR));
    terminated[units] = 0;
    const std::size_t cut = platform::WideLength(terminated.get());
    if (cut > units || platform::Utf16ToUtf8(terminated.get()) != platform::Utf16ToUtf8(wide.get(), cut))
        Fail("terminated UTF-16 form differs from the sized one");

    for (std::size_t i = 0; i < units;) {
        char32_t cp;
        const std::size_t used = msformat::DecodeUtf16(wide.get() + i, units - i, &cp);
        if (used == 0 || used > units - i) Fail("DecodeUtf16 consumed outside its bounds");
        i += used;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckUtf8Input(data, size);
    CheckUtf16Input(data, size);
    return 0;
}
