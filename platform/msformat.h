// A bounded printf, narrow and wide, with the Microsoft C runtime's
// conventions, written in portable C++ so that every platform formats the
// module's log lines and texts alike. The POSIX backend formats with it; the
// Windows tests compare it with the real C runtime.
//
// Conventions (those of the Microsoft runtime unless said otherwise):
//  - Strings: in a narrow format "%s" takes a narrow (UTF-8) string and "%S"
//    a wide (UTF-16) one; in a wide format "%s" takes a wide string and "%S"
//    a narrow one. "%hs" is always narrow, "%ls" and "%ws" always wide. A
//    string of the other width is converted (UTF-8 <-> UTF-16, every
//    invalid sequence or unpaired surrogate becoming U+FFFD). A null string
//    prints "(null)"; a precision then cuts "(null)" too. A precision counts
//    units of the output and never reads a string past it; a converted
//    character that does not fit whole in the precision is left out.
//  - Characters: "%c" takes a character of the format's width, "%C" one of
//    the other width; "%hc" narrow, "%lc"/"%wc" wide. A narrow character
//    that is not ASCII becomes U+FFFD in wide output; a wide surrogate
//    becomes U+FFFD in narrow output.
//  - Integers: "%d", "%i", "%u", "%o", "%x", "%X" take 32-bit values, also
//    with "l" and "I32" (a Windows long is 32 bits); "h" short, "hh" char;
//    "ll", "I64" and "j" 64 bits; "I", "z" and "t" pointer-sized. "%p" prints
//    a pointer as upper-case hex digits, two per byte of a pointer.
//  - Flags "-", "+", " ", "#", "0"; width and precision as digits or "*"
//    (a negative "*" width means "-", a negative "*" precision none). The
//    "0" flag pads strings and characters too, as the Microsoft runtime
//    does; with integers a precision turns it off.
//  - "%%" prints "%".
//
// Differences from the Microsoft runtime, all on paths the runtime treats as
// invalid parameters (and by default ends the process on):
//  - An unknown or unsupported conversion (floating point, "%n", "%Z",
//    positional arguments, a "%" at the very end) ends the formatting: the
//    text before it is kept and nothing after it is written, so that no
//    argument is ever read with the wrong type.
//  - A null or zero-sized buffer is left alone and 0 is returned; a null
//    format gives the empty text.
//
// Output is bounded: at most count - 1 units are written, always followed by
// a terminator, and longer output is cut. Where the cut would split a
// character in two (the high half of a surrogate pair in wide output, the
// leading bytes of a UTF-8 sequence in narrow output), the partial character
// is left out as well, so the text ends one to three units before the limit
// instead of with half a character. Nothing more is read from the format or
// the arguments once the output is full.
//
// The return value is the number of units written without the terminator.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

namespace msformat {

// Where the formatter takes the values that the conversions consume, in
// order. FormatV reads them from its va_list; tests and fuzzers can give
// any other source. Each call names the type that the conversion takes:
// Int for "%d", "%i", "%c", "*" and the "h", "hh", "l" and "I32" forms of
// "%d" and "%i"; Unsigned for "%u", "%o", "%x", "%X" and their 32-bit and
// shorter forms; LongLong / UnsignedLongLong for "ll", "I64" and "j";
// PtrDiff / Size for "I", "z" and "t"; Pointer for "%p"; NarrowString and
// WideString for the strings of each width.
class ArgumentSource {
public:
    virtual int Int() = 0;
    virtual unsigned Unsigned() = 0;
    virtual long long LongLong() = 0;
    virtual unsigned long long UnsignedLongLong() = 0;
    virtual std::ptrdiff_t PtrDiff() = 0;
    virtual std::size_t Size() = 0;
    virtual const void* Pointer() = 0;
    virtual const char* NarrowString() = 0;
    virtual const WCHAR* WideString() = 0;

protected:
    ~ArgumentSource() = default;
};

int FormatFrom(char* buffer, std::size_t count, const char* format, ArgumentSource& args);
int FormatFrom(WCHAR* buffer, std::size_t count, const WCHAR* format, ArgumentSource& args);

int FormatV(char* buffer, std::size_t count, const char* format, va_list args);
int FormatV(WCHAR* buffer, std::size_t count, const WCHAR* format, va_list args);
int Format(char* buffer, std::size_t count, const char* format, ...);
int Format(WCHAR* buffer, std::size_t count, const WCHAR* format, ...);

// ------------------------------------------------------------ code points
// One-character steps of the UTF-8 and UTF-16 conversions, shared by the
// formatter and platform/utf.cpp.

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at text[0]; `available` (at least 1) bounds what may
// be read. Returns the number of units consumed (at least 1) and stores the
// code point, or U+FFFD for an invalid sequence: a bad lead byte, a missing
// or bad continuation, an overlong form, a surrogate or a value past
// U+10FFFF. An invalid sequence consumes its maximal subpart (the longest
// start of it that could still have begun a valid sequence, at least one
// byte), so each one becomes exactly one U+FFFD. Never reads past a byte
// that ends the sequence, so a terminated string can be passed with
// `available` as large as the buffer allows.
std::size_t DecodeUtf8(const char* text, std::size_t available, char32_t* codePoint);
// The same for UTF-16: a surrogate pair gives one code point, an unpaired
// surrogate (one unit) U+FFFD.
std::size_t DecodeUtf16(const WCHAR* text, std::size_t available, char32_t* codePoint);

// Units that EncodeUtf8 / EncodeUtf16 write for a code point.
inline std::size_t Utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
inline std::size_t Utf16Length(char32_t cp) { return cp < 0x10000 ? 1 : 2; }

// Encodes a valid code point (not a surrogate, at most U+10FFFF) into `out`
// (room for 4 bytes / 2 units); returns the number of units written.
std::size_t EncodeUtf8(char32_t cp, char* out);
std::size_t EncodeUtf16(char32_t cp, WCHAR* out);

}  // namespace msformat
