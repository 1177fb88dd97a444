// libFuzzer target: the Microsoft-convention bounded printf, narrow and wide.
//
// Input layout:
//   byte 0      options: bit 0 wide format; bits 1..7 make string arguments
//               null (the k-th string argument is null when bit 1 + k % 7 is
//               set)
//   bytes 1, 2  buffer size, little-endian: count = 1 + value % 700
//   then        the format, up to its terminator (narrow: a 0 byte; wide: a
//               0 unit of two little-endian bytes)
//   then        one byte L and L bytes: the string argument's content
//   then        integer argument values, 8 little-endian bytes each; when
//               they run out, a table of edge values takes over
//
// The arguments: the format is scanned the way the formatter reads it, and
// every conversion gets an argument of the class it consumes: a string for
// "s"/"S", an integer for everything else, an int for each "*". On x86-64
// every one of them travels in a 64-bit integer slot, so they are all passed
// as 64-bit values; a string argument is the address of one buffer that is
// terminated both as narrow text (a 0 byte) and as wide text (a 0 unit), so
// either reading of it ends inside the buffer.
//
// Checks, beside AddressSanitizer's on the exactly-sized output buffer:
//  - the result is the number of units written, below count, and the
//    terminator follows them;
//  - the same call again gives the same text (no hidden state);
//  - the text is the start of what a 8192-unit buffer receives, and is cut
//    at most one character short of the limit (up to 3 bytes narrow, 1 unit
//    wide) when the large text is longer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/msformat.h"

namespace {

constexpr std::size_t kMaxArgs = 24;
constexpr std::size_t kLargeCount = 8192;

enum class Arg { Int, String };

// Mirrors the formatter's reading of one specification and reports the
// classes of the arguments it consumes. Returns false where the formatter
// stops (end of format).
template <typename Ch>
bool ScanSpec(const Ch*& p, std::vector<Arg>& args) {
    const auto is = [&p](std::size_t i, char c) { return p[i] == static_cast<Ch>(c); };
    while (is(0, '-') || is(0, '+') || is(0, ' ') || is(0, '#') || is(0, '0')) ++p;
    if (is(0, '*')) {
        ++p;
        args.push_back(Arg::Int);
    } else {
        while (*p >= static_cast<Ch>('0') && *p <= static_cast<Ch>('9')) ++p;
    }
    if (is(0, '.')) {
        ++p;
        if (is(0, '*')) {
            ++p;
            args.push_back(Arg::Int);
        } else {
            while (*p >= static_cast<Ch>('0') && *p <= static_cast<Ch>('9')) ++p;
        }
    }
    if (is(0, 'h')) p += is(1, 'h') ? 2 : 1;
    else if (is(0, 'l')) p += is(1, 'l') ? 2 : 1;
    else if (is(0, 'w') || is(0, 'j') || is(0, 'z') || is(0, 't')) p += 1;
    else if (is(0, 'I')) p += ((is(1, '6') && is(2, '4')) || (is(1, '3') && is(2, '2'))) ? 3 : 1;
    if (*p == 0) return false;
    const bool string = is(0, 's') || is(0, 'S');
    const bool percent = is(0, '%');
    ++p;
    if (!percent) args.push_back(string ? Arg::String : Arg::Int);
    return true;
}

// The argument classes of a format; the format is cut (terminated early)
// before a specification that would need more than kMaxArgs arguments.
template <typename Ch>
std::vector<Arg> ScanFormat(std::vector<Ch>& format) {
    std::vector<Arg> args;
    const Ch* p = format.data();
    while (*p != 0) {
        if (*p != static_cast<Ch>('%')) {
            ++p;
            continue;
        }
        const Ch* start = p;
        ++p;
        if (*p == static_cast<Ch>('%')) {
            ++p;
            continue;
        }
        std::vector<Arg> spec;
        const bool more = ScanSpec(p, spec);
        if (args.size() + spec.size() > kMaxArgs) {
            format[static_cast<std::size_t>(start - format.data())] = 0;
            break;
        }
        args.insert(args.end(), spec.begin(), spec.end());
        if (!more) break;
    }
    return args;
}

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

template <typename Ch>
int Call(Ch* buffer, std::size_t count, const Ch* format, const std::uint64_t (&v)[kMaxArgs]) {
    return msformat::Format(buffer, count, format, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                            v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23]);
}

template <typename Ch>
void Check(Reader& in, std::uint8_t options, std::size_t count) {
    std::vector<Ch> format = ReadFormat<Ch>(in);
    const std::vector<Arg> classes = ScanFormat(format);

    // The string argument, terminated as narrow and as wide text.
    std::vector<std::uint16_t> text;
    std::vector<std::uint8_t> bytes;
    for (std::size_t length = in.Byte(); length > 0 && in.More(); --length) bytes.push_back(in.Byte());
    text.resize(bytes.size() / 2 + 2, 0);
    if (!bytes.empty()) std::memcpy(text.data(), bytes.data(), bytes.size());

    std::uint64_t values[kMaxArgs] = {};
    std::size_t strings = 0, edge = 0;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (classes[i] == Arg::String) {
            const bool null = (options >> (1 + strings % 7)) & 1;
            ++strings;
            values[i] = null ? 0 : static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text.data()));
        } else if (in.size - in.at >= 8) {
            std::uint64_t v = 0;
            for (int b = 0; b < 8; ++b) v |= static_cast<std::uint64_t>(in.Byte()) << (8 * b);
            values[i] = v;
        } else {
            values[i] = kEdgeValues[edge++ % (sizeof(kEdgeValues) / sizeof(kEdgeValues[0]))];
        }
    }

    // Exactly `count` units, so that any write past the end is caught.
    std::vector<Ch> small(count);
    const int written = Call(small.data(), count, format.data(), values);
    if (written < 0 || static_cast<std::size_t>(written) >= count) Fail("result out of range");
    // "%c" of 0 puts a NUL inside the text; the terminator is after it.
    if (small[static_cast<std::size_t>(written)] != 0 || Length(small.data(), count) > static_cast<std::size_t>(written))
        Fail("result is not the text's length");

    std::vector<Ch> again(count);
    Call(again.data(), count, format.data(), values);
    if (std::memcmp(small.data(), again.data(), (static_cast<std::size_t>(written) + 1) * sizeof(Ch)) != 0)
        Fail("same call, different text");

    std::vector<Ch> large(kLargeCount);
    const int full = Call(large.data(), kLargeCount, format.data(), values);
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
