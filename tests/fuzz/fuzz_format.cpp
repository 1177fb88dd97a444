// libFuzzer target: the Microsoft-convention bounded printf, narrow and wide.
//
// Input layout:
//   byte 0      options: bit 0 wide format; bits 1..7 make string arguments
//               null (the k-th string asked for is null when bit 1 + k % 7
//               is set)
//   bytes 1, 2  buffer size, little-endian: count = 1 + value % 700
//   then        the format, up to its terminator (narrow: a 0 byte; wide: a
//               0 unit of two little-endian bytes)
//   then        one byte L and L bytes: the string argument's content
//   then        argument values, 8 little-endian bytes each; when they run
//               out, a table of edge values takes over
//
// The values come from an argument source (msformat::FormatFrom) that
// hands out, whatever type a conversion asks for, the next integer of the
// input (or of a table of edge values once the input runs out), and for a
// string the one text buffer of the input, terminated both as narrow text
// (a 0 byte) and as wide text (a 0 unit), or null. The same source replays
// the same values for every call below.
//
// Checks, beside AddressSanitizer's on the exactly-sized output buffer:
//  - the result is the number of units written, below count, and the
//    terminator follows them;
//  - the same call again gives the same text and asks the source for the
//    same values in the same order (no hidden state);
//  - a cut call asks for no value that the whole call does not ask for,
//    in the same order (nothing more is read once the output is full);
//  - the text is the start of what a 8192-unit buffer receives, and is cut
//    at most one character short of the limit (up to 3 bytes narrow, 1 unit
//    wide) when the large text is longer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/msformat.h"

