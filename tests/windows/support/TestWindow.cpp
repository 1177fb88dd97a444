/*
 * Runs a window on its own thread and collects the copy-data messages sent to it. The constructor
 * waits until Run has tried to create the window, so the handle is settled when it returns.
 * Procedure stores messages under m_lock, and Received copies them out. Closing leads through
 * WM_DESTROY to the quit message that ends the loop, after which the class can be unregistered.
 */
#include "support/TestWindow.h"

#include "support/Watchdog.h"

namespace wintest {

TestWindow::TestWindow(const wchar_t* className, LRESULT answer) : m_className(className), m_answer(answer) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started in the body because m_lock and m_received are declared after m_thread and must exist
    // first.
    m_thread = std::thread([this, ready] { Run(ready); });
    AwaitHandle(ready, "creating the test window");
    CloseHandle(ready);
}

TestWindow::~TestWindow() {
    // Posted, since only the creating thread may destroy a window.
    if (m_window != nullptr) PostMessageW(m_window, WM_CLOSE, 0, 0);
    m_thread.join();
    UnregisterClassW(m_className.c_str(), GetModuleHandleW(nullptr));
}

std::vector<CopyData> TestWindow::Received() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_received;
}

LRESULT CALLBACK TestWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Keeps the `this` passed to CreateWindowExW; messages that come earlier find a null self and
    // take the default branch.
    if (message == WM_NCCREATE) {
        const CREATESTRUCTW* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    TestWindow* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_COPYDATA: {
        const COPYDATASTRUCT* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        CopyData record;
        record.wParam = wParam;
        record.dwData = data->dwData;
        // The sender's data is valid only during this message, so it is copied.
        record.bytes.assign(static_cast<const char*>(data->lpData), data->cbData);
        std::lock_guard<std::mutex> hold(self->m_lock);
        self->m_received.push_back(record);
        return self->m_answer;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void TestWindow::Run(HANDLE ready) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = m_className.c_str();
    RegisterClassW(&windowClass);
    m_window = CreateWindowExW(0, m_className.c_str(), L"test window", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                               nullptr, GetModuleHandleW(nullptr), this);
    // Set even when creation failed, or the constructor would time out.
    SetEvent(ready);
    if (m_window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace wintest
