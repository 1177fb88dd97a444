// UTF-16 <-> UTF-8: characters past U+FFFF, unpaired surrogates, and every
// kind of invalid UTF-8, each invalid sequence giving one U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf.h"
#include "test_support.h"

using testsupport::Show;
using testsupport::ShowBytes;
using testsupport::Units;

namespace {

// The label is printed with a failed comparison, to tell which row of the table it was.
struct ToUtf8Case {
    const char* label;
    WString input;
    std::string expected;
};

struct ToUtf16Case {
    const char* label;
    std::string input;
    WString expected;
};

}  // namespace

TEST(Utf16ToUtf8, ConvertsAndReplacesUnpairedSurrogates) {
    // A literal is split before a following letter such as "b" because a hex escape takes in every
    // hex digit after it. With two highs then a low, only the first high is unpaired; the second
    // still joins the low.
    const std::vector<ToUtf8Case> cases = {
        {"ASCII", Units({'a', 'b'}), "ab"},
        {"two bytes", Units({0xE9}), "\xC3\xA9"},
        {"three bytes", Units({0x20AC}), "\xE2\x82\xAC"},
        {"U+FFFF", Units({0xFFFF}), "\xEF\xBF\xBF"},
        {"U+1F600 from a pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {"U+10FFFF", Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
        {"lone high", Units({'a', 0xD800, 'b'}), "a\xEF\xBF\xBD" "b"},
        {"lone low", Units({0xDC00}), "\xEF\xBF\xBD"},
        {"high at the end", Units({'a', 0xD83D}), "a\xEF\xBF\xBD"},
        {"reversed pair", Units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs then a low", Units({0xD800, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const ToUtf8Case& c : cases) {
        // Both overloads run on each input. No input holds a zero unit, so the explicit length and
        // the terminator must give the same text.
        EXPECT_EQ(ShowBytes(platform::Utf16ToUtf8(c.input.data(), c.input.size())), ShowBytes(c.expected)) << c.label;
        EXPECT_EQ(ShowBytes(platform::Utf16ToUtf8(c.input.c_str())), ShowBytes(c.expected)) << c.label;
    }
}

TEST(Utf16ToUtf8, LengthsAndNulls) {
    const WString withNul = Units({'a', 0, 'b'});
    // With a length the zero unit is ordinary data; without one it ends the text. The expected
    // string needs its own length of 3 for the same reason.
    EXPECT_EQ(platform::Utf16ToUtf8(withNul.data(), withNul.size()), std::string("a\0b", 3));
    EXPECT_EQ(platform::Utf16ToUtf8(withNul.c_str()), "a");
    // A pair cut by the length is an unpaired surrogate.
    const WString pair = Units({0xD83D, 0xDE00});
    EXPECT_EQ(platform::Utf16ToUtf8(pair.data(), 1), "\xEF\xBF\xBD");
    EXPECT_EQ(platform::Utf16ToUtf8(nullptr), "");
    // A null pointer gives an empty string even when the length claims there are units to read.
    EXPECT_EQ(platform::Utf16ToUtf8(nullptr, 5), "");
    EXPECT_EQ(platform::WideLength(nullptr), 0u);
    EXPECT_EQ(platform::WideLength(pair.c_str()), 2u);
}

TEST(Utf8ToUtf16, EveryInvalidSequenceIsOneReplacement) {
    const unsigned R = 0xFFFD;
    // A prefix that could still have become a valid character is replaced as a whole: E2 82 gives
    // one U+FFFD. Where a byte cannot follow its lead, the lead is replaced alone and reading
    // resumes at that byte. E0 80 AF therefore gives three, because 80 is not allowed after E0 and
    // then 80 and AF are each stray continuations.
    const std::vector<ToUtf16Case> cases = {
        {"ASCII", "ab", Units({'a', 'b'})},
        {"two bytes", "\xC3\xA9", Units({0xE9})},
        {"smallest three bytes", "\xE0\xA0\x80", Units({0x800})},
        {"U+1F600", "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00})},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
        {"U+FFFD itself", "\xEF\xBF\xBD", Units({R})},
        {"lone continuation", "\x80", Units({R})},
        {"two continuations", "\x80\xBF", Units({R, R})},
        {"overlong two bytes", "\xC0\xAF", Units({R, R})},
        {"overlong C1", "\xC1\xBF", Units({R, R})},
        {"overlong three bytes", "\xE0\x80\xAF", Units({R, R, R})},
        {"overlong four bytes", "\xF0\x80\x80\xAF", Units({R, R, R, R})},
        {"surrogate D800", "\xED\xA0\x80", Units({R, R, R})},
        {"surrogate DFFF", "\xED\xBF\xBF", Units({R, R, R})},
        {"past U+10FFFF", "\xF4\x90\x80\x80", Units({R, R, R, R})},
        {"F5 lead", "\xF5\x80", Units({R, R})},
        {"FF", "\xFF", Units({R})},
        {"truncated three bytes at the end", "\xE2\x82", Units({R})},
        {"truncated three bytes before ASCII", "\xE2\x82" "A", Units({R, 'A'})},
        {"truncated four bytes at the end", "\xF0\x9F\x98", Units({R})},
        {"truncated four bytes before a lead", "\xF0\x9F\xC3\xA9", Units({R, 0xE9})},
        {"lead without continuation", "\xC3" "A", Units({R, 'A'})},
        {"maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         Units({'a', R, R, R, 'b', R, 'c', R, R, 'd'})},
    };
    for (const ToUtf16Case& c : cases) {
        // Comparing through Show makes a failure readable as escapes, with each U+FFFD visible and
        // countable.
        EXPECT_EQ(Show(platform::Utf8ToUtf16(c.input.data(), c.input.size())), Show(c.expected)) << c.label;
        EXPECT_EQ(Show(platform::Utf8ToUtf16(c.input.c_str())), Show(c.expected)) << c.label;
    }
}

TEST(Utf8ToUtf16, LengthsAndNulls) {
    // The length of 3 keeps the zero byte and the "b" behind it, which the terminated form would
    // drop.
    EXPECT_EQ(Show(platform::Utf8ToUtf16("a\0b", 3)), Show(Units({'a', 0, 'b'})));
    // A sequence cut by the length is invalid at that length.
    EXPECT_EQ(Show(platform::Utf8ToUtf16("\xC3\xA9", 1)), Show(Units({0xFFFD})));
    EXPECT_TRUE(platform::Utf8ToUtf16(nullptr).empty());
    EXPECT_TRUE(platform::Utf8ToUtf16(nullptr, 4).empty());
}

TEST(Utf, EveryCodePointRoundTrips) {
    WString all;
    // The loop starts at 1, so the zero character is left out, and surrogates are skipped because
    // they are not characters and would come back as U+FFFD.
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<WCHAR>(cp));
        } else {
            // The pair is computed here independently of the converter. U+1F600 minus 0x10000 is
            // 0xF600: its upper bits 0x3D give 0xD83D, its lower ten bits 0x200 give 0xDE00.
            all.push_back(static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    const std::string utf8 = platform::Utf16ToUtf8(all.data(), all.size());
    const WString back = platform::Utf8ToUtf16(utf8.data(), utf8.size());
    ASSERT_EQ(back.size(), all.size());
    // A plain bool comparison, so that a mismatch does not print millions of units.
    EXPECT_TRUE(back == all);
    // And the UTF-8 is the standard form: 1, 2, 3 and 4 byte ranges.
    EXPECT_EQ(utf8.size(), 0x7Fu + 2u * (0x800 - 0x80) + 3u * (0x10000 - 0x800 - 0x800) + 4u * 0x100000);
}
