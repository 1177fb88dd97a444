// The stand-in Hub's window on Windows: a hidden top-level window of the
// class, found by FindWindowW, with a message loop on the main thread.
// WM_COPYDATA and WM_CLOSE go to the handler; a timer ends the loop after
// the idle time; Ctrl+C or Ctrl+Break ask the loop to stop.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "HubWindow.h"

namespace hub {
namespace {

// Numbers from WM_APP upward are left to applications, so this cannot collide with a system
// message.
constexpr UINT kStopRequest = WM_APP + 1;
constexpr UINT_PTR kIdleTimer = 1;

// OnConsoleStop receives no object, so it finds the window through this. Create sets it and the
// destructor clears it.
HWND g_mainWindow = nullptr;

std::string Utf8(const wchar_t* text, int units) {
    // WideCharToMultiByte fails for a length of zero, so empty text is answered here.
    if (units == 0) {
        return std::string();
    }
    // The first call measures and the second fills. With an explicit length no terminator is
    // counted: a surrogate pair, units == 2, gives bytes == 4. A failed measurement gives an empty
    // string.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, units, &out[0], bytes, nullptr, nullptr);
    }
    return out;
}

std::string Utf8(const wchar_t* text) { return Utf8(text, static_cast<int>(wcslen(text))); }

std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(units > 0 ? units : 0), L'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], units);
    }
    return out;
}

// The system calls this on a thread of its own, but only the thread that created a window may
// destroy it. So this just posts a message, and Run's loop does the stopping.
BOOL WINAPI OnConsoleStop(DWORD) {
    if (g_mainWindow != nullptr) {
        PostMessageW(g_mainWindow, kStopRequest, 0, 0);
    }
    // TRUE marks the event as handled, which keeps the default handler from ending the process on
    // Ctrl+C.
    return TRUE;
}

// Create must succeed before Run is called, and on the same thread, since a window's messages go
// to the thread that created it. The window stores the object's address, so the object must stay
// where it is.
class Win32Window : public Window {
public:
    Win32Window(std::wstring className, std::string name) : m_className(std::move(className)), m_name(std::move(name)) {}

    ~Win32Window() override {
        g_mainWindow = nullptr;
        // After Stop the handle is null and the window already gone.
        if (m_window != nullptr && IsWindow(m_window)) {
            DestroyWindow(m_window);
        }
        // A class can be unregistered only when no window of it is left, hence after
        // DestroyWindow.
        UnregisterClassW(m_className.c_str(), GetModuleHandleW(nullptr));
    }

    bool Create(std::string* error) {
        // This sees windows of other processes too; registering the class would not reveal them,
        // as the registration is local to this process.
        if (FindWindowW(m_className.c_str(), nullptr) != nullptr) {
            *error = "a window of class " + m_name + " already exists";
            return false;
        }
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &Win32Window::Procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = m_className.c_str();
        if (RegisterClassExW(&windowClass) == 0) {
            *error = "cannot register the window class " + m_name;
            return false;
        }
        // Hidden but top-level, so that FindWindowW finds it.
        m_window = CreateWindowExW(0, m_className.c_str(), L"Stand-in Hub", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                   nullptr, windowClass.hInstance, nullptr);
        if (m_window == nullptr) {
            *error = "cannot create the window of class " + m_name;
            return false;
        }
        // Procedure finds its object through this slot. Messages sent during creation arrive
        // before it is set and take the default path there.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        g_mainWindow = m_window;
        SetConsoleCtrlHandler(&OnConsoleStop, TRUE);
        return true;
    }