namespace {

constexpr std::size_t kLargeCount = 8192;

const std::uint64_t kEdgeValues[] = {
    0, 1, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x8000000000000000ull,
    0x7FFFFFFFFFFFFFFFull, 0x80000001, 0xFFFF, 0xD800, 0xDC00, 0xFFFFFF80, 2047, 2048, 0x100,
};

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool More() const { return at < size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
};

template <typename Ch>
std::vector<Ch> ReadFormat(Reader& in) {
    std::vector<Ch> format;
    while (in.More()) {
        Ch unit = static_cast<Ch>(in.Byte());
        if constexpr (sizeof(Ch) == 2) unit = static_cast<Ch>(unit | static_cast<Ch>(in.Byte() << 8));
        if (unit == 0) break;
        format.push_back(unit);
    }
    format.push_back(0);
    return format;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_format: %s\n", what);
    std::abort();
}

template <typename Ch>
std::size_t Length(const Ch* text, std::size_t limit) {
    std::size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

// Replays the input's values: the i-th request of any kind gets the i-th
// value; the k-th string request gets the text or null.
class Source final : public msformat::ArgumentSource {
public:
    Source(const std::vector<std::uint64_t>& values, const std::uint16_t* text, std::uint8_t nulls)
        : m_values(values), m_text(text), m_nulls(nulls) {}

    int Int() override { return static_cast<int>(Next('i')); }
    unsigned Unsigned() override { return static_cast<unsigned>(Next('u')); }
    long long LongLong() override { return static_cast<long long>(Next('L')); }
    unsigned long long UnsignedLongLong() override { return Next('U'); }
    std::ptrdiff_t PtrDiff() override { return static_cast<std::ptrdiff_t>(Next('t')); }
    std::size_t Size() override { return static_cast<std::size_t>(Next('z')); }
    const void* Pointer() override { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(Next('p'))); }
    const char* NarrowString() override { return String('s') ? reinterpret_cast<const char*>(m_text) : nullptr; }
    const WCHAR* WideString() override { return String('S') ? reinterpret_cast<const WCHAR*>(m_text) : nullptr; }

    const std::string& Asked() const { return m_asked; }

private:
    std::uint64_t Next(char kind) {
        m_asked.push_back(kind);
        const std::size_t i = m_position++;
        if (i < m_values.size()) return m_values[i];
        return kEdgeValues[i % (sizeof(kEdgeValues) / sizeof(kEdgeValues[0]))];
    }
    bool String(char kind) {
        m_asked.push_back(kind);
        ++m_position;
        const bool null = (m_nulls >> (m_strings++ % 7)) & 1;
        return !null;
    }

    const std::vector<std::uint64_t>& m_values;
    const std::uint16_t* m_text;
    std::uint8_t m_nulls;
    std::size_t m_position = 0;
    std::size_t m_strings = 0;
    std::string m_asked;
};

template <typename Ch>
void Check(Reader& in, std::uint8_t options, std::size_t count) {
    const std::vector<Ch> format = ReadFormat<Ch>(in);

    // The string argument, terminated as narrow and as wide text.
    std::vector<std::uint16_t> text;
    std::vector<std::uint8_t> bytes;
    for (std::size_t length = in.Byte(); length > 0 && in.More(); --length) bytes.push_back(in.Byte());
    text.resize(bytes.size() / 2 + 2, 0);
    if (!bytes.empty()) std::memcpy(text.data(), bytes.data(), bytes.size());

    std::vector<std::uint64_t> values;
    while (in.size - in.at >= 8) {
        std::uint64_t v = 0;
        for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(in.Byte()) << (8 * b);
        values.push_back(v);
    }
    const std::uint8_t nulls = static_cast<std::uint8_t>(options >> 1);

    // Exactly `count` units, so that any write past the end is caught.
    std::vector<Ch> small(count);
    Source first(values, text.data(), nulls);
    const int written = msformat::FormatFrom(small.data(), count, format.data(), first);
    if (written < 0 || static_cast<std::size_t>(written) >= count) Fail("result out of range");
    // "%c" of 0 puts a NUL inside the text; the terminator is after it.
    if (small[static_cast<std::size_t>(written)] != 0 || Length(small.data(), count) > static_cast<std::size_t>(written))
        Fail("result is not the text's length");

    std::vector<Ch> again(count);
    Source second(values, text.data(), nulls);
    msformat::FormatFrom(again.data(), count, format.data(), second);
    if (std::memcmp(small.data(), again.data(), (static_cast<std::size_t>(written) + 1) * sizeof(Ch)) != 0)
        Fail("same call, different text");
    if (first.Asked() != second.Asked()) Fail("same call, different values asked for");

    std::vector<Ch> large(kLargeCount);
    Source whole(values, text.data(), nulls);
    const int full = msformat::FormatFrom(large.data(), kLargeCount, format.data(), whole);
    if (whole.Asked().compare(0, first.Asked().size(), first.Asked()) != 0)
        Fail("a cut call asked for values that the whole call did not");
    if (static_cast<std::size_t>(full) < kLargeCount - 1) {
        if (full < written) Fail("a smaller buffer received more text");
        if (std::memcmp(small.data(), large.data(), static_cast<std::size_t>(written) * sizeof(Ch)) != 0)
            Fail("a cut text is not the start of the whole text");
        const std::size_t slack = sizeof(Ch) == 1 ? 3 : 1;
        if (static_cast<std::size_t>(full) > count - 1 && static_cast<std::size_t>(written) + slack < count - 1)
            Fail("a cut text stops more than one character short of the limit");
        if (static_cast<std::size_t>(full) <= count - 1 && full != written) Fail("a text that fits was cut");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t options = in.Byte();
    const std::size_t count = 1 + (static_cast<std::size_t>(in.Byte()) | static_cast<std::size_t>(in.Byte()) << 8) % 700;
    if (options & 1) Check<WCHAR>(in, options, count);
    else Check<char>(in, options, count);

    // A null or empty buffer is left alone.
    char untouched = 'x';
    if (msformat::Format(&untouched, 0, "abc") != 0 || untouched != 'x') Fail("a zero-sized buffer was written");
    return 0;
}
