// Under Wine, against the interpreter stand-in: GilReleaseScope on each kind
// of thread, InvokeCallable with no format, an empty one and one character,
// on the calling thread and on a thread the interpreter has never seen; and
// how long the service library stays loaded, read from the loader itself in
// a test that never loads the library on its own account.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "PyStandinControl.h"
#include "callbacks/PyCallback.h"
#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "support/StandinControl.h"
#include "support/WinText.h"

namespace {

// What a thread sees: whether it holds the lock, whether it has a thread
// state, and how many thread states there are.
struct Seen {
    bool holds;
    bool hasState;
    long states;
    bool operator==(const Seen& o) const { return holds == o.holds && hasState == o.hasState && states == o.states; }
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << "{holds " << s.holds << ", state " << s.hasState << ", states " << s.states << "}";
}

Seen Look() {
    return Seen{pystandin::HoldsLock(), PyGILState_GetThisThreadState() != nullptr, pystandin::ThreadStates()};
}

struct ScopeSeen {
    Seen before, inside, after;
};

// The stand-in ends the program on any misuse of the lock (taking back a
// lock it holds, letting go of one it does not hold), so a scope that gets
// it wrong fails the whole program, not only this check.
ScopeSeen RunScope() {
    ScopeSeen s{};
    s.before = Look();
    {
        GilReleaseScope scope;
        s.inside = Look();
    }
    s.after = Look();
    return s;
}

class WindowsInterpreter : public testing::Test {
protected:
    void SetUp() override { pystandin::Start(); }
    void TearDown() override {
        EXPECT_TRUE(pystandin::HoldsLock());
        pystandin::Stop();
    }
};

TEST_F(WindowsInterpreter, ScopeOnTheThreadThatHoldsTheLockReleasesAndRestoresIt) {
    const ScopeSeen s = RunScope();
    EXPECT_EQ(s.before, (Seen{true, true, 1}));
    EXPECT_EQ(s.inside, (Seen{false, true, 1}));
    EXPECT_EQ(s.after, (Seen{true, true, 1}));
}

TEST_F(WindowsInterpreter, ScopeOnAThreadThatLetTheLockGoTouchesNothing) {
    PyThreadState* saved = PyEval_SaveThread();
    const ScopeSeen s = RunScope();
    PyEval_RestoreThread(saved);
    for (const Seen& seen : {s.before, s.inside, s.after}) EXPECT_EQ(seen, (Seen{false, true, 1}));
}

TEST_F(WindowsInterpreter, ScopeOnAThreadWithoutThreadStateTouchesNothing) {
    // Once while this thread holds the lock, once while nobody does.
    for (const bool release : {false, true}) {
        ScopeSeen s{};
        PyThreadState* saved = release ? PyEval_SaveThread() : nullptr;
        std::thread([&s] { s = RunScope(); }).join();
        if (saved != nullptr) PyEval_RestoreThread(saved);
        for (const Seen& seen : {s.before, s.inside, s.after}) EXPECT_EQ(seen, (Seen{false, false, 1})) << release;
    }
}

struct FormatCase {
    const char* name;
    bool foreign;
};
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class WindowsInvoke : public WindowsInterpreter, public testing::WithParamInterface<FormatCase> {};

TEST_P(WindowsInvoke, NoFormatAnEmptyOneAndOneCharacter) {
    std::vector<std::vector<long>> calls;
    std::vector<bool> held;
    PyObject* callable = pystandin::NewCallable([&](const std::vector<long>& args) {
        calls.push_back(args);
        held.push_back(pystandin::HoldsLock());
    });
    const long live = pystandin::LiveObjects();
    {
        PyCallback holder;
        holder.SetCallable(callable);
        auto invoke = [&holder] {
            holder.InvokeCallable(nullptr);
            holder.InvokeCallable("");
            holder.InvokeCallable("i", 7);
        };
        if (GetParam().foreign) {
            PyThreadState* saved = PyEval_SaveThread();
            std::thread(invoke).join();
            PyEval_RestoreThread(saved);
        } else {
            invoke();
        }
        holder.SetCallable(nullptr);
    }
    EXPECT_EQ(calls, (std::vector<std::vector<long>>{{}, {}, {7}}));
    EXPECT_EQ(held, (std::vector<bool>{true, true, true}));
    // The arguments built and the results are gone, the holder's reference
    // too. The foreign thread kept the state of its first call for the
    // others; Windows does not tell its end outside the loader's lock, so
    // the state stays with the interpreter, which frees it as it finalises.
    EXPECT_EQ(pystandin::LiveObjects(), live);
    EXPECT_EQ(pystandin::ThreadStates(), GetParam().foreign ? 2 : 1);
    Py_DecRef(callable);
}

INSTANTIATE_TEST_SUITE_P(Threads, WindowsInvoke,
                         testing::Values(FormatCase{"CallingThread", false}, FormatCase{"ForeignThread", true}),
                         [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// ------------------------------------------------------------ the library's lifetime

std::wstring FolderOf(const std::wstring& file) { return file.substr(0, file.find_last_of(L'\\')); }

bool Loaded(const std::wstring& library) { return GetModuleHandleW(library.c_str()) != nullptr; }

struct Variant {
    const char* name;
    const char* library;
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

class WindowsLibraryLifetime : public WindowsInterpreter, public testing::WithParamInterface<Variant> {};

// No test here loads the library itself, so what the loader holds is the
// module's own load.
TEST_P(WindowsLibraryLifetime, WithoutAKernelStaysLoadedUntilTheObjectGoes) {
    const std::wstring library = wintest::WinePath(GetParam().library);
    ASSERT_FALSE(Loaded(library)) << "loaded before the test";
    {
        PyNimboWrapper wrapper;
        EXPECT_EQ(wrapper.Init(FolderOf(library).c_str(), "sid-lifetime"), NIMBO_RESULT_E_DLL_LOAD_FAIL);
        EXPECT_TRUE(Loaded(library));
        // The check fails on the missing kernel, so nothing is released.
        EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_E_NO_INIT);
        EXPECT_TRUE(Loaded(library));
    }
    EXPECT_FALSE(Loaded(library));
}

INSTANTIATE_TEST_SUITE_P(Variants, WindowsLibraryLifetime,
                         testing::Values(Variant{"NoFactoryExport", NIMBO_TEST_STANDIN_NO_EXPORT},
                                         Variant{"NegativeFactory", NIMBO_TEST_STANDIN_NEGATIVE_FACTORY},
                                         Variant{"NullKernel", NIMBO_TEST_STANDIN_NULL_KERNEL}),
                         [](const testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST_F(WindowsInterpreter, UnInitUnloadsTheLibrary) {
    const std::wstring library = wintest::WinePath(NIMBO_TEST_STANDIN_LIBRARY);
    ASSERT_FALSE(Loaded(library)) << "loaded before the test: the module's unload could not be seen";
    PyNimboWrapper wrapper;
    ASSERT_EQ(wrapper.Init(FolderOf(library).c_str(), "sid-lifetime"), NIMBO_RESULT_S_OK);
    EXPECT_TRUE(Loaded(library));
    EXPECT_EQ(wrapper.UnInit(), NIMBO_RESULT_S_OK);
    EXPECT_FALSE(Loaded(library));
}

}  // namespace
