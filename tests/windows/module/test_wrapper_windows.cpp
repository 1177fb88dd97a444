// The module's own C++ on Windows, under Wine: PyNimboWrapper's lifecycle
// against the stand-in NimboLib.dll through the real loader, outcomes and
// single-sign-on events on the library's own threads with the interpreter
// lock (of the stand-in interpreter) released and taken as the module does,
// the debug log through the real registry and debugger output, the Hub
// functions with the real registry, window messages and shell, and the
// network check.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "PyStandinControl.h"
#include "client/PyNimboWrapper.h"
#include "desktop/HubLauncher.h"
#include "desktop/NetworkCheck.h"
#include "support/DebugCapture.h"
#include "support/StandinControl.h"
#include "support/TestWindow.h"
#include "support/Watchdog.h"
#include "support/WinText.h"

namespace {

using wintest::DebugCapture;

std::wstring FolderOf(const std::wstring& file) { return file.substr(0, file.find_last_of(L'\\')); }

const std::wstring kLibrary = wintest::WinePath(NIMBO_TEST_STANDIN_LIBRARY);
const std::wstring kLibraryFolder = FolderOf(kLibrary);

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
    for (const std::wstring& l : lines)
        if (l == line) return true;
    return false;
}

std::string Dump(const std::vector<std::wstring>& lines) {
    std::string text;
    for (const std::wstring& l : lines) text += "  " + wintest::WideToUtf8(l);
    return text;
}

// The stand-in interpreter runs for each test; the test's thread is its
// main thread and holds the interpreter lock, as a Python caller does.
class WindowsModule : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(control.Loaded()) << "stand-in library " << wintest::WideToUtf8(kLibrary);
        control.Reset();
        pystandin::Start();
    }
    void TearDown() override {
        EXPECT_TRUE(pystandin::HoldsLock()) << "every method gives the interpreter lock back";
        pystandin::Stop();
    }

    wintest::StandinControl control{kLibrary};
};

// ------------------------------------------------------------ Init and UnInit

class WindowsInit : public WindowsModule, public testing::WithParamInterface<bool> {};

TEST_P(WindowsInit, LoadsTheLibraryFromTheFolder) {
    const std::wstring folder = kLibraryFolder + (GetParam() ? L"\\" : L"");
    DebugCapture capture;
    {
        PyNimboWrapper wrapper;
        EXPECT_EQ(wrapper.Init(folder.c_str(), "sid-windows"), NIMBO_RESULT_S_OK);
        // The module's copy is ours: the kernel it made is known here.
        const int32_t kernel = control.FindKernel("sid-windows");
        EXPECT_GT(kernel, 0);
        EXPECT_EQ(control.KernelState(kernel), NIMBO_STANDIN_KERNEL_INITIALIZED);
        // The Quay folder beside this program.
        const std::wstring quay = wintest::ProgramFolder() + L"\\Common\\Quay";
        EXPECT_EQ(control.LastConfigureText(1), quay);
        EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
        EXPECT_EQ(control.KernelState(kernel), NIMBO_STANDIN_KERNEL_DESTROYED);
        const auto lines = capture.Texts();
        EXPECT_TRUE(Contains(lines, L"[PyNimboWrapper] PyNimboWrapper::Init Set Quay folder to " + quay +
                                        L" ret = 0x00000000\n"))
            << Dump(lines);
        EXPECT_TRUE(Contains(lines, L"[PyNimboWrapper] PyNimboWrapper::Init finished.\n")) << Dump(lines);
    }
    EXPECT_EQ(pystandin::LiveObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Folder, WindowsInit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TrailingBackslash" : "NoTrailingBackslash";
                         });

struct LoadFailure {
    const char* name;
    std::wstring folder;
    bool loaded;  // the library loads but makes no kernel
};

class WindowsInitFailures : public WindowsModule, public testing::WithParamInterface<LoadFailure> {};

TEST_P(WindowsInitFailures, ReturnDllLoadFail) {
    const LoadFailure& c = GetParam();
    DebugCapture capture;
    PyNimboWrapper wrapper;
    EXPECT_EQ(wrapper.Init(c.folder.c_str(), "sid-failure"), NIMBO_RESULT_E_DLL_LOAD_FAIL);
    const auto lines = capture.Texts();
    if (c.loaded) {
        EXPECT_TRUE(Contains(lines, L"[PyNimboWrapper] PyNimboWrapper::Init Cannot create Nimbo.\n")) << Dump(lines);
        capture.Clear();
        EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_E_NO_INIT);
        EXPECT_TRUE(Contains(capture.Texts(),
                             L"[PyNimboWrapper] PyNimboWrapper::_CheckInitStatus The Nimbo kernel still not be created.\n"))
            << Dump(capture.Texts());
    } else {
        // The full path tried: the folder, one backslash, the file name.
        const std::wstring tried = c.folder.size() < 200 ? c.folder + L"\\NimboLib.dll" : std::wstring();
        bool found = false;
        for (const std::wstring& line : lines) {
            const std::wstring head = L"[PyNimboWrapper] PyNimboWrapper::Init Failed to load dll - ";
            if (line.compare(0, head.size(), head) != 0) continue;
            found = true;
            if (!tried.empty()) {
                EXPECT_EQ(line, head + tried + L"\n");
            }
        }
        EXPECT_TRUE(found) << Dump(lines);
        capture.Clear();
        EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_E_NO_INIT);
        EXPECT_TRUE(
            Contains(capture.Texts(), L"[PyNimboWrapper] PyNimboWrapper::_CheckInitStatus The Nimbo dll not be loaded.\n"))
            << Dump(capture.Texts());
    }
}

