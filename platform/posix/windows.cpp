// Top-level windows and WM_COPYDATA on Linux.
//
// A top-level window of class C is a Unix stream socket named C in the
// window folder: $NIMBO_WINDOW_DIR, else $XDG_RUNTIME_DIR/nimbo-windows,
// else /tmp/nimbo-windows-<uid>. The window exists while that socket accepts
// connections; a socket file left behind by a process that has gone is no
// window.
//
// A message is one connection carrying one frame, all little-endian:
//   u32 message number, u64 wParam, u64 dwData, u32 cbData, cbData bytes;
// the receiver answers with one i64 (its LRESULT) and the connection closes.
// Finding a window connects and closes again without sending anything.
//
// A window handle (HWND) is the 1-based index of the socket path in a table
// of the paths this process has looked up: the same path always gives the
// same handle, so repeated look-ups do not grow the table.
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf.h"

namespace platform {
namespace {

std::string WindowFolder() {
    const char* dir = std::getenv("NIMBO_WINDOW_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::string(runtime) + "/nimbo-windows";
    }
    return "/tmp/nimbo-windows-" + std::to_string(static_cast<unsigned long>(getuid()));
}

// A class name is one path element: not empty, no separator, not . or ..
bool IsUsableClassName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::mutex g_windowsLock;
std::vector<std::string> g_windowPaths;  // index + 1 is the handle

HWND HandleForPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_windowsLock);
    std::size_t index = 0;
    while (index < g_windowPaths.size() && g_windowPaths[index] != path) {
        ++index;
    }
    if (index == g_windowPaths.size()) {
        g_windowPaths.push_back(path);
    }
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(index + 1));
}

bool PathForHandle(HWND window, std::string* path) {
    const std::uintptr_t id = reinterpret_cast<std::uintptr_t>(window);
    std::lock_guard<std::mutex> guard(g_windowsLock);
    if (id == 0 || id > g_windowPaths.size()) {
        return false;
    }
    *path = g_windowPaths[id - 1];
    return true;
}

class Socket {
public:
    Socket() = default;
    ~Socket() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to the socket at `path`, waiting as long as the listener
    // keeps the connection pending.
    bool Connect(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) {
            return false;
        }
        path.copy(address.sun_path, path.size());
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        if (connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
        // Interrupted: the connection goes on; wait for its outcome.
        pollfd entry{m_fd, POLLOUT, 0};
        while (poll(&entry, 1, -1) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        int error = 0;
        socklen_t length = sizeof(error);
        return getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    bool SendAll(const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t sent = send(m_fd, bytes, size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            bytes += sent;
            size -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    bool ReceiveAll(void* data, std::size_t size) {
        unsigned char* bytes = static_cast<unsigned char*>(data);
        while (size > 0) {
            const ssize_t got = recv(m_fd, bytes, size, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (got == 0) {
                return false;  // closed before the whole answer arrived
            }
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int m_fd = -1;
};

void PutLittleEndian(unsigned char* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

HWND FindTopLevelWindow(LPCWSTR className) {
    if (className == nullptr) {
        return nullptr;
    }
    const std::string name = Utf16ToUtf8(className);
    if (!IsUsableClassName(name)) {
        return nullptr;
    }
    const std::string path = WindowFolder() + "/" + name;
    Socket probe;
    if (!probe.Connect(path)) {
        return nullptr;
    }
    return HandleForPath(path);
}

LRESULT SendCopyData(HWND window, WPARAM wParam, ULONG_PTR dwData, DWORD cbData, const void* data) {
    std::string path;
    if (!PathForHandle(window, &path) || (cbData != 0 && data == nullptr)) {
        return 0;
    }
    unsigned char header[4 + 8 + 8 + 4];
    PutLittleEndian(header, kWmCopyData, 4);
    PutLittleEndian(header + 4, wParam, 8);
    PutLittleEndian(header + 12, dwData, 8);
    PutLittleEndian(header + 20, cbData, 4);

    Socket connection;
    if (!connection.Connect(path) || !connection.SendAll(header, sizeof(header)) ||
        !connection.SendAll(data, cbData)) {
        return 0;
    }
    unsigned char answer[8];
    if (!connection.ReceiveAll(answer, sizeof(answer))) {
        return 0;
    }
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | answer[i];
    }
    return static_cast<LRESULT>(static_cast<std::int64_t>(value));
}

}  // namespace platform
