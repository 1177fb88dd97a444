// Windows and messages, starting programs and the network check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "platform/platform.h"
#include "support/TestWindow.h"
#include "support/Watchdog.h"
#include "support/WinText.h"

namespace {

// Runs the platform layer's window, program and network calls against real Windows objects. A
// TestWindow plays the receiving program: it gives a chosen answer and keeps the messages it got,
// which the tests compare with the bytes made here. The start test hands a child program its
// record file and event name through the environment, waits for the event and then reads the
// record. The last test lets two threads take turns to show that each has its own last error.
std::string Utf16Bytes(const std::wstring& text) {
    // The text and its terminator, UTF-16LE.
    return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t));
}

TEST(Win32Windows, FindsATopLevelWindowByClass) {
    wintest::TestWindow window(L"NimboWineTestFind", 1);
    ASSERT_NE(window.Handle(), nullptr) << "no window could be created (is the Graphics driver set?)";
    EXPECT_EQ(platform::FindTopLevelWindow(L"NimboWineTestFind"), window.Handle());
    EXPECT_EQ(platform::FindTopLevelWindow(L"NimboWineTestNoSuchClass"), nullptr);
    // FindWindowW takes a null class as "any class", so without a refusal this could return some
    // unrelated window.
    EXPECT_EQ(platform::FindTopLevelWindow(nullptr), nullptr);
}

// `answer` is used twice: the window returns it for the message, and the sender must get the same
// value back.
struct AnswerCase {
    const char* name;
    LRESULT answer;
};

class Win32CopyData : public testing::TestWithParam<AnswerCase> {};

TEST_P(Win32CopyData, DeliversTheBytesAndReturnsTheAnswer) {
    wintest::TestWindow window(L"NimboWineTestCopyData", GetParam().answer);
    ASSERT_NE(window.Handle(), nullptr);
    // The last character lies outside the 16-bit range and takes two units. The text has 19 units,
    // so with the terminator 40 bytes are sent.
    const std::wstring text = L"/P sid-1 Product \U0001F600";
    const std::string bytes = Utf16Bytes(text);
    // The length is in bytes and includes the terminator. The 0 and the 5 are looked for again
    // below as wParam and dwData.
    const LRESULT answer = platform::SendCopyData(window.Handle(), 0, 5, static_cast<DWORD>(bytes.size()), bytes.data());
    EXPECT_EQ(answer, GetParam().answer);
    const auto received = window.Received();
    ASSERT_EQ(received.size(), 1u) << "SendMessageW returns after the window handled the message";
    EXPECT_EQ(received[0].wParam, 0u);
    EXPECT_EQ(received[0].dwData, 5u);
    EXPECT_EQ(received[0].bytes, bytes);
}

