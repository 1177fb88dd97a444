// The portable Microsoft-convention formatter (platform/msformat.h), which
// the Linux build formats with, against the real C runtime of Windows
// (platform::Format of the Win32 backend): for every format the module
// uses, both must give the same text and the same count.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "platform/msformat.h"
#include "platform/platform.h"
#include "support/WinText.h"

namespace {

// Sends each format through the runtime's formatter and the portable one, and compares count, text
// and the memory behind the buffer. Variable arguments cannot be kept in a table, so each case
// holds a small function that makes the whole call and takes the formatter as a pointer. The test
// bodies run that function once for each formatter, on separate buffers prepared alike. Narrow and
// wide cases go through parallel tables and tests.
typedef int (*NarrowFn)(char*, std::size_t, const char*, ...);
// The size counts WCHAR units, not bytes.
typedef int (*WideFn)(WCHAR*, std::size_t, const WCHAR*, ...);

// Format is overloaded for narrow and wide text, and the cast's target type picks the overload.
// Both formatters must have exactly this signature for one case function to call either.
const NarrowFn kRuntimeNarrow = static_cast<NarrowFn>(&platform::Format);
const NarrowFn kPortableNarrow = static_cast<NarrowFn>(&msformat::Format);
const WideFn kRuntimeWide = static_cast<WideFn>(&platform::Format);
const WideFn kPortableWide = static_cast<WideFn>(&msformat::Format);

// Lengths around the 2048-unit buffer that the log cases use: 2046 leaves one unit free beside the
// terminator, 2047 fills it, 2048 is one too long and 4000 far too long. They are at namespace
// scope because the case functions are lambdas without captures and can use nothing local.
const std::string k2046(2046, 'n');
const std::string k2047(2047, 'n');
const std::string k2048(2048, 'n');
const std::string k4000(4000, 'n');
// The same edges in wide units.
const std::wstring kW2046(2046, L'w');
const std::wstring kW2047(2047, L'w');
const std::wstring kW2048(2048, L'w');

// The name becomes part of the test's name, so it must be unique in its table and made of letters,
// digits and underscores. The count is the size given to the formatter, terminator included: a
// count of 8 has room for 7 characters, and a count of 1 for the terminator alone.
struct NarrowCase {
    const char* name;
    std::size_t count;
    int (*run)(NarrowFn format, char* buffer, std::size_t count);
};

// As NarrowCase, with the count in WCHAR units.
struct WideCase {
    const char* name;
    std::size_t count;
    int (*run)(WideFn format, WCHAR* buffer, std::size_t count);
};

// clang-format off
const NarrowCase kNarrowCases[] = {
    {"s", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", "PyNimboWrapper::Init start."); }},
    {"s_utf8", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", "caf\xC3\xA9 \xF0\x9F\x98\x80"); }},
    {"s_null", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", static_cast<const char*>(nullptr)); }},
    {"S_wide", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%S", L"wide text"); }},
    {"ls_wide", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%ls", L"wide text"); }},
    {"hs", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%hs", "narrow"); }},
    {"bracket_s", 32, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "[%s]", "PyNimboWrapper"); }},
    {"entry_trace", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "FUNCTION : %s%s", "PyNimboWrapper::SetRefreshToken", "() entry"); }},
    {"d_reason", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "NimboListener::NimboCallback SignIn Callback, reason = %d", -5); }},
    {"d_min", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%d", INT_MIN); }},
    {"d_max", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%d", INT_MAX); }},
    {"d_unknown", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%d", static_cast<int>(0x80000001u)); }},
    {"hex_x", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "0x%x", 0xDEADBEEFu); }},
    {"hex_08X", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "m_resSignIn = 0x%08X", 0x81000001u); }},
    {"hex_08X_small", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "0x%08X", 5u); }},
    {"hex_0x_d", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "reason = 0x%d", 2); }},
    {"hex_0x_d_negative", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "reason = 0x%d", -2); }},
    {"width_d", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 7, 7); }},
    {"width_s", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "[%10s|%-10s|%.3s|%*s]", "abc", "abc", "abcdef", 6, "ab"); }},
    {"width_x", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "[%#x|%#X|%8.4x|%-8X]", 255u, 255u, 255u, 255u); }},
    {"u_and_l", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%u %lu %ld %hd", 0xFFFFFFFFu, 0xFFFFFFFFUL, -1L, static_cast<short>(-3)); }},
    {"I64", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%I64d %lld %I64X", -(1LL << 40), 1LL << 40, 0xFFFFFFFFFFULL); }},
    {"c_percent", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%c%c 100%%", 'o', 'k'); }},
    {"cut_small", 8, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "0x%08X", 0x81000001u); }},
    {"cut_one", 1, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", "abc"); }},
    {"fits_exactly", 8, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", "1234567"); }},
    {"log_2046", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", k2046.c_str()); }},
    {"log_2047", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", k2047.c_str()); }},
    {"log_2048", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", k2048.c_str()); }},
    {"log_4000", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s", k4000.c_str()); }},
    {"log_cut_in_literal", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s tail %d", k2046.c_str(), 12345); }},
    {"log_cut_in_number", 2048, [](NarrowFn f, char* b, std::size_t n) { return f(b, n, "%s%d", k2046.c_str(), 12345); }},
};

// In a wide format %s takes wide text and %S narrow text, the reverse of the narrow table, while
// %ls and %hs mean the same in both. An argument of the wrong width would be misread, as the
// compiler cannot check it through these pointers. The cut cases end inside different pieces:
// "[%S]" in 8 units leaves "[PyNimb", and 2046 units followed by 12345 leave room for the digit 1
// only. The emoji in s_wide_nonascii takes two units, a surrogate pair.
const WideCase kWideCases[] = {
    {"s_wide", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"PyNimboWrapper::Init Failed to load dll - %s", L"C:\\lib\\NimboLib.dll"); }},
    {"s_wide_nonascii", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s", L"caf\u00E9 \u20AC \U0001F600"); }},
    {"s_null", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s", static_cast<const WCHAR*>(nullptr)); }},
    {"S_narrow", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%S", "narrow text"); }},
    {"S_null", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%S", static_cast<const char*>(nullptr)); }},
    {"bracket_S", 32, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"[%S]", "PyNimboWrapper"); }},
    {"ls", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"NIMBOCFG_SET_EXTEND_DATA: %ls, hr = %d", L"channel=desktop", -2147467259); }},
    {"hs", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%hs", "narrow"); }},
    {"hub_message", 32767, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"/P %s %s", L"sid-1", L"My Product"); }},
    {"hub_parameters", 32767, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L" /P %s %s", L"sid-1", L"My Product"); }},
    {"quay", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"PyNimboWrapper::Init Set Quay folder to %s ret = 0x%08X", L"C:\\app\\Common\\Quay", 0x80004005u); }},
    {"send_result", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"_SendProductInfoToHub SendMessage to Hub result: %d", 1); }},
    {"d_and_hex", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%d 0x%x 0x%08X 0x%d", INT_MIN, 0xABCu, 0x81000001u, 11); }},
    {"widths", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"[%5d|%-5d|%05d|%10s|%-10S|%.2s]", 42, 42, -42, L"abc", "abc", L"abc"); }},
    {"newline_texts", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"CheckIsNetworkAliveNo connection!\n"); }},
    {"cut_small", 8, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"[%S]", "PyNimboWrapper"); }},
    {"fits_exactly", 8, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s", L"1234567"); }},
    {"log_2046", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s", kW2046.c_str()); }},
    {"log_2047", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s", kW2047.c_str()); }},
    {"log_2048", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s", kW2048.c_str()); }},
    {"log_cut_in_narrow_arg", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s%S", kW2046.c_str(), "xyz"); }},
    {"log_cut_in_number", 2048, [](WideFn f, WCHAR* b, std::size_t n) { return f(b, n, L"%s%d", kW2046.c_str(), 12345); }},
};
// clang-format on

class NarrowCrossCheck : public testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowCrossCheck, PortableMatchesTheRuntime) {
    const NarrowCase& c = GetParam();
    // Eight guard units follow the count, and everything is prefilled with a non-zero value. A
    // write past the count changes the guard, and a missing terminator makes the text run on into
    // the filler, up to the string's own terminator.
    std::string runtime(c.count + 8, '\x7F');
    std::string portable(c.count + 8, '\x7F');
    // The formatter is told the count, not the string's real size, so the guard is outside what it
    // may use.
    const int r = c.run(kRuntimeNarrow, &runtime[0], c.count);
    const int p = c.run(kPortableNarrow, &portable[0], c.count);
    EXPECT_EQ(p, r);
    // Going through c_str() ends each text at its first 0, which leaves the unused filler out of
    // the comparison.
    EXPECT_EQ(std::string(portable.c_str()), std::string(runtime.c_str()));
    // Neither writes past the count.
    EXPECT_EQ(runtime.substr(c.count), std::string(8, '\x7F'));
    EXPECT_EQ(portable.substr(c.count), std::string(8, '\x7F'));
    // Ties the count to the text, which the comparisons above do not: two formatters could agree
    // on a wrong count. A negative result becomes a huge size here and fails as well. For
    // cut_small this expects 7, the length of "0x81000".
    EXPECT_EQ(static_cast<std::size_t>(r), std::string(runtime.c_str()).size());
}

// Both suites use the prefix Formats; the fixture's name keeps their tests apart, so a case name
// such as s_null may occur in both tables.
INSTANTIATE_TEST_SUITE_P(Formats, NarrowCrossCheck, testing::ValuesIn(kNarrowCases),
                         [](const testing::TestParamInfo<NarrowCase>& info) { return info.param.name; });

class WideCrossCheck : public testing::TestWithParam<WideCase> {};

// The same steps as the narrow test. On Windows WCHAR is wchar_t, so a std::wstring can serve as
// the output buffer.
TEST_P(WideCrossCheck, PortableMatchesTheRuntime) {
    const WideCase& c = GetParam();
    std::wstring runtime(c.count + 8, L'\x7F');
    std::wstring portable(c.count + 8, L'\x7F');
    const int r = c.run(kRuntimeWide, &runtime[0], c.count);
    const int p = c.run(kPortableWide, &portable[0], c.count);
    EXPECT_EQ(p, r);
    // The UTF-8 form gives readable text when a case fails. The comparison after it looks at the
    // units themselves, so it does not depend on the conversion.
    EXPECT_EQ(wintest::WideToUtf8(portable.c_str()), wintest::WideToUtf8(runtime.c_str()));
    EXPECT_EQ(std::wstring(portable.c_str()), std::wstring(runtime.c_str()));
    EXPECT_EQ(runtime.substr(c.count), std::wstring(8, L'\x7F'));
    EXPECT_EQ(portable.substr(c.count), std::wstring(8, L'\x7F'));
    // The count is in units, so a character outside the basic plane adds two: the text of
    // s_wide_nonascii has 9 units for its 8 characters.
    EXPECT_EQ(static_cast<std::size_t>(r), std::wstring(runtime.c_str()).size());
}

INSTANTIATE_TEST_SUITE_P(Formats, WideCrossCheck, testing::ValuesIn(kWideCases),
                         [](const testing::TestParamInfo<WideCase>& info) { return info.param.name; });

}  // namespace
