// The C runtime's bounded printf family through the platform layer: the
// Microsoft conventions and the bound.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/platform.h"

namespace {

// Checks what platform::Format writes and returns for narrow and wide buffers, first the argument
// widths and integer conversions, then what happens at the end of the buffer. Each test formats
// into a local buffer and compares both text and result where both matter. The result is the
// number of units stored without the terminator, so text that was cut gives count - 1 and not the
// length it would have had.
TEST(Win32Format, WideFormatTakesWideForPercentS) {
    WCHAR buffer[64];
    const int n = platform::Format(buffer, 64, L"%s|%S|%ls|%hs|%ws", L"wide", "narrow", L"long", "short", L"ws");
    EXPECT_STREQ(buffer, L"wide|narrow|long|short|ws");
    EXPECT_EQ(n, 25);
}

// The meaning of %s follows the width of the format and %S takes the other width, so the same pair
// of letters swaps its argument types against the wide test. %ls and %hs name the width themselves
// and mean the same in both.
TEST(Win32Format, NarrowFormatTakesNarrowForPercentS) {
    char buffer[64];
    const int n = platform::Format(buffer, 64, "%s|%S|%ls|%hs", "narrow", L"wide", L"long", "short");
    EXPECT_STREQ(buffer, "narrow|wide|long|short");
    EXPECT_EQ(n, 22);
}

TEST(Win32Format, IntegersAre32Bit) {
    char buffer[128];
    platform::Format(buffer, 128, "%d 0x%08X 0x%x 0x%d %ld %lu", static_cast<int>(0x81000001u), 0x81000001u, 0xABCu,
                     42, -1L, 0xFFFFFFFFUL);
    // 0x81000001 is 2164260865 unsigned; less 2^32 it is the -2130706431 that %d shows. "0x%d"
    // puts the prefix before decimal digits, so 42 comes out as 0x42.
    EXPECT_STREQ(buffer, "-2130706431 0x81000001 0xabc 0x42 -1 4294967295");
}

TEST(Win32Format, CutsAtCountMinusOneAndTerminates) {
    char narrow[8];
    // The whole text "0x81000001" has ten units; seven and the terminator fill the buffer.
    EXPECT_EQ(platform::Format(narrow, 8, "0x%08X", 0x81000001u), 7);
    EXPECT_STREQ(narrow, "0x81000");

    WCHAR wide[8];
    EXPECT_EQ(platform::Format(wide, 8, L"[%S]", "PyNimboWrapper"), 7);
    EXPECT_STREQ(wide, L"[PyNimb");

    // Exactly count - 1 units fit whole.
    EXPECT_EQ(platform::Format(narrow, 8, "%s", "1234567"), 7);
    EXPECT_STREQ(narrow, "1234567");
    EXPECT_EQ(platform::Format(wide, 8, L"%s", L"1234567"), 7);
    EXPECT_STREQ(wide, L"1234567");

    // One unit: only the terminator.
    narrow[0] = 'x';
    EXPECT_EQ(platform::Format(narrow, 1, "%s", "abc"), 0);
    EXPECT_EQ(narrow[0], '\0');
}

TEST(Win32Format, LogLineBufferTakes2047Units) {
    const std::string a2047(2047, 'a');
    const std::string a5000(5000, 'a');
    char narrow[2048];
    EXPECT_EQ(platform::Format(narrow, 2048, "%s", a2047.c_str()), 2047);
    EXPECT_EQ(std::string(narrow), a2047);
    // The full text would be 2048 units, one more than fits, so just the '!' is lost.
    EXPECT_EQ(platform::Format(narrow, 2048, "%s!", a2047.c_str()), 2047);
    EXPECT_EQ(std::string(narrow), a2047);
    EXPECT_EQ(platform::Format(narrow, 2048, "%s", a5000.c_str()), 2047);
    EXPECT_EQ(std::string(narrow), a2047);

    const std::wstring w2047(2047, L'w');
    WCHAR wide[2048];
    EXPECT_EQ(platform::Format(wide, 2048, L"%s", w2047.c_str()), 2047);
    EXPECT_EQ(std::wstring(wide), w2047);
    EXPECT_EQ(platform::Format(wide, 2048, L"%s%S", w2047.c_str(), "x"), 2047);
    EXPECT_EQ(std::wstring(wide), w2047);
}

TEST(Win32Format, NullBufferOrCount) {
    char narrow[4] = {'x', 'x', 'x', 'x'};
    // A count of zero leaves no room even for a terminator, so the buffer must stay untouched.
    EXPECT_EQ(platform::Format(narrow, 0, "%s", "abc"), 0);
    EXPECT_EQ(narrow[0], 'x');
    EXPECT_EQ(platform::Format(static_cast<char*>(nullptr), 4, "%s", "abc"), 0);
}

}  // namespace
