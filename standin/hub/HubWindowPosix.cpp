// The stand-in Hub's window on Linux: a Unix stream socket named after the
// window class in the window folder ($NIMBO_WINDOW_DIR, else
// $XDG_RUNTIME_DIR/nimbo-windows, else /tmp/nimbo-windows-<uid>), the same
// folder in which the module looks windows up.
//
// Each connection carries at most one message, all little-endian:
//   u32 message number, u64 wParam, u64 dwData, u32 cbData, cbData bytes;
// the answer is one i64. A connection closed before any byte is a look-up
// (the sender only asked whether the window exists) and is not a message.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "HubWindow.h"

namespace hub {
namespace {

constexpr std::uint32_t kMaxMessageBytes = 64u * 1024u * 1024u;
constexpr int kConnectionSeconds = 10;  // a sender has this long to deliver its frame

volatile sig_atomic_t g_stopRequested = 0;

sigset_t g_waitMask;  // the signal mask while waiting for messages

void OnStopSignal(int) { g_stopRequested = 1; }

// From before the window exists until the program ends, a stop signal only
// marks the request: it is delivered inside the message loop's wait alone,
// so the window is always taken down (its socket file removed) and a
// request that arrives between two waits is never lost.
void CatchStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
    sigdelset(&g_waitMask, SIGTERM);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGHUP);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::string WindowFolder() {
    const std::string dir = EnvironmentValue("NIMBO_WINDOW_DIR");
    if (!dir.empty()) {
        return dir;
    }
    const std::string runtime = EnvironmentValue("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        return runtime + "/nimbo-windows";
    }
    return "/tmp/nimbo-windows-" + std::to_string(static_cast<unsigned long>(getuid()));
}

bool MakeFolders(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') {
            const std::string part = folder.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) {
        return false;
    }
    path.copy(address->sun_path, path.size());
    return true;
}

bool SomeoneListens(const std::string& path) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool listening = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return listening;
}

std::uint64_t TakeLittleEndian(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

long SecondsNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

// Reads exactly `size` bytes before the deadline. 1: done; 0: the peer closed
// before the first byte; -1: anything else.
int ReadExactly(int fd, unsigned char* out, std::size_t size, long deadline) {
    std::size_t have = 0;
    while (have < size) {
        const long left = deadline - SecondsNow();
        if (left <= 0) {
            return -1;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left * 1000));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return -1;
        }
        const ssize_t got = recv(fd, out + have, size - have, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            return have == 0 ? 0 : -1;
        }
        have += static_cast<std::size_t>(got);
    }
    return 1;
}

class SocketWindow : public Window {
public:
    SocketWindow(int listener, std::string path, dev_t device, ino_t inode)
        : m_listener(listener), m_path(std::move(path)), m_device(device), m_inode(inode) {}

    ~SocketWindow() override {
        close(m_listener);
        // Remove the socket file only while it is still ours.
        struct stat now {};
        if (stat(m_path.c_str(), &now) == 0 && now.st_dev == m_device && now.st_ino == m_inode) {
            unlink(m_path.c_str());
        }
    }

    std::string Address() const override { return m_path; }

    StopReason Run(const MessageHandler& handler, int idleSeconds) override {
        long idleSince = SecondsNow();
        for (;;) {
            if (g_stopRequested) {
                return StopReason::Signal;
            }
            const long left = idleSeconds - (SecondsNow() - idleSince);
            if (left <= 0) {
                return StopReason::Idle;
            }
            pollfd entry{m_listener, POLLIN, 0};
            timespec timeout{left, 0};
            const int ready = ppoll(&entry, 1, &timeout, &g_waitMask);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return StopReason::Failed;
            }
            if (ready == 0) {
                continue;
            }
            const int connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
                    continue;
                }
                return StopReason::Failed;
            }
            idleSince = SecondsNow();
            const bool close = Serve(connection, handler);
            ::close(connection);
            if (close) {
                return StopReason::Closed;
            }
        }
    }

private:
    // Handles one connection; true when the window is to close.
    static bool Serve(int connection, const MessageHandler& handler) {
        const long deadline = SecondsNow() + kConnectionSeconds;
        unsigned char header[4 + 8 + 8 + 4];
        if (ReadExactly(connection, header, sizeof(header), deadline) != 1) {
            return false;  // a look-up, or a sender that gave up
        }
        Message message;
        message.number = static_cast<std::uint32_t>(TakeLittleEndian(header, 4));
        message.wParam = TakeLittleEndian(header + 4, 8);
        message.dwData = TakeLittleEndian(header + 12, 8);
        const std::uint32_t size = static_cast<std::uint32_t>(TakeLittleEndian(header + 20, 4));
        if (size > kMaxMessageBytes) {
            return false;
        }
        message.data.resize(size);
        if (size > 0 && ReadExactly(connection, message.data.data(), size, deadline) != 1) {
            return false;
        }
        const Reply reply = handler(message);
        unsigned char answer[8];
        const std::uint64_t bits = static_cast<std::uint64_t>(reply.answer);
        for (int i = 0; i < 8; ++i) {
            answer[i] = static_cast<unsigned char>(bits >> (8 * i));
        }
        std::size_t sent = 0;
        while (sent < sizeof(answer)) {
            const ssize_t n = send(connection, answer + sent, sizeof(answer) - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        return reply.close;
    }

    int m_listener;
    std::string m_path;
    dev_t m_device;
    ino_t m_inode;
};

}  // namespace

std::unique_ptr<Window> CreateTopLevelWindow(const std::string& className, std::string* error) {
    if (className.empty() || className.find('/') != std::string::npos || className == "." || className == "..") {
        *error = "unusable window class name '" + className + "'";
        return nullptr;
    }
    CatchStopSignals();
    const std::string folder = WindowFolder();
    if (!MakeFolders(folder)) {
        *error = "cannot make the window folder " + folder + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string path = folder + "/" + className;
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        *error = "window path too long: " + path;
        return nullptr;
    }
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = path + " exists and is not a window socket";
            return nullptr;
        }
        if (SomeoneListens(path)) {
            *error = "a window of class " + className + " already exists";
            return nullptr;
        }
        unlink(path.c_str());  // left behind by a process that has gone
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0) {
        *error = "cannot own " + path + ": " + std::strerror(errno);
        close(listener);
        return nullptr;
    }
    struct stat mine {};
    if (stat(path.c_str(), &mine) != 0) {
        *error = "socket file vanished: " + path;
        close(listener);
        return nullptr;
    }
    return std::unique_ptr<Window>(new SocketWindow(listener, path, mine.st_dev, mine.st_ino));
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string WorkingDirectory() {
    std::string buffer(PATH_MAX, '\0');
    while (getcwd(&buffer[0], buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

long ProcessId() { return static_cast<long>(getpid()); }

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

bool AppendText(const std::string& path, const std::string& text) {
    // O_NONBLOCK: a named pipe without a reader fails at once instead of
    // waiting for one that may never come.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ssize_t written;
    do {
        written = write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    close(fd);
    return written == static_cast<ssize_t>(text.size());
}

}  // namespace hub
