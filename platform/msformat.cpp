// The Microsoft-convention bounded printf; see msformat.h for the rules.
#include "platform/msformat.h"

#include <climits>
#include <cstdint>
#include <type_traits>

namespace msformat {

// ------------------------------------------------------------ code points

std::size_t DecodeUtf8(const char* text, std::size_t available, char32_t* codePoint) {
    // The lead byte fixes the sequence length, the payload bits it contributes and the allowed
    // range of the second byte. The loop then takes continuation bytes until the sequence is
    // complete or one does not fit.
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // The bytes are read as unsigned because plain char may be signed, and then every range test
    // from 0x80 up would fail.
    const unsigned lead = s[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    // Range of the second byte; the later ones are always 80..BF.
    unsigned low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters, so
    // they fall to the final branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        *codePoint = kReplacementCharacter;  // 80..C1, F5..FF
        return 1;
    }
    // Counts the bytes accepted so far, the lead included. On a mismatch it excludes the offending
    // byte, which the caller then decodes afresh: E2 82 41 returns 2 with U+FFFD, and the next
    // call yields "A".
    std::size_t used = 1;
    for (; used < length; ++used) {
        // This test must come before s[used] is read. Callers that pass SIZE_MAX rely on the
        // terminator instead: 0 lies outside every continuation range and ends the loop below.
        if (used >= available) break;
        const unsigned next = s[used];
        const unsigned lo = used == 1 ? low : 0x80;
        const unsigned hi = used == 1 ? high : 0xBF;
        if (next < lo || next > hi) break;
        // Each continuation byte adds six bits. E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    if (used < length) {
        *codePoint = kReplacementCharacter;
        return used;
    }
    *codePoint = value;
    return length;
}

std::size_t DecodeUtf16(const WCHAR* text, std::size_t available, char32_t* codePoint) {
    const char32_t first = static_cast<std::uint16_t>(text[0]);
    if (first < 0xD800 || first > 0xDFFF) {
        *codePoint = first;
        return 1;
    }
    // With a terminated string text[1] is at worst the terminator, which is no low surrogate. D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (first <= 0xDBFF && available >= 2) {
        const char32_t second = static_cast<std::uint16_t>(text[1]);
        if (second >= 0xDC00 && second <= 0xDFFF) {
            *codePoint = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
            return 2;
        }
    }
    *codePoint = kReplacementCharacter;
    // Only the unpaired unit is consumed, so whatever follows a lone high surrogate is still
    // decoded on its own.
    return 1;
}

// The inverse of DecodeUtf8 for valid code points: the lead byte carries the length mark and the
// top bits, each later byte six more bits. 0x20AC becomes E2 82 AC.
std::size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

std::size_t EncodeUtf16(char32_t cp, WCHAR* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<WCHAR>(cp);
        return 1;
    }
    // The 20 bits left after the subtraction are split ten and ten. 0x1F600 leaves 0xF600, which
    // gives D83D and DE00.
    cp -= 0x10000;
    out[0] = static_cast<WCHAR>(0xD800 + (cp >> 10));
    out[1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
    return 2;
}