    std::string Address() const override {
        char text[64];
        std::snprintf(text, sizeof(text), "window 0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(m_window)));
        return text;
    }

    StopReason Run(const MessageHandler& handler, int idleSeconds) override {
        // Only the address is kept, so the handler must outlive the call.
        m_handler = &handler;
        m_idleMs = static_cast<ULONGLONG>(idleSeconds) * 1000u;
        m_lastMessage = GetTickCount64();
        // The idle time is checked about every half second, so the end can come that much late:
        // with a limit of 5000 ms, a check at 4900 passes and the one at 5400 stops the loop.
        SetTimer(m_window, kIdleTimer, 500, nullptr);
        MSG message;
        for (;;) {
            // The null filter matters: Stop destroys the window while the loop still runs, and
            // asking for the messages of a dead handle would return -1 instead of the quit
            // message.
            const BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                return StopReason::Failed;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        m_handler = nullptr;
        return m_reason;
    }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT number, WPARAM wParam, LPARAM lParam) {
        Win32Window* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Covers messages during creation and those outside Run. The destructor's DestroyWindow
        // outside Run thus posts no quit message that a later loop on this thread would pick up.
        if (self == nullptr || self->m_handler == nullptr) {
            return DefWindowProcW(window, number, wParam, lParam);
        }
        switch (number) {
            case WM_COPYDATA:
            case WM_CLOSE: {
                Message message;
                message.number = number;
                message.wParam = wParam;
                // The sender's structure and bytes are valid only while this message is handled,
                // so they are copied into the Message.
                if (number == WM_COPYDATA && lParam != 0) {
                    const COPYDATASTRUCT* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
                    message.dwData = copy->dwData;
                    const unsigned char* bytes = static_cast<const unsigned char*>(copy->lpData);
                    if (bytes != nullptr) {
                        message.data.assign(bytes, bytes + copy->cbData);
                    }
                }
                self->m_lastMessage = GetTickCount64();
                const Reply reply = (*self->m_handler)(message);
                if (reply.close) {
                    self->Stop(StopReason::Closed);
                }
                return static_cast<LRESULT>(reply.answer);
            }
            case WM_TIMER:
                if (wParam == kIdleTimer && GetTickCount64() - self->m_lastMessage >= self->m_idleMs) {
                    self->Stop(StopReason::Idle);
                }
                return 0;
            case kStopRequest:
                self->Stop(StopReason::Signal);
                return 0;
            // DestroyWindow, called by Stop, sends this before it returns; the quit message then
            // makes GetMessageW return 0 and Run return m_reason.
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                return DefWindowProcW(window, number, wParam, lParam);
        }
    }

    void Stop(StopReason reason) {
        m_reason = reason;
        KillTimer(m_window, kIdleTimer);
        DestroyWindow(m_window);
        m_window = nullptr;
    }

    std::wstring m_className;
    std::string m_name;
    HWND m_window = nullptr;
    const MessageHandler* m_handler = nullptr;
    ULONGLONG m_idleMs = 0;
    ULONGLONG m_lastMessage = 0;
    StopReason m_reason = StopReason::Closed;
};

}  // namespace

std::unique_ptr<Window> CreateTopLevelWindow(const std::string& className, std::string* error) {
    if (className.empty()) {
        *error = "empty window class name";
        return nullptr;
    }
    // If Create fails, the unique_ptr destroys the object, and the destructor undoes the steps
    // that were done.
    std::unique_ptr<Win32Window> window(new Win32Window(Wide(className), className));
    if (!window->Create(error)) {
        return nullptr;
    }
    return std::unique_ptr<Window>(window.release());
}

// Both parameters are ignored: the words come from the wide command line, so characters outside
// the process code page survive. The program's name is the first element.
std::vector<std::string> CommandLineArguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        return arguments;
    }
    for (int i = 0; i < count; ++i) {
        arguments.push_back(Utf8(words[i]));
    }
    LocalFree(words);
    return arguments;
}

std::string WorkingDirectory() {
    // With no buffer the result counts the terminator, and with a large enough one it does not:
    // for C:\hub, units is 7 and written is 6.
    const DWORD units = GetCurrentDirectoryW(0, nullptr);
    if (units == 0) {
        return std::string();
    }
    std::wstring buffer(units, L'\0');
    const DWORD written = GetCurrentDirectoryW(units, &buffer[0]);
    return Utf8(buffer.c_str(), static_cast<int>(written));
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string EnvironmentValue(const char* name) {
    const std::wstring wideName = Wide(name);
    const DWORD units = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    // A variable that is unset gives 0 here, and one set to nothing gives written == 0 below; the
    // caller gets an empty string for both.
    if (units == 0) {
        return std::string();
    }
    std::wstring buffer(units, L'\0');
    const DWORD written = GetEnvironmentVariableW(wideName.c_str(), &buffer[0], units);
    return Utf8(buffer.c_str(), static_cast<int>(written));
}

bool AppendText(const std::string& path, const std::string& text) {
    const std::wstring widePath = Wide(path);
    // The prefix is nine characters long once the escapes are resolved. A pipe must already exist
    // and is opened for plain writing; a file is created if absent, and append access alone puts
    // each write at its end.
    const bool pipe = widePath.compare(0, 9, L"\\\\.\\pipe\\") == 0;
    HANDLE file = CreateFileW(widePath.c_str(), pipe ? GENERIC_WRITE : FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, pipe ? OPEN_EXISTING : OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    // A partial write counts as failure, although some of the text may have arrived.
    return ok && written == text.size();
}

}  // namespace hub
