// IsHubInstalled and LaunchHub on Windows: the Hub's location from the
// 32-bit registry view, WM_COPYDATA to a running Hub's window, and the start
// through the shell. The runner writes, with `reg add`:
//   /reg:32  HKLM\SOFTWARE\Brightfold\Dockhand  InstallPath = this program's folder,
//                                               InstallApp = nimbo_win_child_recorder.exe
//   /reg:64  the same key naming C:\NimboWrongView\wrong-view.exe, never to be used
// Tests that change the 32-bit values put these back.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "PyStandinControl.h"
#include "desktop/HubLauncher.h"
#include "diagnostics/DumpMsg.h"
#include "support/DebugCapture.h"
#include "support/TestWindow.h"
#include "support/Watchdog.h"
#include "support/WinText.h"

namespace {

// Runs IsHubInstalled and LaunchHub against real registry values, a real window and a real child
// process, and judges them by return value and by the log lines they write. The WindowsHub fixture
// turns the log on before each test and writes both registry values again afterwards, so a test
// may damage the key freely. The key is machine-wide and the window class is shared, so these
// tests must not run beside one another. LaunchHub has two ways to succeed: a window that answers
// its message, or a start of the installed program.
const wchar_t kHubKey[] = L"SOFTWARE\\Brightfold\\Dockhand";
const wchar_t kRecorder[] = L"nimbo_win_child_recorder.exe";

// Creates the key if it is absent, which lets TearDown rebuild it after the No32BitKey case. A
// failed ASSERT leaves only this helper; the calling test goes on.
void SetHubValue(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHubKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // REG_SZ data is sized in bytes with the terminator: "h.exe" is 5 units, so (5 + 1) * 2 = 12
    // bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// A key that is already gone counts as deleted, so this returns quietly.
void DeleteHubValue(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHubKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return;
    RegDeleteValueW(key, name);
    RegCloseKey(key);
}

// Gives the raw bytes with the two of the terminator, so the comparison also proves that the
// terminator was sent. The zero bytes inside survive because the length is passed explicitly.
std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
}

// Strips the prefix where a line has it and keeps other lines as they are, so an unexpected line
// still shows up in a comparison.
std::vector<std::wstring> Without(const std::vector<std::wstring>& lines, const wchar_t* prefix) {
    std::vector<std::wstring> out;
    for (const std::wstring& l : lines) out.push_back(l.compare(0, wcslen(prefix), prefix) == 0 ? l.substr(wcslen(prefix)) : l);
    return out;
}

class WindowsHub : public testing::Test {
protected:
    void SetUp() override {
        pystandin::Start();
        LoadDumpMsgSwitch();  // on, as the runner set it
        ASSERT_TRUE(IsDumpMsgOn());
    }
    void TearDown() override {
        SetHubValue(L"InstallPath", wintest::ProgramFolder());
        SetHubValue(L"InstallApp", kRecorder);
        EXPECT_TRUE(pystandin::HoldsLock());
        pystandin::Stop();
    }
};

TEST_F(WindowsHub, InstalledPerThe32BitView) { EXPECT_EQ(IsHubInstalled(), TRUE); }

// One way to spoil the registry values; lambdas that capture nothing convert to the plain function
// pointer.
struct NotInstalled {
    const char* name;
    void (*change)();
};

class WindowsHubNotInstalled : public WindowsHub, public testing::WithParamInterface<NotInstalled> {};

TEST_P(WindowsHubNotInstalled, IsReportedAndNothingIsStarted) {
    GetParam().change();
    EXPECT_EQ(IsHubInstalled(), FALSE);
    wintest::DebugCapture capture;
    EXPECT_EQ(LaunchHub(L"sid-1", L"Product"), FALSE);
    const auto lines = Without(capture.Texts(), L"[PyNimboWrapper] ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"LaunchHub Failed to get Hub install path. Hub might not install.\n");
}

// The lengths sit around the 259-unit limit. The first long folder has 3 + 257 = 260 units and is
// too long by itself. The second has 253 and fits, but with a backslash and the 28 units of the
// recorder's name it makes 282.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsHubNotInstalled,
    testing::Values(
        // Only the 64-bit view names the Hub then.
        NotInstalled{"No32BitKey", [] { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kHubKey, KEY_WOW64_32KEY, 0); }},
        NotInstalled{"NoInstallApp", [] { DeleteHubValue(L"InstallApp"); }},
        NotInstalled{"InstallPathOf260Units", [] { SetHubValue(L"InstallPath", L"C:\\" + std::wstring(257, L'p')); }},
        NotInstalled{"JoinPast259Units", [] { SetHubValue(L"InstallPath", L"C:\\" + std::wstring(250, L'p')); }}),
    [](const testing::TestParamInfo<NotInstalled>& info) { return info.param.name; });