// Large needs more than 32 bits: cut to 32 it would arrive as 2, so the case shows that the full
// width of LRESULT comes back.
INSTANTIATE_TEST_SUITE_P(Cases, Win32CopyData,
                         testing::Values(AnswerCase{"Accepted", 1}, AnswerCase{"Refused", 0},
                                         AnswerCase{"Large", static_cast<LRESULT>(0x100000002LL)}),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// Zero is also what a window may answer, as in the Refused case, so the result alone does not tell
// the two apart.
TEST(Win32Windows, CopyDataToNoWindowAnswersZero) {
    const char data[] = "x";
    EXPECT_EQ(platform::SendCopyData(nullptr, 0, 5, sizeof(data), data), 0);
}

// The child program records its command line and working directory.
TEST(Win32Programs, StartsWithParametersAndWorkingDirectory) {
    const std::wstring folder = wintest::MakeTempFolder(L"nimbo-start");
    ASSERT_FALSE(folder.empty());
    const std::wstring record = folder + L"\\record.txt";
    // The process id keeps test programs that run at the same time from sharing one event.
    const std::wstring eventName = L"Local\\NimboWineTestStarted-" + std::to_wstring(GetCurrentProcessId());
    // Made before the program starts, so that the name exists when the child looks for it. It is a
    // manual-reset event and not signalled at first; a signal given before the wait below begins
    // is not lost.
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(started, nullptr);
    // A child gets a copy of the environment when it starts, so both variables have to be set
    // before StartProgram.
    SetEnvironmentVariableW(L"NIMBO_TEST_RECORD", record.c_str());
    SetEnvironmentVariableW(L"NIMBO_TEST_STARTED_EVENT", eventName.c_str());

    const std::wstring exe = wintest::ProgramFolder() + L"\\nimbo_win_child_recorder.exe";
    const std::wstring parameters = L" /P sid-1 My Product";
    ASSERT_TRUE(platform::StartProgram(exe.c_str(), parameters.c_str(), folder.c_str(), SW_SHOWNORMAL));
    // The record is read only after this wait; StartProgram returning does not mean that the child
    // has written anything yet.
    wintest::AwaitHandle(started, "the started program");
    CloseHandle(started);

    const std::wstring lines = wintest::Utf8ToWide(wintest::ReadFileBytes(record));
    const std::size_t cut = lines.find(L'\n');
    ASSERT_NE(cut, std::wstring::npos) << wintest::WideToUtf8(lines);
    const std::wstring commandLine = lines.substr(0, cut);
    // The second line, without its line ends. For "ab\ncd\n" the cut is 2 and the next line end 5,
    // so 5 - 2 - 1 = 2 units are taken from position 3.
    const std::wstring directory = lines.substr(cut + 1, lines.find(L'\n', cut + 1) - cut - 1);
    // The quoted program, one blank, then the parameters as given (with
    // their own leading blank): the unquoted name arrives as two words.
    EXPECT_EQ(commandLine, L"\"" + exe + L"\" " + parameters) << wintest::WideToUtf8(commandLine);
    // Windows paths ignore case, so the child may report the folder in another spelling.
    EXPECT_EQ(_wcsicmp(directory.c_str(), folder.c_str()), 0) << wintest::WideToUtf8(directory);
    // A null value removes the variable, so programs started later do not inherit it.
    SetEnvironmentVariableW(L"NIMBO_TEST_RECORD", nullptr);
    SetEnvironmentVariableW(L"NIMBO_TEST_STARTED_EVENT", nullptr);
    wintest::RemoveTree(folder);
}

TEST(Win32Programs, NullFileIsRefused) {
    EXPECT_FALSE(platform::StartProgram(nullptr, L"", L"C:\\", SW_SHOWNORMAL));
}

TEST(Win32Network, AliveIsReported) {
    DWORD flags = 0;
    // Needs a machine with a working network connection. The flags are optional, as the call with
    // null shows.
    EXPECT_TRUE(platform::IsNetworkAlive(&flags));
    EXPECT_NE(flags, 0u) << "a live connection names its kind";
    EXPECT_TRUE(platform::IsNetworkAlive(nullptr));
}

TEST(Win32Network, LastErrorIsTheThreadsOwn) {
    // The two threads take turns through atomics only: any system call in
    // between (a wait, a thread start) could set this thread's last error
    // itself. The other thread sets its own value after this thread has
    // set and read its own, and this thread reads again after that.
    std::atomic<int> turn{0};
    // `turn` goes from 0 to 1 when this thread has set and read its value, and to 2 when the other
    // has done the same. The thread is started before SetLastError(1234), so that starting it
    // cannot overwrite that value.
    std::future<DWORD> other = std::async(std::launch::async, [&turn] {
        while (turn.load() != 1) {
        }
        SetLastError(4321);
        const DWORD seen = platform::LastErrorCode();
        turn.store(2);
        return seen;
    });
    SetLastError(1234);
    const DWORD before = platform::LastErrorCode();
    turn.store(1);
    const auto deadline = std::chrono::steady_clock::now() + wintest::kWatchdog;
    while (turn.load() != 2) {
        if (std::chrono::steady_clock::now() > deadline) wintest::DieOfTimeout("the other thread");
    }
    const DWORD after = platform::LastErrorCode();
    // The checks wait until the last read is done, because the test framework's own calls could
    // change the last error.
    EXPECT_EQ(before, 1234u);
    EXPECT_EQ(after, 1234u) << "the other thread's SetLastError reached this thread";
    EXPECT_EQ(wintest::Await(other, "the other thread"), 4321u);
}

}  // namespace
