#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/ (run once; the
seeds are kept with the sources). Layouts: see the head of each target."""
import struct
from pathlib import Path

HERE = Path(__file__).resolve().parent


def fmt_seed(fmt, text=b"", ints=(), wide=False, count=64, nulls=0):
    options = (1 if wide else 0) | (nulls << 1)
    out = bytes([options]) + struct.pack("<H", count - 1)
    if wide:
        out += fmt.encode("utf-16-le", "surrogatepass") + b"\0\0"
    else:
        out += (fmt.encode("utf-8", "surrogatepass") if isinstance(fmt, str) else fmt) + b"\0"
    out += bytes([len(text)]) + text
    for v in ints:
        out += struct.pack("<q" if v < 0 else "<Q", v)
    return out


FORMAT_SEEDS = {
    "log_line": fmt_seed("NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x%08X", ints=[0x80000001]),
    "reason": fmt_seed("SSO SignOut Callback, reason = 0x%d", ints=[-1]),
    "entry_trace": fmt_seed("FUNCTION : %s%s", text=b"PyNimboWrapper::SetMemberToken"),
    "wide_path": fmt_seed("PyNimboWrapper::Init Failed to load dll - %s", text="C:\\x\\NimboLib.dll".encode("utf-16-le"), wide=True),
    "wide_narrow_arg": fmt_seed("[%S] %ls", text="é€😀".encode("utf-8"), wide=True, count=8),
    "narrow_wide_arg": fmt_seed("%S|%-12.3S|", text="\U0001F600x\udc00".encode("utf-16-le", "surrogatepass"), count=9),
    "stars": fmt_seed("%*.*s|%-*d|%0*X", text=b"abcdef", ints=[-7, 2, 5, 0, 9, 0xBEEF]),
    "sizes": fmt_seed("%hhd %hd %ld %lld %I64u %I32x %Id %zu %jd %td %p", ints=[-129, 70000, -1, -(2**63), 2**64 - 1, 0xFFFFFFFF, -5, 7, 8, 9, 0x1234]),
    "chars": fmt_seed("%c%C%hc%lc%wc%5c%-3c|", ints=[0xE9, 0xD800, 0x41, 0xDFFF, 0x20AC, 0x42, 0x43]),
    "flags": fmt_seed("%#x %#o %+d % d %010d %-10d| %.0d %#.0o %05.2d", ints=[0, 0, 5, 5, -42, 42, 0, 0, -3]),
    "nulls": fmt_seed("%s %S %.3s %10s", nulls=0x7F),
    "cut_utf8": fmt_seed("\u00e9\u20ac\U0001F600\u00e9\u20ac", count=6),
    "cut_wide": fmt_seed("a\U0001F600b\U0001F600", wide=True, count=3),
    "invalid_bytes": fmt_seed(b"\xc3\x28\xe2\x82\xf0\x9f\x98\xed\xa0\x80\xff%s", text=b"\xe2\x82\xac\xe2\x82"),
    "stop": fmt_seed("before %f after %d", ints=[1]),
    "huge_width": fmt_seed("%2147483647d", ints=[1], count=700),
    "percent_end": fmt_seed("100%"),
}

UTF_SEEDS = {
    "ascii": b"PyNimboWrapper::Init start.",
    "mixed": "é€😀 abc".encode("utf-8"),
    "invalid": b"\xc0\xaf\xe0\x80\xbf\xed\xa0\x80\xf4\x90\x80\x80\xf8\x88\x80\x80\x80\xe2\x82",
    "surrogates": "\ud800a\udc00\U0001F600\udbff".encode("utf-16-le", "surrogatepass"),
    "with_nul": b"ab\0cd\xc3",
}


def main():
    for name, seeds in (("fuzz_format", FORMAT_SEEDS), ("fuzz_utf", UTF_SEEDS)):
        folder = HERE / "corpus" / name
        folder.mkdir(parents=True, exist_ok=True)
        for key, data in seeds.items():
            (folder / key).write_bytes(data)


if __name__ == "__main__":
    main()