// An empty folder for the whole run, removed at exit.
struct EmptyFolder {
    EmptyFolder() : path(wintest::MakeTempFolder(L"nimbo-empty")) {}
    ~EmptyFolder() { wintest::RemoveTree(path); }
    std::wstring path;
};

std::vector<LoadFailure> LoadFailures() {
    static const EmptyFolder folder;
    const std::wstring& empty = folder.path;
    return {
        {"NoLibraryInTheFolder", empty, false},
        {"NoSuchFolder", empty + L"\\absent", false},
        {"FolderTooLongForTheBuffer", L"C:\\" + std::wstring(300, L'f'), false},
        {"NoFactoryExport", FolderOf(wintest::WinePath(NIMBO_TEST_STANDIN_NO_EXPORT)), true},
        {"FactoryFails", FolderOf(wintest::WinePath(NIMBO_TEST_STANDIN_NEGATIVE_FACTORY)), true},
        {"FactoryGivesNoKernel", FolderOf(wintest::WinePath(NIMBO_TEST_STANDIN_NULL_KERNEL)), true},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsInitFailures, testing::ValuesIn(LoadFailures()),
                         [](const testing::TestParamInfo<LoadFailure>& info) { return info.param.name; });

// ------------------------------------------------------------ outcomes and events

TEST_F(WindowsModule, SignInWaitsForTheOutcomeFromTheLibrarysThread) {
    PyNimboWrapper wrapper;
    ASSERT_EQ(wrapper.Init(kLibraryFolder.c_str(), "sid-signin"), NIMBO_RESULT_S_OK);
    // Delivered 100 ms after the request, on the stand-in's worker thread.
    control.QueueOutcome(1, 0, 100, 0, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    EXPECT_EQ(wrapper.SignIn(), NIMBO_RESULT_S_OK);
    // An unknown reason is stored as NIMBO_RESULT_E_UNKNOWN.
    control.QueueOutcome(2, 0x7777, 50, 0, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    EXPECT_EQ(wrapper.SignOut(), NIMBO_RESULT_E_UNKNOWN);
    // An outcome delivered before the call returns (before the wait).
    control.QueueOutcome(1, 0, 0, NIMBO_STANDIN_OUTCOME_BEFORE_RETURN, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    EXPECT_EQ(wrapper.SignIn(), NIMBO_RESULT_S_OK);
    EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
}

TEST_F(WindowsModule, SingleSignOnEventsReachTheCallableOnTheLibrarysThread) {
    PyNimboWrapper wrapper;
    ASSERT_EQ(wrapper.Init(kLibraryFolder.c_str(), "sid-sso"), NIMBO_RESULT_S_OK);
    const int32_t kernel = control.FindKernel("sid-sso");
    struct Call {
        std::vector<long> args;
        DWORD thread;
        bool held;
    };
    std::vector<Call> calls;  // written by the callable with the interpreter lock held
    PyObject* callable = pystandin::NewCallable([&calls](const std::vector<long>& args) {
        calls.push_back({args, GetCurrentThreadId(), pystandin::HoldsLock()});
    });
    wrapper.SetSSOEnable(TRUE, callable);
    Py_DECREF(callable);  // the wrapper keeps its own reference

    const long statesBefore = pystandin::ThreadStates();
    int32_t delivered[4] = {};
    // The callable needs the interpreter lock: release it while the library
    // delivers, as a Python caller blocked elsewhere would.
    Py_BEGIN_ALLOW_THREADS
    delivered[0] = control.FireEvent(kernel, 1001, 5, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, 20000);
    delivered[1] = control.FireEvent(kernel, 1002, 0, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, 20000);
    delivered[2] = control.FireEvent(kernel, 11, 2, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, 20000);
    delivered[3] = control.FireEvent(kernel, 11, 0, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, 20000);
    Py_END_ALLOW_THREADS
    for (int32_t d : delivered) EXPECT_EQ(d, 1);
    ASSERT_EQ(calls.size(), 3u) << "1001, 1002 and the expired token (11 with reason 2); 11 with 0 is not forwarded";
    EXPECT_EQ(calls[0].args, std::vector<long>({1001}));
    EXPECT_EQ(calls[1].args, std::vector<long>({1002}));
    EXPECT_EQ(calls[2].args, std::vector<long>({11}));
    for (const Call& call : calls) {
        EXPECT_NE(call.thread, GetCurrentThreadId()) << "called on the library's thread";
        EXPECT_TRUE(call.held) << "called with the interpreter lock";
    }
    EXPECT_EQ(pystandin::ThreadStates(), statesBefore + 1)
        << "the library's thread keeps one state for all its events, and Windows leaves it to the interpreter";
    wrapper.SetSSOEnable(FALSE, nullptr);
    EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
}

TEST_F(WindowsModule, BurstsFromManyLibraryThreadsWhileASignInWaits) {
    PyNimboWrapper wrapper;
    ASSERT_EQ(wrapper.Init(kLibraryFolder.c_str(), "sid-burst"), NIMBO_RESULT_S_OK);
    const int32_t kernel = control.FindKernel("sid-burst");
    std::atomic<long> calls{0};
    std::atomic<long> onMainThread{0};
    const DWORD mainThread = GetCurrentThreadId();
    PyObject* callable = pystandin::NewCallable([&](const std::vector<long>& args) {
        if (args == std::vector<long>({1002})) ++calls;
        if (GetCurrentThreadId() == mainThread) ++onMainThread;
    });
    wrapper.SetSSOEnable(TRUE, callable);
    Py_DECREF(callable);
    const long statesBefore = pystandin::ThreadStates();

    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    const int32_t codes[] = {1002, 6};  // single sign-out, and a notification that is only logged
    const int32_t reasons[] = {0, 7};
    const int32_t burst = control.BurstStart(kernel, codes, reasons, 2, kEach, kThreads);
    ASSERT_GT(burst, 0);
    // Meanwhile a sign-in waits for its own outcome, with the lock released.
    control.QueueOutcome(1, 0, 30, 0, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    EXPECT_EQ(wrapper.SignIn(), NIMBO_RESULT_S_OK);
    int32_t ended = 0;
    int64_t attempted = 0;
    int64_t delivered = 0;
    Py_BEGIN_ALLOW_THREADS
    ended = control.BurstWait(burst, 20000, &attempted, &delivered);
    Py_END_ALLOW_THREADS
    ASSERT_EQ(ended, 1) << "the burst did not end";
    EXPECT_EQ(delivered, kThreads * kEach);
    EXPECT_EQ(calls.load(), kThreads * kEach / 2) << "every single sign-out reached the callable";
    EXPECT_EQ(onMainThread.load(), 0);
    // One state per burst thread, left to the interpreter as the thread ended.
    EXPECT_EQ(pystandin::ThreadStates(), statesBefore + kThreads);
    wrapper.SetSSOEnable(FALSE, nullptr);
    EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
}

struct Raised {
    const char* name;
    PyObject* type;
};

class WindowsCallableErrors : public WindowsModule, public testing::WithParamInterface<Raised> {};

TEST_P(WindowsCallableErrors, ArePrintedAndTheCallableStays) {
    PyNimboWrapper wrapper;
    ASSERT_EQ(wrapper.Init(kLibraryFolder.c_str(), "sid-raise"), NIMBO_RESULT_S_OK);
    const int32_t kernel = control.FindKernel("sid-raise");
    std::atomic<int> calls{0};
    PyObject* callable = pystandin::NewCallable([&calls](const std::vector<long>&) { ++calls; }, GetParam().type);
    wrapper.SetSSOEnable(TRUE, callable);
    Py_DECREF(callable);
    const long printed = pystandin::PrintedErrors();
    Py_BEGIN_ALLOW_THREADS
    control.FireEvent(kernel, 1001, 0, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, 20000);
    control.FireEvent(kernel, 1002, 0, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, 20000);
    Py_END_ALLOW_THREADS
    EXPECT_EQ(calls.load(), 2) << "the process goes on and the callable is kept";
    EXPECT_EQ(pystandin::PrintedErrors(), printed + 2);
    wrapper.SetSSOEnable(FALSE, nullptr);
    EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, WindowsCallableErrors,
                         testing::Values(Raised{"RuntimeError", PyExc_RuntimeError},
                                         Raised{"SystemExit", PyExc_SystemExit}),
                         [](const testing::TestParamInfo<Raised>& info) { return info.param.name; });

TEST_F(WindowsModule, ProfileArrivesAsADictionary) {
    PyNimboWrapper wrapper;
    ASSERT_EQ(wrapper.Init(kLibraryFolder.c_str(), "sid-profile"), NIMBO_RESULT_S_OK);
    control.QueueOutcome(1, 0, 0, 0, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    ASSERT_EQ(wrapper.SignIn(), NIMBO_RESULT_S_OK);
    control.QueueOutcome(4, 0, 20, 0, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    PyObject* info = wrapper.GetUserInfo();
    ASSERT_TRUE(pystandin::IsDict(info));
    EXPECT_EQ(pystandin::DictSize(info), 5u);
    EXPECT_NE(pystandin::DictText(info, "UserID"), "<none>");
    Py_DECREF(info);
    EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
}

// ------------------------------------------------------------ desktop helpers

TEST_F(WindowsModule, NetworkIsAliveWithoutALogLine) {
    PyNimboWrapper wrapper;  // loads the log switch (on, as the runner set it)
    DebugCapture capture;
    EXPECT_EQ(CheckIsNetworkAlive(), TRUE);
    EXPECT_TRUE(capture.Lines().empty()) << Dump(capture.Texts());
}

}  // namespace
