// A top-level window of a given class on a thread of its own, with a
// message loop, that records the WM_COPYDATA messages it receives and
// answers them with a set value.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

struct CopyData {
    WPARAM wParam = 0;
    ULONG_PTR dwData = 0;
    std::string bytes;
};

class TestWindow {
public:
    TestWindow(const wchar_t* className, LRESULT answer);
    ~TestWindow();  // closes the window and ends its thread
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND Handle() const { return m_window; }
    std::vector<CopyData> Received() const;

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Run(HANDLE ready);

    std::wstring m_className;
    LRESULT m_answer;
    HWND m_window = nullptr;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<CopyData> m_received;
};

}  // namespace wintest