namespace {

// ------------------------------------------------------------ output

template <typename Ch>
constexpr bool kWide = !std::is_same<Ch, char>::value;

// The bounded output: `capacity` units before the terminator.
template <typename Ch>
class Output {
public:
    // The buffer needs room for capacity + 1 units, since Terminate may write at index capacity.
    // Run therefore passes count - 1.
    Output(Ch* buffer, std::size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

    // Becomes true at the first unit that is refused, not when the last free place is taken. A
    // text that fits exactly is therefore not treated as cut, and a conversion that follows it
    // still takes its argument.
    bool Full() const { return m_full; }
    std::size_t Written() const { return m_written; }
    void Terminate() { m_buffer[m_written] = 0; }

    // After the first refusal everything later is dropped too, even if taking back a partial
    // character freed some places. Otherwise later text would be joined on behind the cut.
    void Put(Ch unit) {
        if (m_full) return;
        if (m_written < m_capacity) {
            m_buffer[m_written++] = unit;
            return;
        }
        m_full = true;
        DropPartialCharacter(unit);
    }

    // Stopping at a full output bounds the work by the buffer size, however large a width the
    // format asks for.
    void Fill(Ch unit, std::size_t count) {
        for (; count > 0 && !m_full; --count) Put(unit);
    }

    // The units go through Put one by one, so a character may be cut in its middle;
    // DropPartialCharacter then removes the units already stored.
    void PutCodePoint(char32_t cp) {
        if constexpr (kWide<Ch>) {
            WCHAR units[2];
            const std::size_t n = EncodeUtf16(cp, units);
            for (std::size_t i = 0; i < n; ++i) Put(static_cast<Ch>(units[i]));
        } else {
            char bytes[4];
            const std::size_t n = EncodeUtf8(cp, bytes);
            for (std::size_t i = 0; i < n; ++i) Put(bytes[i]);
        }
    }

private:
    // `rejected` is the first unit that did not fit. When it continues a
    // character whose first units were kept, those are taken back.
    void DropPartialCharacter(Ch rejected) {
        if (m_written == 0) return;
        if constexpr (kWide<Ch>) {
            const auto next = static_cast<std::uint16_t>(rejected);
            const auto last = static_cast<std::uint16_t>(m_buffer[m_written - 1]);
            // A refused low surrogate right behind a kept high one means that the pair was split,
            // so the high half goes as well.
            if (next >= 0xDC00 && next <= 0xDFFF && last >= 0xD800 && last <= 0xDBFF) --m_written;
        } else {
            if ((static_cast<unsigned char>(rejected) & 0xC0) != 0x80) return;
            // Find the lead byte among the last three bytes kept.
            std::size_t start = m_written;
            // Three steps back are enough: a sequence has at most four bytes, and at least one of
            // them was refused.
            for (int back = 0; back < 3 && start > 0; ++back) {
                --start;
                const auto b = static_cast<unsigned char>(m_buffer[start]);
                if ((b & 0xC0) != 0x80) {
                    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                    // The sequence is removed only if it is incomplete. With capacity 4 and "ab"
                    // followed by E2 82 AC, the AC is refused, the lead is found at index 2, two
                    // of three bytes are present, and the text shrinks to "ab". A complete
                    // character followed by a stray continuation byte stays.
                    if (b >= 0xC2 && b <= 0xF4 && m_written - start < need) m_written = start;
                    return;
                }
            }
        }
    }

    // Borrowed from the caller, never freed here. m_written stays at or below m_capacity, which
    // keeps Terminate inside the buffer.
    Ch* m_buffer;
    std::size_t m_capacity;
    std::size_t m_written = 0;
    bool m_full = false;
};

// ------------------------------------------------------------ specifications

enum class Size { Default, Char, Short, Long, LongLong, PointerSized, Wide };

// Built anew for each directive, so no flag, width or precision carries over to the next one.
struct Conversion {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    std::size_t width = 0;
    int precision = -1;  // -1: none
    Size size = Size::Default;
};

template <typename Ch>
bool IsDigit(Ch c) {
    return c >= static_cast<Ch>('0') && c <= static_cast<Ch>('9');
}

// Reads digits, saturating well below the limits of int.
template <typename Ch>
int ReadNumber(const Ch*& p) {
    // Without any digit the result is 0 and p does not move. That makes an absent width 0, and a
    // "." with nothing behind it precision 0.
    int value = 0;
    while (IsDigit(*p)) {
        const int digit = static_cast<int>(*p - static_cast<Ch>('0'));
        // The limit is 214748363, and 214748363 * 10 + 9 still fits an int. Any larger value
        // becomes INT_MAX and stays there, while the remaining digits are still skipped.
        value = value > (INT_MAX - 9) / 10 ? INT_MAX : value * 10 + digit;
        ++p;
    }
    return value;
}

// ------------------------------------------------------------ pieces

template <typename Ch>
void Pad(Output<Ch>& out, const Conversion& conv, std::size_t length, bool before) {
    // Callers call this both before and after the text with the same length; the left flag decides
    // which of the two calls writes. Padding behind the text is blanks even with the "0" flag, as
    // zeros there would change a number.
    if (conv.width <= length) return;
    const std::size_t padding = conv.width - length;
    if (before && !conv.left) out.Fill(static_cast<Ch>(conv.zero ? '0' : ' '), padding);
    if (!before && conv.left) out.Fill(static_cast<Ch>(' '), padding);
}

// Length in output units of a string argument, bounded by the precision.
template <typename Ch, typename Src>
std::size_t MeasureString(const Src* s, int precision) {
    // Measuring comes before any output because right-aligned text needs its padding first.
    // EmitString must step through the string in the same way to end on exactly this length.
    std::size_t total = 0;
    const std::size_t limit = precision < 0 ? SIZE_MAX : static_cast<std::size_t>(precision);
    if constexpr (std::is_same<Ch, Src>::value) {
        while (total < limit && s[total] != 0) ++total;
    } else {
        std::size_t i = 0;
        // The limit is tested before s[i] is read, so precision 0 does not touch the string at
        // all.
        while (total < limit && s[i] != 0) {
            char32_t cp;
            std::size_t used;
            std::size_t units;
            if constexpr (kWide<Ch>) {
                used = DecodeUtf8(s + i, SIZE_MAX, &cp);
                units = Utf16Length(cp);
            } else {
                used = DecodeUtf16(s + i, SIZE_MAX, &cp);
                units = Utf8Length(cp);
            }
            // The subtraction cannot wrap, as total is below limit here. With precision 2 in
            // narrow output, "a" takes one unit and a following U+20AC needs three, so the result
            // is 1 and no half character is written.
            if (units > limit - total) break;
            total += units;
            i += used;
        }
    }
    return total;
}

// Writes the first `length` output units of a string argument, as measured.
template <typename Ch, typename Src>
void EmitString(Output<Ch>& out, const Src* s, std::size_t length) {
    if constexpr (std::is_same<Ch, Src>::value) {
        for (std::size_t i = 0; i < length && !out.Full(); ++i) out.Put(s[i]);
    } else {
        std::size_t i = 0, done = 0;
        // The length from MeasureString falls on a character boundary, so done meets it exactly
        // and the last character is never half counted.
        while (done < length && !out.Full()) {
            char32_t cp;
            if constexpr (kWide<Ch>) {
                i += DecodeUtf8(s + i, SIZE_MAX, &cp);
                done += Utf16Length(cp);
            } else {
                i += DecodeUtf16(s + i, SIZE_MAX, &cp);
                done += Utf8Length(cp);
            }
            out.PutCodePoint(cp);
        }
    }
}

template <typename Ch, typename Src>
void FormatString(Output<Ch>& out, const Conversion& conv, const Src* s) {
    // Held in the source's own unit type, so that the substitute takes the same path as a real
    // string, precision and width included: "%.3s" prints "(nu".
    static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (s == nullptr) s = kNull;
    const std::size_t length = MeasureString<Ch>(s, conv.precision);
    Pad(out, conv, length, true);
    EmitString(out, s, length);
    Pad(out, conv, length, false);
}

// The value comes as an int because variadic calls promote characters. Zero is a character like
// any other here: it is stored and counted, so the text may hold a terminator before its reported
// end.
template <typename Ch>
void FormatCharacter(Output<Ch>& out, const Conversion& conv, bool wideArgument, int value) {
    char32_t cp;
    if (wideArgument) {
        const auto unit = static_cast<std::uint16_t>(value);
        if constexpr (kWide<Ch>) {
            // A wide character in wide output is written as it is.
            Pad(out, conv, 1, true);
            out.Put(static_cast<Ch>(unit));
            Pad(out, conv, 1, false);
            return;
        }
        // One argument carries one unit and so can never hold a surrogate pair; half of one has no
        // UTF-8 form.
        cp = unit >= 0xD800 && unit <= 0xDFFF ? kReplacementCharacter : unit;
    } else {
        const auto byte = static_cast<unsigned char>(value);
        if constexpr (!kWide<Ch>) {
            Pad(out, conv, 1, true);
            out.Put(static_cast<char>(byte));
            Pad(out, conv, 1, false);
            return;
        }
        cp = byte < 0x80 ? byte : kReplacementCharacter;
    }
    // The width counts output units, not characters. U+FFFD takes three bytes in narrow output, so
    // a width of 5 adds two blanks.
    const std::size_t length = kWide<Ch> ? Utf16Length(cp) : Utf8Length(cp);
    Pad(out, conv, length, true);
    out.PutCodePoint(cp);
    Pad(out, conv, length, false);
}

// Takes conv by value because it may clear the zero flag. The parts are written in the order
// blanks, sign or "0x", zeros, digits, trailing blanks.
template <typename Ch>
void FormatInteger(Output<Ch>& out, Conversion conv, char conversion, std::uint64_t magnitude, bool negative) {
    const unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    const char* digitSet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // The longest case is a 64-bit value in octal, which has 22 digits.
    char digits[24];
    std::size_t count = 0;
    // Digits are produced lowest first and written in reverse below. Zero produces none; its
    // single "0" comes from the default precision of 1, so an explicit precision of 0 prints the
    // value 0 as no digits.
    for (std::uint64_t v = magnitude; v != 0; v /= base) digits[count++] = digitSet[v % base];

    char prefix[2];
    std::size_t prefixLength = 0;
    const bool isSigned = conversion == 'd' || conversion == 'i';
    if (isSigned) {
        if (negative) prefix[prefixLength++] = '-';
        else if (conv.plus) prefix[prefixLength++] = '+';
        else if (conv.space) prefix[prefixLength++] = ' ';
    } else if (base == 16 && conv.alternate && magnitude != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = conversion;
    }

    std::size_t precision = 1;
    if (conv.precision >= 0) {
        precision = static_cast<std::size_t>(conv.precision);
        conv.zero = false;
    }
    // For 42 with "%.5d" count is 2 and zeros is 3, giving "00042". The comparison comes first
    // because the unsigned difference would wrap.
    std::size_t zeros = precision > count ? precision - count : 0;
    // "#" with octal: the text begins with a zero.
    if (base == 8 && conv.alternate && zeros == 0 && (count == 0 || digits[count - 1] != '0')) zeros = 1;

    const std::size_t length = prefixLength + zeros + count;
    if (!conv.left && !conv.zero) Pad(out, conv, length, true);
    for (std::size_t i = 0; i < prefixLength; ++i) out.Put(static_cast<Ch>(prefix[i]));
    // Zeros for the width go between the sign and the digits. "%08d" with -42 has length 3, so "-"
    // is followed by five zeros and "42". The left flag wins over the zero flag, and Pad then adds
    // blanks at the end.
    if (!conv.left && conv.zero && conv.width > length) out.Fill(static_cast<Ch>('0'), conv.width - length);
    out.Fill(static_cast<Ch>('0'), zeros);
    while (count > 0 && !out.Full()) out.Put(static_cast<Ch>(digits[--count]));
    Pad(out, conv, length, false);
}

// ------------------------------------------------------------ the formatter

template <typename Ch>
int Run(Ch* buffer, std::size_t count, const Ch* format, ArgumentSource& args) {
    // Must come before count - 1 is computed, which would wrap for a count of 0.
    if (buffer == nullptr || count == 0) return 0;
    Output<Ch> out(buffer, count - 1);
    const Ch* p = format;
    if (p == nullptr) {
        out.Terminate();
        return 0;
    }
    // Leaving as soon as the output is full also keeps later conversions from taking arguments.
    while (*p != 0 && !out.Full()) {
        if (*p != static_cast<Ch>('%')) {
            out.Put(*p++);
            continue;
        }
        ++p;
        if (*p == static_cast<Ch>('%')) {
            out.Put(*p++);
            continue;
        }
        Conversion conv;
        // Flags may come in any order and be repeated. A leading 0 is always taken here as a flag,
        // so the width starts at its first other digit.
        for (;; ++p) {
            if (*p == static_cast<Ch>('-')) conv.left = true;
            else if (*p == static_cast<Ch>('+')) conv.plus = true;
            else if (*p == static_cast<Ch>(' ')) conv.space = true;
            else if (*p == static_cast<Ch>('#')) conv.alternate = true;
            else if (*p == static_cast<Ch>('0')) conv.zero = true;
            else break;
        }
        if (*p == static_cast<Ch>('*')) {
            ++p;
            // The order of reads is fixed by the argument list: width, then precision, then the
            // value. Taking them in another order would shift every later argument.
            const int width = args.Int();
            if (width < 0) {
                conv.left = true;
                // Negating INT_MIN would overflow an int, so its magnitude is built in
                // std::size_t.
                conv.width = width == INT_MIN ? static_cast<std::size_t>(INT_MAX) + 1 : static_cast<std::size_t>(-width);
            } else {
                conv.width = static_cast<std::size_t>(width);
            }
        } else {
            conv.width = static_cast<std::size_t>(ReadNumber(p));
        }
        if (*p == static_cast<Ch>('.')) {
            ++p;
            if (*p == static_cast<Ch>('*')) {
                ++p;
                const int precision = args.Int();
                conv.precision = precision < 0 ? -1 : precision;
            } else {
                conv.precision = ReadNumber(p);
            }
        }
        // Size prefix.
        const auto at = [&p](std::size_t i, char c) { return p[i] == static_cast<Ch>(c); };
        // The tests look ahead one unit at a time, and each further one runs only if the previous
        // unit matched, so none reads past the format's terminator.
        if (at(0, 'h')) {
            if (at(1, 'h')) { conv.size = Size::Char; p += 2; }
            else { conv.size = Size::Short; p += 1; }
        } else if (at(0, 'l')) {
            if (at(1, 'l')) { conv.size = Size::LongLong; p += 2; }
            else { conv.size = Size::Long; p += 1; }
        } else if (at(0, 'w')) {
            conv.size = Size::Wide;
            p += 1;
        } else if (at(0, 'I')) {
            // The three-unit forms must be tried before the bare "I", which would otherwise leave
            // their digits to be taken as the conversion letter.
            if (at(1, '6') && at(2, '4')) { conv.size = Size::LongLong; p += 3; }
            else if (at(1, '3') && at(2, '2')) { conv.size = Size::Long; p += 3; }
            else { conv.size = Size::PointerSized; p += 1; }
        } else if (at(0, 'j')) {
            conv.size = Size::LongLong;
            p += 1;
        } else if (at(0, 'z') || at(0, 't')) {
            conv.size = Size::PointerSized;
            p += 1;
        }

        const Ch c = *p;
        if (c == 0) break;  // a directive without its conversion letter
        ++p;
        // A wide unit outside ASCII maps to 0 and ends in the default case. A plain cast could
        // drop its high byte and turn it into a valid letter: 0x0164 would become "d".
        const char conversion = c < 0x80 ? static_cast<char>(c) : '\0';
        switch (conversion) {
            case 'd':
            case 'i': {
                std::int64_t v;
                switch (conv.size) {
                    // The argument was promoted to int, so it is read as one and then narrowed:
                    // 255 with "%hhd" prints -1.
                    case Size::Char: v = static_cast<signed char>(args.Int()); break;
                    case Size::Short: v = static_cast<short>(args.Int()); break;
                    case Size::LongLong: v = args.LongLong(); break;
                    case Size::PointerSized: v = args.PtrDiff(); break;
                    case Size::Default:
                    case Size::Long: v = args.Int(); break;
                    // Reached with the "w" prefix, which has no meaning for integers. The jump
                    // happens before any argument is read.
                    default: goto stop;
                }
                // Negating in unsigned arithmetic is also defined for the smallest 64-bit value,
                // whose magnitude does not fit the signed type.
                const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
                FormatInteger(out, conv, conversion, magnitude, v < 0);
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                std::uint64_t v;
                switch (conv.size) {
                    case Size::Char: v = static_cast<unsigned char>(args.Unsigned()); break;
                    case Size::Short: v = static_cast<unsigned short>(args.Unsigned()); break;
                    case Size::LongLong: v = args.UnsignedLongLong(); break;
                    case Size::PointerSized: v = args.Size(); break;
                    case Size::Default:
                    case Size::Long: v = args.Unsigned(); break;
                    default: goto stop;
                }
                FormatInteger(out, conv, conversion, v, false);
                break;
            }
            case 'p': {
                if (conv.size != Size::Default) goto stop;
                const void* v = args.Pointer();
                // Replaces any precision from the format, which fixes the digit count (16 with
                // 8-byte pointers) and makes FormatInteger ignore the zero flag.
                conv.precision = static_cast<int>(2 * sizeof(void*));
                FormatInteger(out, conv, 'X', static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v)), false);
                break;
            }
            case 'c':
            case 'C': {
                bool wideArgument;
                if (conv.size == Size::Short) wideArgument = false;
                else if (conv.size == Size::Long || conv.size == Size::Wide) wideArgument = true;
                else if (conv.size == Size::Default) wideArgument = (conversion == 'c') == kWide<Ch>;
                else goto stop;
                FormatCharacter(out, conv, wideArgument, args.Int());
                break;
            }
            case 's':
            case 'S': {
                bool wideArgument;
                if (conv.size == Size::Short) wideArgument = false;
                else if (conv.size == Size::Long || conv.size == Size::Wide) wideArgument = true;
                else if (conv.size == Size::Default) wideArgument = (conversion == 's') == kWide<Ch>;
                else goto stop;
                // The width chosen above selects both the read from the source and the template
                // instance, so the pointer is never read as the wrong character type.
                if (wideArgument) FormatString(out, conv, args.WideString());
                else FormatString(out, conv, args.NarrowString());
                break;
            }
            // Plain "%%" is handled before the flags are parsed. This case serves a "%" that
            // follows flags, a width or the like, which are then ignored.
            case '%':
                out.Put(static_cast<Ch>('%'));
                break;
            default:
                goto stop;
        }
    }
// Both a normal end and an abandoned directive arrive here, so the text written so far is
// terminated in either case. The jumps are needed because a break would leave only the switch and
// formatting would go on.
stop:
    out.Terminate();
    return static_cast<int>(out.Written() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : out.Written());
}

}  // namespace

