// The edges of Init's loading and of the network check with the real
// Win32 calls: where the library's path comes from (full paths against the
// current folder of the call), the loading rules (never a search along
// PATH, dependencies from the library's own folder and from folders added
// with AddDllDirectory), the Quay folder beside this program, and a last
// error left over from earlier calls that must not turn a missing
// connection into a failed query.
//
// This program has a folder of its own, with the stand-in sensapi.dll
// beside it: its IsNetworkAlive answers as the test asks.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "client/LibraryPath.h"
#include "desktop/NetworkCheck.h"
#include "diagnostics/DumpMsg.h"
#include "platform/platform.h"
#include "support/DebugCapture.h"
#include "support/WinText.h"

namespace {

std::wstring FromBuildPath(const char* buildPath) {
    const bool hasDrive = buildPath[0] != '\0' && buildPath[1] == ':';
    std::wstring path = hasDrive ? L"" : L"Z:";
    for (const char* p = buildPath; *p != '\0'; ++p) path.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
    return path;
}

std::wstring FolderOf(const std::wstring& file) { return file.substr(0, file.find_last_of(L'\\')); }

const std::wstring kDependent = FromBuildPath(NIMBO_TEST_FIXTURE_DEPENDENT);
const std::wstring kDependency = FromBuildPath(NIMBO_TEST_FIXTURE_DEPENDENCY);
const std::wstring kPlainModule = FromBuildPath(NIMBO_TEST_FIXTURE_MODULE);

std::wstring CurrentFolder() {
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    return std::wstring(buffer, n);
}

std::wstring Joined(std::wstring folder, const wchar_t* name) {
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder + name;
}

// A scratch folder, the current folder while the test runs.
class InScratch : public testing::Test {
protected:
    void SetUp() override {
        m_previous = CurrentFolder();
        m_scratch = wintest::MakeTempFolder(L"nimbo-hardening");
        ASSERT_FALSE(m_scratch.empty());
        ASSERT_TRUE(SetCurrentDirectoryW(m_scratch.c_str()));
        m_here = CurrentFolder();
    }
    void TearDown() override {
        SetCurrentDirectoryW(m_previous.c_str());
        wintest::RemoveTree(m_scratch);
    }
    std::wstring MakeFolder(const wchar_t* name) {
        const std::wstring folder = Joined(m_scratch, name);
        EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << wintest::WideToUtf8(folder);
        return folder;
    }

    std::wstring m_previous;
    std::wstring m_scratch;
    std::wstring m_here;
};

// ------------------------------------------------------------ the library's path

struct PathCase {
    const char* name;
    const wchar_t* folder;    // "@" for the scratch folder
    const wchar_t* expected;  // "@" for the current folder
};

std::wstring Expand(const wchar_t* text, const std::wstring& at) {
    std::wstring out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        if (*p == L'@') {
            out += at;
        } else {
            out += *p;
        }
    }
    return out;
}

class Win32LibraryPath : public InScratch, public testing::WithParamInterface<PathCase> {};

