// The integer conversions against this system's C library, for every
// combination of flags, width, precision and size on which the Microsoft
// conventions and C99 agree (all but "l", which is 32 bits there).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/msformat.h"
#include "platform/utf.h"
#include "test_support.h"

namespace {

// The value comes in as long long, yet it is passed on as long long only when the directive reads
// 64 bits. Otherwise it is cut to int, so the argument has the type that the size prefix names.
std::string Ours(const std::string& format, long long value, bool wide64) {
    char buffer[256];
    if (wide64) msformat::Format(buffer, sizeof buffer, format.c_str(), value);
    else msformat::Format(buffer, sizeof buffer, format.c_str(), static_cast<int>(value));
    return buffer;
}

// The format goes to UTF-16 and the output comes back as UTF-8, so one expected string serves both
// widths. The capacity is 256 units here, where sizeof would give the count of bytes.
std::string OursWide(const std::string& format, long long value, bool wide64) {
    const WString wformat = platform::Utf8ToUtf16(format.c_str());
    WCHAR buffer[256];
    if (wide64) msformat::Format(buffer, 256, wformat.c_str(), value);
    else msformat::Format(buffer, 256, wformat.c_str(), static_cast<int>(value));
    return platform::Utf16ToUtf8(buffer);
}

// The cast matters most here: snprintf has undefined behavior when an argument's type does not
// match its directive.
std::string Libc(const std::string& format, long long value, bool wide64) {
    char buffer[256];
    if (wide64) std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    else std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<int>(value));
    return buffer;
}

}  // namespace

TEST(MsFormatAgainstLibc, IntegerConversions) {
    const std::vector<std::string> flagSets = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+0#"};
    const std::vector<std::string> widths = {"", "1", "5", "12"};
    const std::vector<std::string> precisions = {"", ".0", ".1", ".3", ".10"};
    // One size under two spellings, because I64 and I32 are Microsoft prefixes: "%I64d" is
    // compared with "%lld", and "%I32d" with plain "%d".
    struct Size {
        const char* ours;
        const char* libc;
        bool wide64;
    };
    const std::vector<Size> sizes = {{"", "", false}, {"h", "h", false}, {"hh", "hh", false},
                                     {"ll", "ll", true}, {"I64", "ll", true}, {"I32", "", false}};
    const std::vector<long long> values = {0, 1, -1, 7, 42, 255, 0xBEEF, INT_MAX, INT_MIN, -2044657659,
                                           INT64_MAX, INT64_MIN, 0x100000000ll};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    for (const Size& size : sizes) {
        for (char conversion : conversions) {
            for (const std::string& flags : flagSets) {
                for (const std::string& width : widths) {
                    for (const std::string& precision : precisions) {
                        // With "-", "5", ".3", I64 and 'd' the two formats become "<%-5.3I64d>"
                        // and "<%-5.3lld>". The angle brackets make padding at either end visible
                        // in a failure message.
                        const std::string directive = flags + width + precision;
                        const std::string ours = "<%" + directive + size.ours + conversion + ">";
                        const std::string libc = "<%" + directive + size.libc + conversion + ">";
                        for (long long value : values) {
                            // Cutting the value before the calls keeps the message true to what
                            // was formatted: for a 32-bit size 0x100000000 becomes 0 and INT64_MAX
                            // becomes -1.
                            const long long v = size.wide64 ? value : static_cast<long long>(static_cast<int>(value));
                            const std::string expected = Libc(libc, v, size.wide64);
                            ASSERT_EQ(Ours(ours, v, size.wide64), expected) << ours << " of " << v;
                            ASSERT_EQ(OursWide(ours, v, size.wide64), expected) << "wide " << ours << " of " << v;
                        }
                    }
                }
            }
        }
    }
}

TEST(MsFormatAgainstLibc, NarrowStringsWidthsAndPrecisions) {
    const std::vector<std::string> directives = {"", "-", "8", "-8", ".0", ".2", "8.2", "-8.2", "1"};
    const std::vector<const char*> texts = {"", "a", "abc", "abcdefghij"};
    for (const std::string& directive : directives) {
        for (const char* text : texts) {
            const std::string format = "<%" + directive + "s>";
            // The longest result is ten letters, two brackets and the terminator, so 64 bytes cut
            // nothing. For "8.2" and "abc" both sides give six spaces and "ab" between the
            // brackets.
            char libc[64];
            std::snprintf(libc, sizeof libc, format.c_str(), text);
            char ours[64];
            msformat::Format(ours, sizeof ours, format.c_str(), text);
            EXPECT_STREQ(ours, libc) << format << " of " << text;
        }
    }
}
