// The debugger-output stand-in. When $NIMBO_DEBUG_OUTPUT names a file, each
// line is appended to it as UTF-8 with one write() on a descriptor opened
// with O_APPEND, so lines written by concurrent threads or processes never
// interleave. When the variable is unset or empty the lines go nowhere, as
// when no debugger listens. The variable is read at every line.
//
// Wide lines are converted from UTF-16, an unpaired surrogate becoming
// U+FFFD. Narrow lines are UTF-8 already and are written unchanged; a line
// that is not valid UTF-8 has each invalid sequence replaced by U+FFFD, so
// that the file always holds valid UTF-8.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/msformat.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Lines of the debug log (at most 2080 units) convert within this on the
// stack; only longer ones allocate.
constexpr std::size_t kStackBytes = 8192;

const char* OutputPath() {
    const char* path = std::getenv("NIMBO_DEBUG_OUTPUT");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

void Append(const char* path, const char* bytes, std::size_t length) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    // One write for the whole line. A regular file takes it whole; a short
    // write (a full disk) is completed by further writes rather than lost.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bool IsValidUtf8(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t used = msformat::DecodeUtf8(text + i, length - i, &cp);
        // U+FFFD in the text itself is EF BF BD; an invalid sequence is
        // never three bytes long with that lead (it would be complete).
        if (cp == msformat::kReplacementCharacter && !(used == 3 && lead == 0xEF)) return false;
        i += used;
    }
    return true;
}

// Converts with `decode` and writes the UTF-8 result, on the stack when it
// fits. `bound` is an upper bound of the converted size.
template <typename Unit, typename Decode>
void AppendConverted(const char* path, const Unit* text, std::size_t length, std::size_t bound, Decode decode) {
    char stack[kStackBytes] = {};
    std::string heap;
    char* out = stack;
    if (bound > sizeof(stack)) {
        try {
            heap.resize(bound);
        } catch (const std::bad_alloc&) {
            return;
        }
        out = &heap[0];
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < length;) {
        char32_t cp;
        i += decode(text + i, length - i, &cp);
        o += msformat::EncodeUtf8(cp, out + o);
    }
    Append(path, out, o);
}

}  // namespace

void DebugOutputA(const char* line) {
    if (line == nullptr) return;
    const char* path = OutputPath();
    if (path == nullptr) return;
    const std::size_t length = std::strlen(line);
    if (IsValidUtf8(line, length)) {
        Append(path, line, length);
        return;
    }
    // Each invalid byte grows to at most three.
    AppendConverted(path, line, length, 3 * length, msformat::DecodeUtf8);
}

void DebugOutputW(LPCWSTR line) {
    if (line == nullptr) return;
    const char* path = OutputPath();
    if (path == nullptr) return;
    std::size_t length = 0;
    while (line[length] != 0) ++length;
    // A unit becomes at most three bytes (a pair of two units four).
    AppendConverted(path, line, length, 3 * length, msformat::DecodeUtf16);
}

}  // namespace platform
