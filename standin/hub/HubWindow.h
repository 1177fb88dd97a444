// The stand-in Hub's seam to the system: its one top-level window, the
// messages that reach it, and the few facts about its own process that it
// records. HubMain.cpp is the same on every system; each system has one
// source file behind this header: HubWindowPosix.cpp on Linux, where the
// window is a Unix socket in the window folder, and HubWindowWin32.cpp on
// Windows, where it is a hidden top-level window with a message loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hub {

constexpr std::uint32_t kWmClose = 0x0010;     // WM_CLOSE: the window is asked to close
constexpr std::uint32_t kWmCopyData = 0x004A;  // WM_COPYDATA

// One message as the window received it. For WM_COPYDATA `dwData` and
// `data` are the COPYDATASTRUCT's dwData and its cbData bytes.
struct Message {
    std::uint32_t number = 0;
    std::uint64_t wParam = 0;
    std::uint64_t dwData = 0;
    std::vector<unsigned char> data;
};

// What the window procedure answers, and whether the window then closes.
struct Reply {
    std::int64_t answer = 0;
    bool close = false;
};

using MessageHandler = std::function<Reply(const Message&)>;

enum class StopReason {
    Closed,  // the handler closed the window
    Idle,    // no message (nor look-up) for the idle time
    Signal,  // the system asked the program to stop
    Failed,  // the message loop itself failed
};

class Window {
public:
    virtual ~Window() = default;
    // Where the window lives, for the record (the socket path on Linux).
    virtual std::string Address() const = 0;
    // The message loop: hands each message to `handler` and answers the
    // sender with its reply, until the handler closes the window, nothing
    // has arrived for `idleSeconds`, or the program is asked to stop.
    virtual StopReason Run(const MessageHandler& handler, int idleSeconds) = 0;
};

// Creates the top-level window of `className`. Null, with the reason in
// *error, when it cannot be made (for example, another live window of the
// class exists).
std::unique_ptr<Window> CreateTopLevelWindow(const std::string& className, std::string* error);

// The program's own arguments, argv[0] first, as UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// The working directory at start, as UTF-8.
std::string WorkingDirectory();
long ProcessId();
// An environment variable's value; empty when unset.
std::string EnvironmentValue(const char* name);
// Appends `text` to the file at `path` in one write, creating the file if
// needed; a named pipe works too when its reader is open. Never blocks for a
// reader that is not there.
bool AppendText(const std::string& path, const std::string& text);

}  // namespace hub
