// Init's loading rules on Windows, through the real loader: an empty or
// relative folder is taken against the current folder of the call, and a
// NimboLib.dll that only a search along PATH would find is never loaded.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "PyStandinControl.h"
#include "client/PyNimboWrapper.h"
#include "support/DebugCapture.h"
#include "support/StandinControl.h"
#include "support/WinText.h"

namespace {

// Cut at the last backslash, so the folder carries no trailing one; the relative-folder test
// counts on that when it cuts this folder again to get its parent.
const std::wstring kStandin = wintest::WinePath(NIMBO_TEST_STANDIN_LIBRARY);
const std::wstring kStandinFolder = kStandin.substr(0, kStandin.find_last_of(L'\\'));
const wchar_t kFailed[] = L"[PyNimboWrapper] PyNimboWrapper::Init Failed to load dll - ";

std::wstring CurrentFolder() {
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    return std::wstring(buffer, n);
}

// Returns what follows the failure prefix on each matching line: the path tried plus the log's
// newline, which is why expected values end in "\n". A line shorter than the prefix compares
// unequal and is skipped.
std::vector<std::wstring> FailureLines(const wintest::DebugCapture& capture) {
    std::vector<std::wstring> out;
    const std::wstring head = kFailed;
    for (const std::wstring& line : capture.Texts()) {
        if (line.compare(0, head.size(), head) == 0) out.push_back(line.substr(head.size()));
    }
    return out;
}

// The stand-in library's folder on PATH, an empty scratch folder as the
// current folder, the stand-in interpreter running.
class WindowsInitLoading : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_control.Loaded()) << wintest::WideToUtf8(kStandin);
        m_control.Reset();
        m_previous = CurrentFolder();
        m_scratch = wintest::MakeTempFolder(L"nimbo-init-loading");
        ASSERT_FALSE(m_scratch.empty());
        ASSERT_TRUE(SetCurrentDirectoryW(m_scratch.c_str()));
        const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
        // The size query counts the terminator, so a PATH of 5 characters gives 6 and a string of
        // 7 with two trailing nulls. Uses therefore go through c_str(), which stops at the first
        // null.
        m_path.resize(length + 1);
        GetEnvironmentVariableW(L"PATH", &m_path[0], length + 1);
        // Putting the folder first gives a search along PATH a library to find; without it, a load
        // failure would prove nothing about the search rule.
        ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (kStandinFolder + L";" + m_path.c_str()).c_str()));
        pystandin::Start();
    }
    void TearDown() override {
        pystandin::Stop();
        SetEnvironmentVariableW(L"PATH", m_path.c_str());
        // Leave the scratch folder before removing it: Windows won't delete a folder that is a
        // process's current one.
        SetCurrentDirectoryW(m_previous.c_str());
        wintest::RemoveTree(m_scratch);
    }

    wintest::StandinControl m_control{kStandin};
    std::wstring m_previous;
    std::wstring m_scratch;
    std::wstring m_path;
};

TEST_F(WindowsInitLoading, EmptyFolderIsTheCurrentFolderNeverThePath) {
    wintest::DebugCapture capture;
    PyNimboWrapper wrapper;
    EXPECT_EQ(wrapper.Init(L"", "sid-loading"), NIMBO_RESULT_E_DLL_LOAD_FAIL) << "loaded along PATH";
    EXPECT_LE(m_control.FindKernel("sid-loading"), 0) << "a kernel was made";
    const std::vector<std::wstring> failed = FailureLines(capture);
    ASSERT_EQ(failed.size(), 1u);
    // The expected path is built from the folder as the system reports it, and compared without
    // case, since Windows paths may differ in case alone.
    EXPECT_EQ(_wcsicmp(failed[0].c_str(), (CurrentFolder() + L"\\NimboLib.dll\n").c_str()), 0)
        << wintest::WideToUtf8(failed[0]);
}

TEST_F(WindowsInitLoading, RelativeFolderIsTakenAgainstTheCurrentFolderOfTheCall) {
    const std::wstring parent = kStandinFolder.substr(0, kStandinFolder.find_last_of(L'\\'));
    // The 1 skips the backslash: "Z:\a\b" splits into parent "Z:\a" and name "b".
    const std::wstring name = kStandinFolder.substr(parent.size() + 1);
    wintest::DebugCapture capture;
    {
        PyNimboWrapper wrapper;
        EXPECT_EQ(wrapper.Init(name.c_str(), "sid-elsewhere"), NIMBO_RESULT_E_DLL_LOAD_FAIL);
        const std::vector<std::wstring> failed = FailureLines(capture);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(_wcsicmp(failed[0].c_str(), (CurrentFolder() + L"\\" + name + L"\\NimboLib.dll\n").c_str()), 0)
            << wintest::WideToUtf8(failed[0]);
    }
    ASSERT_TRUE(SetCurrentDirectoryW(parent.c_str()));
    {
        PyNimboWrapper wrapper;
        EXPECT_EQ(wrapper.Init(name.c_str(), "sid-relative"), NIMBO_RESULT_S_OK);
        EXPECT_GT(m_control.FindKernel("sid-relative"), 0);
        EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
    }
}

}  // namespace
