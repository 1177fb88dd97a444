// Windows and messages, starting programs and the network check.
#include "platform/platform.h"

#include <shellapi.h>
#include <sensapi.h>

namespace platform {

HWND FindTopLevelWindow(LPCWSTR className) {
    if (className == nullptr) return nullptr;
    return ::FindWindowW(className, nullptr);
}

LRESULT SendCopyData(HWND window, WPARAM wParam, ULONG_PTR dwData, DWORD cbData, const void* data) {
    if (window == nullptr) return 0;
    COPYDATASTRUCT message{};
    message.dwData = dwData;
    message.cbData = cbData;
    message.lpData = const_cast<void*>(data);
    return ::SendMessageW(window, WM_COPYDATA, wParam, reinterpret_cast<LPARAM>(&message));
}

bool StartProgram(LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int showCommand) {
    if (file == nullptr) return false;
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof(request);
    request.fMask = 0;
    request.lpVerb = nullptr;
    request.lpFile = file;
    request.lpParameters = parameters;
    request.lpDirectory = directory;
    request.nShow = showCommand;
    return ::ShellExecuteExW(&request) != FALSE;
}

bool IsNetworkAlive(DWORD* flags) {
    DWORD scratch = 0;
    // IsNetworkAlive sets the last error only when the query fails; a
    // missing connection leaves it as it was. Without clearing it first, an
    // error left by an earlier call on this thread would make "no
    // connection" read as a failed query.
    ::SetLastError(0);
    return ::IsNetworkAlive(flags != nullptr ? flags : &scratch) != FALSE;
}

DWORD LastErrorCode() { return ::GetLastError(); }

}  // namespace platform

static_assert(platform::kWmCopyData == WM_COPYDATA, "WM_COPYDATA");
