// LaunchHub with the stand-in Hub program (standin/hub) in a process of its
// own: the first call starts it through the shell, the second finds its
// window and informs it by WM_COPYDATA across processes. The Hub records
// what reaches it (one JSON object per line) and says on a named pipe when
// its window exists.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "PyStandinControl.h"
#include "desktop/HubLauncher.h"
#include "diagnostics/DumpMsg.h"
#include "support/DebugCapture.h"
#include "support/StandinControl.h"
#include "support/Watchdog.h"
#include "support/WinText.h"

namespace {

const wchar_t kHubKey[] = L"SOFTWARE\\Brightfold\\Dockhand";
const std::wstring kHubProgram = wintest::WinePath(NIMBO_TEST_HUB_PATH);

void SetHubValue(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kHubKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// JSON string contents as the Hub writes them (backslashes doubled).
std::string JsonEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Reads what one writer sends to a new inbound pipe, within the watchdog.
class ReadyPipe {
public:
    ReadyPipe()
        : m_name(L"\\\\.\\pipe\\nimbo-wine-hub-ready-" + std::to_wstring(GetCurrentProcessId())),
          m_pipe(CreateNamedPipeW(m_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                                  1, 0, 4096, 0, nullptr)),
          m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~ReadyPipe() {
        if (m_pipe != INVALID_HANDLE_VALUE) {
            CancelIo(m_pipe);
            CloseHandle(m_pipe);
        }
        CloseHandle(m_event);
    }
    ReadyPipe(const ReadyPipe&) = delete;
    ReadyPipe& operator=(const ReadyPipe&) = delete;

    bool Valid() const { return m_pipe != INVALID_HANDLE_VALUE && m_event != nullptr; }
    const std::wstring& Name() const { return m_name; }

    // Starts waiting for the writer; call before the writer can start.
    void Listen() {
        m_overlapped = OVERLAPPED{};
        m_overlapped.hEvent = m_event;
        if (!ConnectNamedPipe(m_pipe, &m_overlapped) && GetLastError() == ERROR_PIPE_CONNECTED) SetEvent(m_event);
    }

    // The text written, up to the writer closing its end.
    std::string Read() {
        wintest::AwaitHandle(m_event, "the Hub's ready line");
        std::string text;
        for (;;) {
            char buffer[256];
            DWORD got = 0;
            m_overlapped = OVERLAPPED{};
            ResetEvent(m_event);
            m_overlapped.hEvent = m_event;
            if (!ReadFile(m_pipe, buffer, sizeof(buffer), &got, &m_overlapped)) {
                if (GetLastError() != ERROR_IO_PENDING) break;
                wintest::AwaitHandle(m_event, "reading the Hub's ready line");
                if (!GetOverlappedResult(m_pipe, &m_overlapped, &got, FALSE)) break;
            }
            text.append(buffer, got);
            if (!text.empty() && text.back() == '\n') break;
        }
        return text;
    }

private:
    std::wstring m_name;
    HANDLE m_pipe;
    HANDLE m_event;
    OVERLAPPED m_overlapped{};
};

class WindowsHubProcess : public testing::Test {
protected:
    void SetUp() override {
        pystandin::Start();
        LoadDumpMsgSwitch();
        m_folder = wintest::MakeTempFolder(L"nimbo-hub-process");
    }
    void TearDown() override {
        // The values the runner wrote.
        SetHubValue(L"InstallPath", wintest::ProgramFolder());
        SetHubValue(L"InstallApp", L"nimbo_win_child_recorder.exe");
        for (const wchar_t* name : {L"NIMBO_HUB_RECORD", L"NIMBO_HUB_READY", L"NIMBO_HUB_ANSWER", L"NIMBO_HUB_IDLE_SECONDS"})
            SetEnvironmentVariableW(name, nullptr);
        wintest::RemoveTree(m_folder);
        pystandin::Stop();
    }
    std::wstring m_folder;
};

TEST_F(WindowsHubProcess, IsStartedThenInformedAcrossProcesses) {
    ASSERT_EQ(FindWindowW(L"DockhandClass", nullptr), nullptr) << "a Hub window is already there";
    const std::wstring hubFolder = kHubProgram.substr(0, kHubProgram.find_last_of(L'\\'));
    const std::wstring hubApp = kHubProgram.substr(kHubProgram.find_last_of(L'\\') + 1);
    SetHubValue(L"InstallPath", hubFolder);
    SetHubValue(L"InstallApp", hubApp);
    const std::wstring record = m_folder + L"\\hub.jsonl";
    ReadyPipe ready;
    ASSERT_TRUE(ready.Valid());
    // The Hub takes its options from the environment that it inherits.
    SetEnvironmentVariableW(L"NIMBO_HUB_RECORD", record.c_str());
    SetEnvironmentVariableW(L"NIMBO_HUB_READY", ready.Name().c_str());
    SetEnvironmentVariableW(L"NIMBO_HUB_ANSWER", L"7");
    SetEnvironmentVariableW(L"NIMBO_HUB_IDLE_SECONDS", L"60");

    ready.Listen();
    EXPECT_EQ(LaunchHub(L"sid-hub", L"Hub Product"), TRUE);  // started
    const std::string line = ready.Read();
    unsigned long pid = 0;
    ASSERT_EQ(sscanf(line.c_str(), "ready %lu", &pid), 1) << line;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(process, nullptr);

    HWND window = FindWindowW(L"DockhandClass", nullptr);
    ASSERT_NE(window, nullptr);
    wintest::DebugCapture capture;
    EXPECT_EQ(LaunchHub(L"sid-hub", L"Hub Product"), TRUE);  // informed; the Hub answers 7
    const auto lines = capture.Texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), L"[PyNimboWrapper] _SendProductInfoToHub SendMessage to Hub result: 7\n");

    DWORD_PTR answer = 0;
    SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, wintest::kWatchdogMs, &answer);
    wintest::AwaitHandle(process, "the Hub ending after WM_CLOSE");
    CloseHandle(process);

    const std::string records = wintest::ReadFileBytes(record);
    const std::string folder = JsonEscaped(wintest::WideToUtf8(hubFolder));
    // Started by the shell from its install folder, the name unquoted.
    EXPECT_NE(records.find("\"argv\":[\"" + JsonEscaped(wintest::WideToUtf8(kHubProgram)) +
                           "\",\"/P\",\"sid-hub\",\"Hub\",\"Product\"]"),
              std::string::npos)
        << records;
    EXPECT_NE(records.find("\"cwd\":\"" + folder + "\""), std::string::npos) << records;
    // One WM_COPYDATA with dwData 5 and the text, answered with 7.
    EXPECT_NE(records.find("\"number\":74,\"wParam\":0,\"dwData\":5,"), std::string::npos) << records;
    EXPECT_NE(records.find("\"text\":\"/P sid-hub Hub Product\",\"answer\":7"), std::string::npos) << records;
    EXPECT_NE(records.find("{\"event\":\"stop\",\"reason\":\"closed\"}"), std::string::npos) << records;
}

}  // namespace