TEST_F(WindowsHub, InstallPathOf259UnitsIsUsed) {
    SetHubValue(L"InstallPath", L"C:\\" + std::wstring(256, L'p'));
    // Even this short name cannot fit: 259 + 1 + 5 = 265 units.
    SetHubValue(L"InstallApp", L"h.exe");
    // The folder is read (259 units fit): the join with the app name is
    // what fails, not the read of the folder.
    wintest::DebugCapture capture;
    EXPECT_EQ(IsHubInstalled(), FALSE);
    const auto lines = Without(capture.Texts(), L"[PyNimboWrapper] ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"_GetHubInstallExePath PathCombine failed, might the string buffer is not enough.\n");
    for (const std::wstring& line : lines) {
        EXPECT_NE(line, L"_GetHubInstallExePath Failed to get install folder\n");
    }
    // The longest join that works: 253 + 1 + 5 = 259. Nothing here creates that file, so TRUE does
    // not depend on its existence.
    SetHubValue(L"InstallPath", L"C:\\" + std::wstring(250, L'p'));  // 253 units
    SetHubValue(L"InstallApp", L"a.exe");                              // joined: 259
    EXPECT_EQ(IsHubInstalled(), TRUE);
}

// What the window returns for the message, and what LaunchHub must make of it.
struct WindowAnswer {
    const char* name;
    LRESULT answer;
    BOOL result;
};

class WindowsHubRunning : public WindowsHub, public testing::WithParamInterface<WindowAnswer> {};

TEST_P(WindowsHubRunning, IsInformedByCopyData) {
    wintest::TestWindow hub(L"DockhandClass", GetParam().answer);
    ASSERT_NE(hub.Handle(), nullptr);
    wintest::DebugCapture capture;
    const std::wstring sid = L"sid-\U0001F600";
    EXPECT_EQ(LaunchHub(sid.c_str(), L"My Product"), GetParam().result);
    const auto received = hub.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].wParam, 0u);
    EXPECT_EQ(received[0].dwData, 5u);
    // U+1F600 travels as its two UTF-16 units; the name is not quoted.
    EXPECT_EQ(received[0].bytes, Utf16Bytes(L"/P sid-\xD83D\xDE00 My Product"));
    const auto lines = Without(capture.Texts(), L"[PyNimboWrapper] ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"_SendProductInfoToHub SendMessage to Hub result: " +
                                std::to_wstring(static_cast<int>(GetParam().answer)) + L"\n");
}

INSTANTIATE_TEST_SUITE_P(Answers, WindowsHubRunning,
                         testing::Values(WindowAnswer{"Accepted", 1, TRUE}, WindowAnswer{"Refused", 0, FALSE}),
                         [](const testing::TestParamInfo<WindowAnswer>& info) { return info.param.name; });

TEST_F(WindowsHub, IsStartedFromItsInstallFolderWhenNotRunning) {
    // A window of this class would receive the message instead, and the start would never be
    // tried.
    ASSERT_EQ(FindWindowW(L"DockhandClass", nullptr), nullptr) << "a Hub window is already there";
    const std::wstring folder = wintest::MakeTempFolder(L"nimbo-hub");
    const std::wstring record = folder + L"\\record.txt";
    const std::wstring eventName = L"Local\\NimboWineHubStarted-" + std::to_wstring(GetCurrentProcessId());
    // Manual reset and unsignalled at first, so a signal given before the wait begins is not lost.
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(started, nullptr);
    // Set before LaunchHub, because a child process gets its environment as it starts.
    SetEnvironmentVariableW(L"NIMBO_TEST_RECORD", record.c_str());
    SetEnvironmentVariableW(L"NIMBO_TEST_STARTED_EVENT", eventName.c_str());

    wintest::DebugCapture capture;
    EXPECT_EQ(LaunchHub(L"sid-1", L"My Product"), TRUE);
    // LaunchHub does not wait for the child to finish its work, so the record is read only after
    // the event.
    wintest::AwaitHandle(started, "the Hub started by LaunchHub");
    CloseHandle(started);

    const std::wstring install = wintest::ProgramFolder();  // from the 32-bit view
    const std::wstring exe = install + L"\\" + kRecorder;
    const std::wstring lines = wintest::Utf8ToWide(wintest::ReadFileBytes(record));
    const std::size_t cut = lines.find(L'\n');
    ASSERT_NE(cut, std::wstring::npos);
    // Two spaces, because the parameter string itself begins with one, as the log line below shows
    // too.
    EXPECT_EQ(lines.substr(0, cut), L"\"" + exe + L"\"  /P sid-1 My Product");
    // The second line of the record, without its newline: for "ab\ncd\n" cut is 2, the next
    // newline is at 5, and 5 - 2 - 1 = 2 units are taken. With no second newline the count is huge
    // and substr stops at the end.
    const std::wstring directory = lines.substr(cut + 1, lines.find(L'\n', cut + 1) - cut - 1);
    EXPECT_EQ(_wcsicmp(directory.c_str(), install.c_str()), 0) << wintest::WideToUtf8(directory);

    // The whole log in order, so an extra or missing line fails. The install path is looked up
    // twice, once before the window check and again for the start.
    const std::vector<std::wstring> expected = {
        L"LaunchHub Start to launch Hub, param: sid-1, productname:My Product\n",
        L"_GetHubInstallExePath Start\n",
        L"_GetHubInstallFolder Start\n",
        L"_IsHubLaunched Start.\n",
        L"_LaunchHubImpl Start.\n",
        L"_GetHubInstallExePath Start\n",
        L"_GetHubInstallFolder Start\n",
        L"_LaunchHubImpl execute file = " + exe + L", param =  /P sid-1 My Product\n",
        L"_GetHubInstallFolder Start\n",
    };
    EXPECT_EQ(Without(capture.Texts(), L"[PyNimboWrapper] "), expected);

    // A null value removes the variable, so children of later tests do not inherit it.
    SetEnvironmentVariableW(L"NIMBO_TEST_RECORD", nullptr);
    SetEnvironmentVariableW(L"NIMBO_TEST_STARTED_EVENT", nullptr);
    wintest::RemoveTree(folder);
}

}  // namespace
