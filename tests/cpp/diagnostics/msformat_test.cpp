// The Microsoft-convention formatter: every format the module uses, the
// string and character conversions between the widths, flags, widths and
// precisions, the bounds of the output, and the formats it refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/msformat.h"
#include "test_support.h"

using testsupport::Show;
using testsupport::ShowBytes;
using testsupport::Units;

namespace {

// Formats into a roomy buffer and checks that the result counts the units
// before the terminator.
template <typename... A>
std::string N(const char* format, A... args) {
    char buffer[512];
    // The fill is not zero, so the terminator check below can only pass if Format wrote the zero
    // itself. A buffer that happened to hold zeros would hide a missing one.
    std::memset(buffer, 0x7F, sizeof buffer);
    const int n = msformat::Format(buffer, sizeof buffer, format, args...);
    EXPECT_GE(n, 0);
    EXPECT_EQ(buffer[n], '\0') << "terminator after the reported length";
    // Built from the reported length and not from the first zero, so a wrong count changes the
    // text that the rows compare.
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The wide twin of N. The capacity is passed in units, 512, because sizeof alone would promise
// Format more room than the array has.
template <typename... A>
WString W(const WCHAR* format, A... args) {
    WCHAR buffer[512];
    for (WCHAR& c : buffer) c = 0x7F;
    const int n = msformat::Format(buffer, sizeof buffer / sizeof buffer[0], format, args...);
    EXPECT_GE(n, 0);
    EXPECT_EQ(buffer[n], 0) << "terminator after the reported length";
    return WString(buffer, static_cast<std::size_t>(n));
}

// The formatting happens while the table is being built, since `actual` is filled by a call to N
// in the row itself. The loop after the table only compares, so a failed check inside N is
// reported without the row's label.
struct NarrowRow {
    const char* label;
    std::string actual;
    std::string expected;
};

// Built like NarrowRow, with W making the result, so `actual` and `expected` hold UTF-16 units and
// can carry lone surrogates that have no valid UTF-8 form.
struct WideRow {
    const char* label;
    WString actual;
    WString expected;
};

// The null strings need a pointer type. A bare nullptr would be deduced as std::nullptr_t by the
// templates N and W, and would not reach Format as a string pointer.
const char* const kNullA = nullptr;
const WCHAR* const kNullW = nullptr;
// Both texts hold the same kind of characters: plain ASCII, one that takes two bytes or one unit,
// and one that takes four bytes or a surrogate pair. A conversion therefore has to handle each of
// these lengths.
const WCHAR kWideText[] = NIMBO_W("wide \u00E9 \U0001F600");
const char kNarrowText[] = "narrow \xC3\xA9 \xF0\x9F\x98\x80";

std::string Zeros(std::size_t n) { return std::string(n, '0'); }

}  // namespace

TEST(MsFormatNarrow, FormatsAsTheMicrosoftRuntime) {
    // Two hexadecimal digits for each byte of a pointer: 16 where pointers have 8 bytes. The row
    // for 0xBEEF12 then expects ten zeros before its six digits.
    const std::size_t pointerDigits = 2 * sizeof(void*);
    // In narrow output, width and precision count bytes, also for wide arguments. "%.3S" of "a"
    // and two two-byte characters keeps 1 + 2 = 3 bytes and drops the second one, while "%.1S" of
    // such a character writes nothing, since half of it would be invalid. "%6S" pads the two bytes
    // with four spaces. The replacement text for null obeys the precision as well, so "%.3s" gives
    // "(nu". For integers a precision switches the 0 flag off: "%08.5d" of 42 is three spaces and
    // "00042".
    const std::vector<NarrowRow> rows = {
        // strings
        {"%s", N("%s", "abc"), "abc"},
        {"%s null", N("[%s]", kNullA), "[(null)]"},
        {"%.3s null", N("%.3s", kNullA), "(nu"},
        {"%S wide", N("%S", kWideText), "wide \xC3\xA9 \xF0\x9F\x98\x80"},
        {"%S null", N("%S", kNullW), "(null)"},
        {"%ls wide", N("%ls", kWideText), "wide \xC3\xA9 \xF0\x9F\x98\x80"},
        {"%ws wide", N("%ws", kWideText), "wide \xC3\xA9 \xF0\x9F\x98\x80"},
        {"%hs narrow", N("%hs", "abc"), "abc"},
        {"%hS narrow", N("%hS", "abc"), "abc"},
        {"%S lone surrogates", N("%S", Units({'a', 0xD800, 'b', 0xDC00, 0}).c_str()), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"%.1S keeps whole characters", N("[%.1S]", NIMBO_W("\u00E9")), "[]"},
        {"%.3S", N("[%.3S]", NIMBO_W("a\u00E9\u00E9")), "[a\xC3\xA9]"},
        {"%.4S pair", N("[%.4S]", NIMBO_W("\U0001F600x")), "[\xF0\x9F\x98\x80]"},
        {"%.3S pair left out", N("[%.3S]", NIMBO_W("\U0001F600x")), "[]"},
        {"%5s", N("%5s", "ab"), "   ab"},
        {"%-5s", N("%-5s|", "ab"), "ab   |"},
        {"%05s pads zeros", N("%05s", "ab"), "000ab"},
        {"%.1s", N("%.1s", "ab"), "a"},
        {"%*s", N("%*s", 4, "ab"), "  ab"},
        {"%*s negative", N("%*s|", -4, "ab"), "ab  |"},
        {"%6S width in bytes", N("%6S|", NIMBO_W("\u00E9")), "    \xC3\xA9|"},
        // integers
        {"%d", N("%d", -42), "-42"},
        {"%d min", N("%d", INT_MIN), "-2147483648"},
        {"%i", N("%i", 7), "7"},
        {"%u", N("%u", 0xFFFFFFFFu), "4294967295"},
        {"%u of -1", N("%u", -1), "4294967295"},
        {"0x%x", N("0x%x", 0xbeefu), "0xbeef"},
        {"0x%08X", N("0x%08X", 0xBEEFu), "0x0000BEEF"},
        {"0x%08X top bit", N("0x%08X", 0x86210005u), "0x86210005"},
        {"0x%d", N("0x%d", static_cast<std::int32_t>(0x86210005u)), "0x-2044657659"},
        {"%#x", N("%#x", 255u), "0xff"},
        {"%#X", N("%#X", 255u), "0XFF"},
        {"%#x of 0", N("%#x", 0u), "0"},
        {"%o", N("%o", 8u), "10"},
        {"%#o", N("%#o", 8u), "010"},
        {"%+d", N("%+d", 5), "+5"},
        {"% d", N("% d", 5), " 5"},
        {"%+ d", N("%+ d", 5), "+5"},
        {"%+u ignores the sign", N("%+u", 5u), "5"},
        {"%05d", N("%05d", -42), "-0042"},
        {"%-05d", N("%-05d|", -42), "-42  |"},
        {"%.5d", N("%.5d", 42), "00042"},
        {"%8.5d", N("%8.5d", 42), "   00042"},
        {"%08.5d precision turns 0 off", N("%08.5d", 42), "   00042"},
        {"%.0d of 0", N("[%.0d]", 0), "[]"},
        {"%5.0d of 0", N("[%5.0d]", 0), "[     ]"},
        {"%*d", N("%*d", 5, 42), "   42"},
        {"%.*d", N("%.*d", 3, 7), "007"},
        {"%.*d negative", N("%.*d", -1, 7), "7"},
        {"%hd", N("%hd", 65535), "-1"},
        {"%hu", N("%hu", 65536 + 5), "5"},
        {"%hhd", N("%hhd", 255), "-1"},
        {"%ld is 32-bit", N("%ld", static_cast<LONG>(-5)), "-5"},
        {"%lu is 32-bit", N("%lu", static_cast<DWORD>(0xFFFFFFFFu)), "4294967295"},
        {"%lx", N("%lx", static_cast<DWORD>(0xABCDu)), "abcd"},
        {"%I32d", N("%I32d", -3), "-3"},
        {"%lld", N("%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {"%I64d", N("%I64d", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {"%I64u", N("%I64u", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
        {"%I64X", N("%I64X", 0x123456789ABCDEFull), "123456789ABCDEF"},
        {"%llx", N("%llx", 0xFFFFFFFFFull), "fffffffff"},
        {"%Iu", N("%Iu", SIZE_MAX), std::to_string(SIZE_MAX)},
        {"%zu", N("%zu", SIZE_MAX), std::to_string(SIZE_MAX)},
        {"%Id", N("%Id", static_cast<std::ptrdiff_t>(-1)), "-1"},
        // pointers
        {"%p", N("%p", reinterpret_cast<void*>(0xBEEF12u)), Zeros(pointerDigits - 6) + "BEEF12"},
        {"%p null", N("%p", static_cast<void*>(nullptr)), Zeros(pointerDigits)},
        // characters
        {"%c", N("%c", 'A'), "A"},
        {"%3c", N("%3c", 'A'), "  A"},
        {"%-3c", N("%-3c|", 'A'), "A  |"},
        {"%C wide", N("%C", static_cast<int>(0xE9)), "\xC3\xA9"},
        {"%lc wide", N("%lc", static_cast<int>(0x20AC)), "\xE2\x82\xAC"},
        {"%wc surrogate", N("%wc", static_cast<int>(0xD800)), "\xEF\xBF\xBD"},
        {"%hc", N("%hc", 'z'), "z"},
        // percent
        {"%%", N("100%%"), "100%"},
        {"several", N("%s=%d (0x%08X) [%S]", "code", -1, 0xFFFFFFFFu, NIMBO_W("x")), "code=-1 (0xFFFFFFFF) [x]"},
        // refused: the text before is kept, nothing after
        {"unknown conversion", N("a%yb%d", 5), "a"},
        {"floating point", N("x=%f!", 1.5), "x="},
        {"%n", N("ab%n", static_cast<int*>(nullptr)), "ab"},
        {"positional", N("a%1$d", 5), "a"},
        {"lone % at the end", N("abc%"), "abc"},
        {"%lls", N("a%llsb", "x"), "a"},
    };
    // ShowBytes is applied to both sides, so a mismatch in bytes beyond ASCII can be read in the
    // message. EXPECT lets the remaining rows run after a failure.
    for (const NarrowRow& row : rows) {
        EXPECT_EQ(ShowBytes(row.actual), ShowBytes(row.expected)) << "format " << row.label;
    }
}

TEST(MsFormatWide, FormatsAsTheMicrosoftRuntime) {
    // In wide output, width and precision count UTF-16 units. The four-byte character becomes a
    // pair, so "%4S" adds two spaces, "%.2S" keeps it and drops the "!", and "%.1S" writes
    // nothing. Invalid narrow input turns into U+FFFD: the byte FF gives one, and the unfinished
    // sequence E2 82 at the end gives one for both bytes. A lone surrogate in a wide argument is
    // copied as it is, since no conversion takes place.
    const std::vector<WideRow> rows = {
        {"%s wide", W(NIMBO_W("%s"), kWideText), kWideText},
        {"%S narrow", W(NIMBO_W("%S"), kNarrowText), NIMBO_W("narrow \u00E9 \U0001F600")},
        {"[%S]", W(NIMBO_W("[%S]"), "PyNimboWrapper"), NIMBO_W("[PyNimboWrapper]")},
        {"%ls", W(NIMBO_W("%ls"), kWideText), kWideText},
        {"%hs", W(NIMBO_W("%hs"), "abc"), NIMBO_W("abc")},
        {"%s null", W(NIMBO_W("[%s]"), kNullW), NIMBO_W("[(null)]")},
        {"%S null", W(NIMBO_W("[%S]"), kNullA), NIMBO_W("[(null)]")},
        {"%.2s null", W(NIMBO_W("%.2s"), kNullW), NIMBO_W("(n")},
        {"%s lone surrogate kept", W(NIMBO_W("%s"), Units({'a', 0xD800, 0}).c_str()), Units({'a', 0xD800})},
        {"%S invalid UTF-8", W(NIMBO_W("%S"), "a\xFF" "b\xE2\x82"), Units({'a', 0xFFFD, 'b', 0xFFFD})},
        {"%.1S pair left out", W(NIMBO_W("[%.1S]"), "\xF0\x9F\x98\x80"), NIMBO_W("[]")},
        {"%.2S pair", W(NIMBO_W("[%.2S]"), "\xF0\x9F\x98\x80!"), NIMBO_W("[\U0001F600]")},
        {"%4S width in units", W(NIMBO_W("%4S|"), "\xF0\x9F\x98\x80"), NIMBO_W("  \U0001F600|")},
        {"%-6s", W(NIMBO_W("%-6s|"), NIMBO_W("ab")), NIMBO_W("ab    |")},
        {"%d", W(NIMBO_W("%d"), -2044657659), NIMBO_W("-2044657659")},
        {"0x%x", W(NIMBO_W("0x%x"), 0x86210005u), NIMBO_W("0x86210005")},
        {"0x%08X", W(NIMBO_W("0x%08X"), 0x2Au), NIMBO_W("0x0000002A")},
        {"0x%d", W(NIMBO_W("0x%d"), 12), NIMBO_W("0x12")},
        {"%I64d", W(NIMBO_W("%I64d"), -1ll), NIMBO_W("-1")},
        {"%c wide", W(NIMBO_W("%c"), static_cast<int>(0x20AC)), NIMBO_W("\u20AC")},
        {"%C narrow", W(NIMBO_W("%C"), 'q'), NIMBO_W("q")},
        {"%hc non-ASCII", W(NIMBO_W("%hc"), static_cast<int>(0xE9)), Units({0xFFFD})},
        {"%03c", W(NIMBO_W("%03c"), static_cast<int>('x')), NIMBO_W("00x")},
        {"%%", W(NIMBO_W("%d%%"), 50), NIMBO_W("50%")},
        {"FUNCTION", W(NIMBO_W("FUNCTION : %S%S"), "A::B", "() entry"), NIMBO_W("FUNCTION : A::B() entry")},
        {"refused", W(NIMBO_W("ok %q %s"), kWideText), NIMBO_W("ok ")},
    };
    for (const WideRow& row : rows) {
        EXPECT_EQ(Show(row.actual), Show(row.expected)) << "format " << row.label;
    }
}

TEST(MsFormat, ACharacterZeroIsWrittenAndCounted) {
    char buffer[8];
    // The count is 3 because the zero from "%c" is text like any other unit. Callers must
    // therefore use the returned length, as strlen would report 1 for this buffer.
    EXPECT_EQ(msformat::Format(buffer, sizeof buffer, "a%cb", 0), 3);
    // The explicit length of 4 covers the embedded zero and the terminator; a comparison as C
    // strings would end after "a".
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
}

TEST(MsFormat, PrecisionNeverReadsPastIt) {
    // Arrays without terminators: a read past the precision is an overflow
    // (seen by the sanitizer builds) and shows as extra text here.
    struct Holder {
        char text[3] = {'x', 'y', 'z'};
        // Lies directly behind `text`, so reading too far would print exclamation marks, and the
        // zero at its end stops such a read inside the struct.
        char after[5] = {'!', '!', '!', '!', '\0'};
    } narrow;
    char out[16];
    EXPECT_EQ(msformat::Format(out, sizeof out, "%.3s", narrow.text), 3);
    EXPECT_STREQ(out, "xyz");
    WCHAR wout[16];
    // The precision of 2 is below the three characters available, so the 'z' must not appear
    // although no terminator precedes it.
    EXPECT_EQ(msformat::Format(wout, 16, NIMBO_W("%.2S"), narrow.text), 2);
    // Three units are shown, to include the terminator after the two characters.
    EXPECT_EQ(Show(wout, 3), Show(Units({'x', 'y', 0})));
    const WCHAR wide[2] = {'p', 'q'};
    // The precision counts output bytes, and each of these ASCII units makes one byte. The limit
    // is thus reached exactly at the end of the array, and looking for a terminator after it would
    // leave the array.
    EXPECT_EQ(msformat::Format(out, sizeof out, "%.2S", wide), 2);
    EXPECT_STREQ(out, "pq");
}

TEST(MsFormat, SmallAndMissingBuffers) {
    char one[1] = {'x'};
    // One unit has room for the terminator alone, so the text is dropped, the 'x' is overwritten
    // and the count is 0.
    EXPECT_EQ(msformat::Format(one, 1, "abc"), 0);
    EXPECT_EQ(one[0], '\0');
    char untouched[2] = {'x', 'y'};
    // With a capacity of 0 not even a terminator may be written, so the buffer keeps its 'x'.
    EXPECT_EQ(msformat::Format(untouched, 0, "abc"), 0);
    EXPECT_EQ(untouched[0], 'x');
    // A null buffer gives 0 even though the stated capacity is 10: the pointer is checked as well
    // as the size.
    EXPECT_EQ(msformat::Format(static_cast<char*>(nullptr), 10, "abc"), 0);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // A null format acts as an empty one: the buffer still gets its terminator, so a caller can
    // read it as a string.
    EXPECT_EQ(msformat::Format(buffer, sizeof buffer, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(buffer[0], '\0');
    // A width far past the buffer fills it and stops.
    char small[16];
    // The width is INT_MAX. Fifteen spaces use up the room before the terminator, so the digit to
    // their right is never reached, and the padding must end with the buffer and not count on to
    // the full width.
    EXPECT_EQ(msformat::Format(small, sizeof small, "%2147483647d", 1), 15);
    EXPECT_EQ(std::string(small), std::string(15, ' '));
    // A negative width argument means left alignment with its magnitude. The magnitude of INT_MIN,
    // 2147483648, does not fit an int, so it cannot be had by negating as int. The digit comes
    // first here, and 14 spaces fill the rest.
    EXPECT_EQ(msformat::Format(small, sizeof small, "%*d", INT_MIN, 1), 15);
    EXPECT_EQ(std::string(small), "1" + std::string(14, ' '));
}

// The log's bound: 2048 units, at most 2047 of text.
struct CutCase {
    const char* label;
    std::size_t leading;    // ASCII units before the tail
    std::string tailUtf8;   // the character at the boundary
    // Counts bytes of the narrow output. The wide count differs for tails beyond ASCII and is
    // worked out in the test.
    std::size_t expected;   // units kept
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CutCase. Failures then show the label in place of the raw bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.label; }

// Has no state of its own; it exists to hand the CutCase to the test body.
class MsFormatCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(MsFormatCut, NarrowAndWide) {
    const CutCase& c = GetParam();
    const std::string text = std::string(c.leading, 'a') + c.tailUtf8;
    {
        std::vector<char> buffer(2048, '\x7F');
        const int n = msformat::Format(buffer.data(), buffer.size(), "%s", text.c_str());
        // An ASSERT, because the lines after it use the expected length as an index and compare
        // that much of the buffer.
        ASSERT_EQ(static_cast<std::size_t>(n), c.expected);
        EXPECT_EQ(buffer[c.expected], '\0');
        // The kept text must be an exact prefix. With 2044 letters and a four-byte character the
        // total would be 2048, so the whole character goes and 2044 bytes remain.
        EXPECT_EQ(std::string(buffer.data(), c.expected), text.substr(0, c.expected));
    }
    {
        // The same text in wide output, through "%S": UTF-16 units count.
        std::vector<WCHAR> buffer(2048, 0x7F);
        const int n = msformat::Format(buffer.data(), buffer.size(), NIMBO_W("%S"), text.c_str());
        // A four-byte sequence becomes a surrogate pair, and the two-byte one in these cases
        // becomes a single unit.
        const std::size_t tailUnits = c.tailUtf8.size() == 4 ? 2 : c.tailUtf8.empty() ? 0 : 1;
        const std::size_t total = c.leading + tailUnits;
        // Text that fits is kept whole. Otherwise the cut falls at 2047 inside a long run of
        // letters, or before the tail if the tail is what does not fit. With 2046 letters and a
        // pair the total is 2048, so 2046 are kept. With 2044 letters the pair ends at 2046 and
        // stays, although the narrow output had to drop the same character.
        const std::size_t expected = total <= 2047 ? total : (c.leading >= 2047 ? 2047 : c.leading);
        ASSERT_EQ(static_cast<std::size_t>(n), expected);
        EXPECT_EQ(buffer[expected], 0);
    }
}

// The cases lie on both sides of the limit: 2043 + 4 = 2047 is the last position where the
// four-byte character fits, and 2044 + 4 is the first where it does not. The same holds for 2045 +
// 2 and 2046 + 2.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, MsFormatCut,
    ::testing::Values(CutCase{"exactly 2047", 2047, "", 2047}, CutCase{"2048 cut to 2047", 2048, "", 2047},
                      CutCase{"5000 cut to 2047", 5000, "", 2047},
                      CutCase{"two-byte character fits", 2045, "\xC3\xA9", 2047},
                      CutCase{"two-byte character left out", 2046, "\xC3\xA9", 2046},
                      CutCase{"four-byte character fits", 2043, "\xF0\x9F\x98\x80", 2047},
                      CutCase{"four-byte character left out", 2044, "\xF0\x9F\x98\x80", 2044},
                      CutCase{"four-byte character left out after three", 2046, "\xF0\x9F\x98\x80", 2046}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
        std::string name;
        // GoogleTest accepts only letters, digits and underscores in these names, so "two-byte
        // character fits" becomes two_byte_character_fits. Labels have to stay distinct after this
        // replacement, since duplicate names are rejected. The cast is needed because isalnum is
        // undefined for negative char values.
        for (const char* p = info.param.label; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(MsFormat, WideCutNeverSplitsAPair) {
    std::vector<WCHAR> buffer(2048);
    WString text(2046, 'a');
    text += NIMBO_W("\U0001F600");
    // The text is 2048 units long, one more than fits. The first half of the pair alone would have
    // room at index 2046, but that place must hold the terminator.
    EXPECT_EQ(msformat::Format(buffer.data(), buffer.size(), NIMBO_W("%s"), text.c_str()), 2046);
    EXPECT_EQ(buffer[2046], 0);
    // A pair that fits is kept.
    text.erase(0, 1);
    // With one letter fewer the pair takes indices 2045 and 2046, the last two before the
    // terminator.
    EXPECT_EQ(msformat::Format(buffer.data(), buffer.size(), NIMBO_W("%s"), text.c_str()), 2047);
    EXPECT_EQ(Show(buffer.data() + 2045, 2), Show(NIMBO_W("\U0001F600"), 2));
    // A lone high surrogate at the limit is not a pair: it stays.
    WString lone(2046, 'a');
    lone += Units({0xD800, 'b'});
    // The cut falls between 0xD800 and 'b'. Since 'b' is no low surrogate, nothing is split, and
    // the rule for pairs must look at the unit after the cut as well as the one before it.
    EXPECT_EQ(msformat::Format(buffer.data(), buffer.size(), NIMBO_W("%s"), lone.c_str()), 2047);
    EXPECT_EQ(static_cast<unsigned>(buffer[2046]), 0xD800u);
}

TEST(MsFormat, NarrowCutKeepsAWholeCharacterBeforeAStrayContinuationByte) {
    // Narrow text passes unchanged, invalid bytes included: the byte cut
    // off continues nothing that was kept, so the whole character stays.
    std::vector<char> buffer(2048);
    const std::string text = std::string(2045, 'a') + "\xC3\xA9\x80";
    // The text has 2045 + 2 + 1 = 2048 bytes, so only the last byte, 0x80, is cut. Judging by that
    // byte alone would suggest a split character and drop the two bytes before it, giving 2045.
    EXPECT_EQ(msformat::Format(buffer.data(), buffer.size(), "%s", text.c_str()), 2047);
    EXPECT_EQ(std::string(buffer.data(), 2047), text.substr(0, 2047));
}

TEST(MsFormat, LiteralFormatTextIsCutToo) {
    const std::string format(3000, 'f');
    std::vector<char> buffer(2048);
    // No directive is involved here, so the bound has to hold where format text is copied as well
    // as where arguments are written.
    EXPECT_EQ(msformat::Format(buffer.data(), buffer.size(), format.c_str()), 2047);
    EXPECT_EQ(std::string(buffer.data()), std::string(2047, 'f'));
}

namespace {

// Answers each request with a fixed value and records which type was asked.
class RecordingSource final : public msformat::ArgumentSource {
public:
    // The comma operator records the name first and then yields the value. The numbers differ from
    // one type to the next, so a request for the wrong type shows in the output as well as in
    // `calls`. The signed 64-bit and pointer-difference values are negative, which also reveals a
    // signed value printed as unsigned.
    int Int() override { return Note("Int"), 7; }
    unsigned Unsigned() override { return Note("Unsigned"), 8u; }
    long long LongLong() override { return Note("LongLong"), -9; }
    unsigned long long UnsignedLongLong() override { return Note("UnsignedLongLong"), 10; }
    std::ptrdiff_t PtrDiff() override { return Note("PtrDiff"), -11; }
    std::size_t Size() override { return Note("Size"), 12; }
    const void* Pointer() override { return Note("Pointer"), nullptr; }
    const char* NarrowString() override { return Note("NarrowString"), "n"; }
    const WCHAR* WideString() override { return Note("WideString"), NIMBO_W("w"); }

    // The names in the order of the requests, separated by spaces, so one string comparison checks
    // type, number and order.
    std::string calls;

private:
    // The space goes in front of every name but the first, so the list has none at its ends.
    void Note(const char* name) { calls += calls.empty() ? name : std::string(" ") + name; }
};

}  // namespace

TEST(MsFormat, EachConversionAsksForItsType) {
    struct Case {
        const char* format;
        const char* calls;
        const char* narrowText;
    };
    // In "%*.*d" the width, the precision and the value are requested in that order and each is 7,
    // which gives seven digits and no padding. The sizes h and hh still ask for an Int, because
    // variadic arguments shorter than int are promoted. The 8 prints as 10 in octal, and the 10 as
    // "a" in hexadecimal.
    const Case cases[] = {
        {"%d %i %c %ld %hd %hhd %I32d", "Int Int Int Int Int Int Int", "7 7 \x07 7 7 7 7"},
        {"%u %x %X %o %lu %hu %I32x", "Unsigned Unsigned Unsigned Unsigned Unsigned Unsigned Unsigned", "8 8 8 10 8 8 8"},
        {"%lld %I64d %jd", "LongLong LongLong LongLong", "-9 -9 -9"},
        {"%llu %I64x %ju", "UnsignedLongLong UnsignedLongLong UnsignedLongLong", "10 a 10"},
        {"%Id %zd %td %Iu %zu", "PtrDiff PtrDiff PtrDiff Size Size", "-11 -11 -11 12 12"},
        {"%*.*d", "Int Int Int", "0000007"},
        {"%s %hs %S %ls %ws", "NarrowString NarrowString WideString WideString WideString", "n n w w w"},
        {"%C %lc %hc", "Int Int Int", "\x07 \x07 \x07"},
    };
    for (const Case& c : cases) {
        // A new source for each case, since `calls` only grows.
        RecordingSource source;
        char out[128];
        msformat::FormatFrom(out, sizeof out, c.format, source);
        EXPECT_EQ(source.calls, c.calls) << c.format;
        EXPECT_EQ(ShowBytes(out), ShowBytes(c.narrowText)) << c.format;
    }
    // In a wide format the string widths swap.
    RecordingSource wide;
    WCHAR wout[32];
    msformat::FormatFrom(wout, 32, NIMBO_W("%s %S %hs %ls %p"), wide);
    EXPECT_EQ(wide.calls, "WideString NarrowString NarrowString WideString Pointer");
    // The length is the eight units of "w n n w ", two zeros for each byte of the null pointer,
    // and the terminator: 25 units with 8-byte pointers, which fits the 32 of `wout`.
    EXPECT_EQ(Show(wout, 8 + 2 * sizeof(void*) + 1), Show(WString(NIMBO_W("w n n w ")) + WString(2 * sizeof(void*), '0') + WString(1, 0)));
}
