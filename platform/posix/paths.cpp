// Paths on POSIX systems. The separator is '/'; a path element handed in
// with Windows separators ("Common\Quay") is accepted and written with '/'.
// Every buffer is a MAX_PATH buffer of UTF-16 units, as with the Win32
// path functions, and nothing is ever written past it.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf.h"

namespace platform {
namespace {

constexpr WCHAR kSeparator = u'/';

bool IsSeparator(WCHAR unit) { return unit == u'/' || unit == u'\\'; }

// Length of the text in a MAX_PATH buffer; MAX_PATH when it has no
// terminator within the buffer.
std::size_t BoundedLength(const WCHAR* path) {
    std::size_t n = 0;
    while (n < MAX_PATH && path[n] != 0) ++n;
    return n;
}

// Joins `head` (left as it is) and `tail` (leading separators skipped,
// '\' written as '/') with one separator between, into `out`. False, with
// `out` untouched, when the result and its terminator would not fit.
bool Join(WCHAR* out, const WCHAR* head, std::size_t headLength, const WCHAR* tail) {
    while (IsSeparator(*tail)) ++tail;
    const std::size_t tailLength = WideLength(tail);
    const bool separator = headLength > 0 && tailLength > 0 && head[headLength - 1] != kSeparator;
    const std::size_t total = headLength + (separator ? 1 : 0) + tailLength;
    if (total + 1 > MAX_PATH) return false;
    WCHAR joined[MAX_PATH];
    std::size_t n = 0;
    for (std::size_t i = 0; i < headLength; ++i) joined[n++] = head[i];
    if (separator) joined[n++] = kSeparator;
    for (std::size_t i = 0; i < tailLength; ++i) joined[n++] = tail[i] == u'\\' ? kSeparator : tail[i];
    joined[n] = 0;
    for (std::size_t i = 0; i <= n; ++i) out[i] = joined[i];
    return true;
}

}  // namespace

WCHAR PathSeparator() { return kSeparator; }

DWORD GetExecutablePath(WCHAR* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    std::vector<char> target(4096);
    ssize_t got = 0;
    for (;;) {
        got = readlink("/proc/self/exe", target.data(), target.size());
        if (got < 0) return 0;
        if (static_cast<std::size_t>(got) < target.size()) break;
        target.resize(target.size() * 2);
    }
    const WString wide = Utf8ToUtf16(target.data(), static_cast<std::size_t>(got));
    if (wide.size() < size) {
        for (std::size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
        buffer[wide.size()] = 0;
        return static_cast<DWORD>(wide.size());
    }
    // Too small: as GetModuleFileNameW does, the path is cut to size - 1
    // units plus the terminator and the result is the buffer's size.
    for (DWORD i = 0; i + 1 < size; ++i) buffer[i] = wide[i];
    buffer[size - 1] = 0;
    return size;
}

DWORD GetFullPath(LPCWSTR path, WCHAR* buffer, DWORD size) {
    if (path == nullptr || buffer == nullptr || size == 0) return 0;
    WString full;
    try {
        if (path[0] == kSeparator) {
            full = path;
        } else {
            // The current folder now, whatever its length.
            std::vector<char> cwd(4096);
            while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
                if (errno != ERANGE) return 0;
                cwd.resize(cwd.size() * 2);
            }
            full = Utf8ToUtf16(cwd.data());
            if (path[0] != 0) {
                if (full.empty() || full.back() != kSeparator) full += kSeparator;
                full += path;
            }
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    if (full.size() >= size) {
        buffer[0] = 0;
        return static_cast<DWORD>(full.size() + 1);
    }
    for (std::size_t i = 0; i < full.size(); ++i) buffer[i] = full[i];
    buffer[full.size()] = 0;
    return static_cast<DWORD>(full.size());
}

bool PathAppend(WCHAR* path, LPCWSTR more) {
    if (path == nullptr || more == nullptr) return false;
    const std::size_t length = BoundedLength(path);
    if (length >= MAX_PATH) return false;
    return Join(path, path, length, more);
}

bool PathRemoveFileSpec(WCHAR* path) {
    if (path == nullptr) return false;
    const std::size_t length = BoundedLength(path);
    if (length == 0 || length >= MAX_PATH) return false;
    std::size_t last = length;
    for (std::size_t i = 0; i < length; ++i) {
        if (path[i] == kSeparator) last = i;
    }
    if (last == length) {
        // A bare name: nothing of it is left.
        path[0] = 0;
        return true;
    }
    if (last == 0) {
        // The root stays; only what follows it goes.
        if (length == 1) return false;
        path[1] = 0;
        return true;
    }
    path[last] = 0;
    return true;
}

bool PathCombine(WCHAR* dest, LPCWSTR dir, LPCWSTR file) {
    if (dest == nullptr) return false;
    if (dir == nullptr && file == nullptr) {
        dest[0] = 0;
        return false;
    }
    WCHAR result[MAX_PATH];
    bool ok;
    if (file != nullptr && IsSeparator(file[0])) {
        // An absolute name stands on its own.
        ok = Join(result, u"", 0, file);
        if (ok) {
            // Join skipped the leading separators; put the root back.
            const std::size_t n = WideLength(result);
            ok = n + 2 <= MAX_PATH;
            if (ok) {
                for (std::size_t i = n + 1; i > 0; --i) result[i] = result[i - 1];
                result[0] = kSeparator;
            }
        }
    } else {
        const WCHAR* head = dir != nullptr ? dir : u"";
        const std::size_t headLength = WideLength(head);
        ok = headLength < MAX_PATH && Join(result, head, headLength, file != nullptr ? file : u"");
    }
    if (!ok) {
        dest[0] = 0;
        return false;
    }
    const std::size_t n = WideLength(result);
    for (std::size_t i = 0; i <= n; ++i) dest[i] = result[i];
    return true;
}

}  // namespace platform