TEST_P(Win32LibraryPath, FullPathOfTheLibraryFile) {
    const std::wstring folder = Expand(GetParam().folder, m_here);
    WCHAR path[MAX_PATH];
    WString tried;
    ASSERT_TRUE(BuildLibraryPath(folder.c_str(), path, &tried));
    EXPECT_EQ(_wcsicmp(path, Expand(GetParam().expected, m_here).c_str()), 0) << wintest::WideToUtf8(path);
    EXPECT_TRUE(tried.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Win32LibraryPath,
    testing::Values(PathCase{"Full", L"@\\lib", L"@\\lib\\NimboLib.dll"},
                    PathCase{"FullEndingInABackslash", L"@\\lib\\", L"@\\lib\\NimboLib.dll"},
                    PathCase{"ForwardSlashes", L"@/lib/x", L"@\\lib\\x\\NimboLib.dll"},
                    PathCase{"Empty", L"", L"@\\NimboLib.dll"},
                    PathCase{"Relative", L"lib", L"@\\lib\\NimboLib.dll"},
                    PathCase{"RelativeUpwards", L"lib\\..\\other", L"@\\other\\NimboLib.dll"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST_F(InScratch, RelativeFolderIsTakenAgainstTheCurrentFolderOfTheCall) {
    const std::wstring first = MakeFolder(L"first");
    const std::wstring second = MakeFolder(L"second");
    WCHAR path[MAX_PATH];
    ASSERT_TRUE(SetCurrentDirectoryW(first.c_str()));
    ASSERT_TRUE(BuildLibraryPath(L"lib", path, nullptr));
    EXPECT_EQ(_wcsicmp(path, (CurrentFolder() + L"\\lib\\NimboLib.dll").c_str()), 0) << wintest::WideToUtf8(path);
    ASSERT_TRUE(SetCurrentDirectoryW(second.c_str()));
    ASSERT_TRUE(BuildLibraryPath(L"lib", path, nullptr));
    EXPECT_EQ(_wcsicmp(path, (CurrentFolder() + L"\\lib\\NimboLib.dll").c_str()), 0) << wintest::WideToUtf8(path);
}

TEST_F(InScratch, PathsLongerThanTheBufferFailWithThePathMeant) {
    // "\NimboLib.dll" is 13 units; the buffer holds 259 and the terminator.
    const std::wstring fits = L"C:\\" + std::wstring(259 - 13 - 3, L'f');
    WCHAR path[MAX_PATH];
    WString tried;
    ASSERT_TRUE(BuildLibraryPath(fits.c_str(), path, &tried));
    EXPECT_EQ(wcslen(path), 259u);
    const std::wstring longer = fits + L"g";
    EXPECT_FALSE(BuildLibraryPath(longer.c_str(), path, &tried));
    EXPECT_EQ(tried, longer + L"\\NimboLib.dll");
    EXPECT_EQ(path[0], 0);
    // Relative: short alone, too long once full.
    const std::wstring relative(259 - 13 - 2, L'r');
    EXPECT_FALSE(BuildLibraryPath(relative.c_str(), path, &tried));
    EXPECT_EQ(_wcsicmp(tried.c_str(), (m_here + L"\\" + relative + L"\\NimboLib.dll").c_str()), 0)
        << wintest::WideToUtf8(tried);
}

// ------------------------------------------------------------ loading rules

TEST_F(InScratch, AnEmptyFolderNeverFindsALibraryOnThePath) {
    // A loadable "NimboLib.dll" in a folder on PATH, none in the current
    // folder: the plain loader, given the bare name, would take that one.
    const std::wstring onPath = MakeFolder(L"on-path");
    ASSERT_TRUE(CopyFileW(kPlainModule.c_str(), Joined(onPath, L"NimboLib.dll").c_str(), FALSE));
    const DWORD oldLength = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::vector<wchar_t> oldPath(oldLength + 1);
    GetEnvironmentVariableW(L"PATH", oldPath.data(), oldLength + 1);
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (onPath + L";" + oldPath.data()).c_str()));
    HMODULE searched = LoadLibraryW(L"NimboLib.dll");
    ASSERT_NE(searched, nullptr) << "the set-up must let a search find the library";
    FreeLibrary(searched);

    WCHAR path[MAX_PATH];
    ASSERT_TRUE(BuildLibraryPath(L"", path, nullptr));
    EXPECT_EQ(_wcsicmp(path, Joined(m_here, L"NimboLib.dll").c_str()), 0) << wintest::WideToUtf8(path);
    EXPECT_EQ(platform::LoadModuleByFullPath(path), nullptr) << "loaded through the search path";
    // Names that are not fully qualified are refused outright.
    for (const wchar_t* name : {L"NimboLib.dll", L"on-path\\NimboLib.dll", L".\\on-path\\NimboLib.dll",
                                L"\\NimboLib.dll", L"C:NimboLib.dll", L""}) {
        HMODULE module = platform::LoadModuleByFullPath(name);
        EXPECT_EQ(module, nullptr) << wintest::WideToUtf8(name);
        platform::FreeModule(module);
    }
    SetEnvironmentVariableW(L"PATH", oldPath.data());
}

typedef int (*ValueFn)();

TEST(Win32LoadingRules, DependenciesComeFromTheLibrarysOwnFolder) {
    // The dependency lies beside the library only: not in this program's
    // folder, the current folder or on PATH.
    ASSERT_EQ(_wcsicmp(FolderOf(kDependent).c_str(), FolderOf(kDependency).c_str()), 0);
    HMODULE plain = LoadLibraryW(kDependent.c_str());
    if (plain != nullptr) FreeLibrary(plain);
    EXPECT_EQ(plain, nullptr) << "the plain loader finds dependencies beside the program, not beside the library";

    HMODULE module = platform::LoadModuleByFullPath(kDependent.c_str());
    ASSERT_NE(module, nullptr) << "GetLastError " << GetLastError();
    auto value = reinterpret_cast<ValueFn>(platform::FindExport(module, "NimboFixtureDependentValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 18);
    platform::FreeModule(module);
    EXPECT_EQ(GetModuleHandleW(kDependent.c_str()), nullptr);
}

TEST_F(InScratch, FoldersAddedForDependenciesCount) {
    // The library in one folder, its dependency in another that only
    // AddDllDirectory names (as os.add_dll_directory does).
    const std::wstring libraryFolder = MakeFolder(L"library");
    const std::wstring dependencyFolder = MakeFolder(L"dependency");
    const std::wstring library = Joined(libraryFolder, L"nimbo_fixture_dependent.dll");
    ASSERT_TRUE(CopyFileW(kDependent.c_str(), library.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(kDependency.c_str(), Joined(dependencyFolder, L"nimbo_fixture_dependency.dll").c_str(), FALSE));

    EXPECT_EQ(platform::LoadModuleByFullPath(library.c_str()), nullptr) << "the dependency is nowhere to be found yet";
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(dependencyFolder.c_str());
    ASSERT_NE(cookie, nullptr);
    HMODULE module = platform::LoadModuleByFullPath(library.c_str());
    EXPECT_NE(module, nullptr) << "GetLastError " << GetLastError();
    if (module != nullptr) {
        auto value = reinterpret_cast<ValueFn>(platform::FindExport(module, "NimboFixtureDependentValue"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value(), 18);
    }
    platform::FreeModule(module);
    RemoveDllDirectory(cookie);
}

// ------------------------------------------------------------ the Quay folder

TEST(Win32QuayPath, BesideThisProgram) {
    WCHAR path[MAX_PATH];
    WString tried;
    ASSERT_TRUE(BuildQuayPath(path, &tried));
    EXPECT_EQ(_wcsicmp(path, (wintest::ProgramFolder() + L"\\Common\\Quay").c_str()), 0) << wintest::WideToUtf8(path);
    EXPECT_TRUE(tried.empty());
}

// ------------------------------------------------------------ the network check

typedef void(WINAPI* ModeFn)(LONG);

class Win32NetworkCheck : public testing::Test {
protected:
    void SetUp() override {
        HMODULE sensapi = GetModuleHandleW(L"sensapi.dll");
        ASSERT_NE(sensapi, nullptr);
        m_setMode = reinterpret_cast<ModeFn>(reinterpret_cast<void*>(GetProcAddress(sensapi, "NimboFakeNetworkMode")));
        ASSERT_NE(m_setMode, nullptr) << "the system's sensapi.dll was loaded, not the stand-in beside this program";
        LoadDumpMsgSwitch();
        ASSERT_TRUE(IsDumpMsgOn()) << "the runner switches the log on";
    }
    void TearDown() override {
        if (m_setMode != nullptr) m_setMode(0);
    }

    ModeFn m_setMode = nullptr;
};

struct NetworkCase {
    const char* name;
    LONG mode;
    DWORD staleError;  // the thread's last error before the call
    BOOL alive;
    const wchar_t* line;  // null: no line
};

class Win32NetworkCases : public Win32NetworkCheck, public testing::WithParamInterface<NetworkCase> {};

TEST_P(Win32NetworkCases, LastErrorOfThisCallOnly) {
    const NetworkCase& c = GetParam();
    m_setMode(c.mode);
    wintest::DebugCapture capture;
    SetLastError(c.staleError);
    EXPECT_EQ(CheckIsNetworkAlive(), c.alive);
    const std::vector<std::wstring> lines = capture.Texts();
    if (c.line == nullptr) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::wstring(L"[PyNimboWrapper] ") + c.line + L"\n") << wintest::WideToUtf8(lines[0]);
    }
    // The platform layer's own promise: 0 after "no connection".
    SetLastError(c.staleError);
    DWORD flags = 0;
    EXPECT_EQ(platform::IsNetworkAlive(&flags), c.alive != FALSE);
    if (!c.alive) {
        EXPECT_EQ(platform::LastErrorCode() == 0, c.mode == 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Win32NetworkCases,
    testing::Values(NetworkCase{"Alive", 0, ERROR_ACCESS_DENIED, TRUE, nullptr},
                    NetworkCase{"NoConnection", 1, 0, FALSE, L"CheckIsNetworkAliveNo connection!\n"},
                    // An error left by an earlier call on this thread.
                    NetworkCase{"NoConnectionAfterAStaleError", 1, ERROR_FILE_NOT_FOUND, FALSE,
                                L"CheckIsNetworkAliveNo connection!\n"},
                    NetworkCase{"NoConnectionAfterAnotherStaleError", 1, ERROR_MORE_DATA, FALSE,
                                L"CheckIsNetworkAliveNo connection!\n"},
                    NetworkCase{"QueryFails", 2, 0, FALSE, L"CheckIsNetworkAliveConnection error!\n"},
                    NetworkCase{"QueryFailsAfterAStaleError", 2, ERROR_FILE_NOT_FOUND, FALSE,
                                L"CheckIsNetworkAliveConnection error!\n"}),
    [](const testing::TestParamInfo<NetworkCase>& info) { return info.param.name; });

}  // namespace