// The arguments of a va_list, read with the types the conversions name.
class VaListSource final : public ArgumentSource {
public:
    // Keeps a pointer, so each read advances the list it was given. That list must outlive this
    // object, and its va_end stays with its owner.
    explicit VaListSource(va_list* args) : m_args(args) {}
    int Int() override { return va_arg(*m_args, int); }
    unsigned Unsigned() override { return va_arg(*m_args, unsigned); }
    long long LongLong() override { return va_arg(*m_args, long long); }
    unsigned long long UnsignedLongLong() override { return va_arg(*m_args, unsigned long long); }
    std::ptrdiff_t PtrDiff() override { return va_arg(*m_args, std::ptrdiff_t); }
    std::size_t Size() override { return va_arg(*m_args, std::size_t); }
    const void* Pointer() override { return va_arg(*m_args, const void*); }
    const char* NarrowString() override { return va_arg(*m_args, const char*); }
    const WCHAR* WideString() override { return va_arg(*m_args, const WCHAR*); }

private:
    va_list* m_args;
};

int FormatFrom(char* buffer, std::size_t count, const char* format, ArgumentSource& args) {
    return Run(buffer, count, format, args);
}

int FormatFrom(WCHAR* buffer, std::size_t count, const WCHAR* format, ArgumentSource& args) {
    return Run(buffer, count, format, args);
}

int FormatV(char* buffer, std::size_t count, const char* format, va_list args) {
    va_list copy;
    // The copy leaves the caller's list where it was, so it can be used for another pass. It is
    // also needed for its address: where va_list is an array type, a parameter of that type is
    // really a pointer, and &args would have the wrong type.
    va_copy(copy, args);
    VaListSource source(&copy);
    const int written = Run(buffer, count, format, source);
    va_end(copy);
    return written;
}

int FormatV(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    VaListSource source(&copy);
    const int written = Run(buffer, count, format, source);
    va_end(copy);
    return written;
}

int Format(char* buffer, std::size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = FormatV(buffer, count, format, args);
    va_end(args);
    return written;
}

int Format(WCHAR* buffer, std::size_t count, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = FormatV(buffer, count, format, args);
    va_end(args);
    return written;
}

}  // namespace msformat
