// Module loading and paths, with the real loader and path functions.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/WinText.h"

namespace {

using wintest::ProgramFolder;

// The fixture module is expected beside the test program, so the tests give the loader a full path
// and do not depend on its search order.
std::wstring FixtureFolder() { return ProgramFolder(); }

// The signature the fixture's export is called with. FindExport gives an untyped pointer, so this
// type has to match the function in the module.
typedef int (*AnswerFn)();

TEST(Win32Modules, LoadsFindsAnExportAndFrees) {
    const std::wstring path = FixtureFolder() + L"\\nimbo_fixture_module.dll";
    HMODULE module = platform::LoadModule(path.c_str());
    ASSERT_NE(module, nullptr) << "GetLastError " << GetLastError();
    void* answer = platform::FindExport(module, "NimboFixtureAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(reinterpret_cast<AnswerFn>(answer)(), 4711);
    // A name that is not exported gives null and leaves the module loaded.
    EXPECT_EQ(platform::FindExport(module, "NoSuchExport"), nullptr);
    platform::FreeModule(module);
    // The last FreeLibrary unloaded it.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

// Loading the same path twice gives the same handle and raises its load count to two, so it takes
// two FreeModule calls to unload it. GetModuleHandleW adds no count of its own, which lets the
// test look without disturbing what it measures.
TEST(Win32Modules, LoadCountsNest) {
    const std::wstring path = FixtureFolder() + L"\\nimbo_fixture_module.dll";
    HMODULE first = platform::LoadModule(path.c_str());
    HMODULE second = platform::LoadModule(path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    platform::FreeModule(second);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), first) << "one load is still held";
    platform::FreeModule(first);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
}

// One way for a load to fail. `make` gets an empty scratch folder, puts there what the case needs
// and returns the path to load; `name` becomes part of the test's name, so it has to be unique and
// made of letters, digits or underscores.
struct LoadFailure {
    const char* name;
    std::wstring (*make)(const std::wstring& scratch);
};

// Here even the parent folder is absent, while MissingFile has the folder but not the file.
std::wstring MissingFolder(const std::wstring& scratch) { return scratch + L"\\absent\\NimboLib.dll"; }
std::wstring MissingFile(const std::wstring& scratch) { return scratch + L"\\NimboLib.dll"; }
// The file exists and can be opened, so the load has to fail on its content.
std::wstring NotAModule(const std::wstring& scratch) {
    const std::wstring path = scratch + L"\\NimboLib.dll";
    wintest::WriteFileBytes(path, std::string("this is no executable image\n"));
    return path;
}
// A folder that carries a module's name: the path exists but is no file.
std::wstring AFolder(const std::wstring& scratch) {
    const std::wstring path = scratch + L"\\NimboLib.dll";
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

class Win32LoadFailures : public testing::TestWithParam<LoadFailure> {};

TEST_P(Win32LoadFailures, GiveNull) {
    const std::wstring scratch = wintest::MakeTempFolder(L"nimbo-load");
    // An empty name means that no folder could be made; stopping here keeps the cases from
    // building paths at the root of the drive.
    ASSERT_FALSE(scratch.empty());
    const std::wstring path = GetParam().make(scratch);
    HMODULE module = platform::LoadModule(path.c_str());
    // An EXPECT and not an ASSERT, so that a failure still reaches RemoveTree below.
    EXPECT_EQ(module, nullptr);
    platform::FreeModule(module);  // a null handle is ignored
    wintest::RemoveTree(scratch);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32LoadFailures,
                         testing::Values(LoadFailure{"MissingFolder", MissingFolder},
                                         LoadFailure{"MissingFile", MissingFile},
                                         LoadFailure{"NotAModule", NotAModule}, LoadFailure{"AFolder", AFolder}),
                         [](const testing::TestParamInfo<LoadFailure>& info) { return info.param.name; });

TEST(Win32Modules, NullArgumentsAreRefused) {
    EXPECT_EQ(platform::LoadModule(nullptr), nullptr);
    EXPECT_EQ(platform::FindExport(nullptr, "x"), nullptr);
    platform::FreeModule(nullptr);
}

TEST(Win32Paths, SeparatorIsBackslash) { EXPECT_EQ(platform::PathSeparator(), L'\\'); }

TEST(Win32Paths, ExecutablePathIsThisProgram) {
    WCHAR buffer[MAX_PATH] = {};
    const DWORD n = platform::GetExecutablePath(buffer, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::wstring path(buffer);
    // The result counts the units without the terminator.
    EXPECT_EQ(path.size(), n);
    EXPECT_EQ(path.substr(0, path.find_last_of(L'\\')), ProgramFolder());
    EXPECT_NE(path.find(L"nimbo_win_platform_tests.exe"), std::wstring::npos) << wintest::WideToUtf8(path);
}

TEST(Win32Paths, ExecutablePathCutToASmallBuffer) {
    WCHAR buffer[8];
    // The filler makes the check of buffer[7] meaningful: the terminator must have been written by
    // the call.
    for (WCHAR& unit : buffer) unit = L'#';
    const DWORD n = platform::GetExecutablePath(buffer, 8);
    // A result equal to the count is the sign of a cut path, since a path that fits in 8 units has
    // at most 7 before its terminator. The program's file name alone is longer than that.
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(buffer[7], L'\0');
}

// One join: `more` is appended to `path` and the whole result must equal `expected`. The name is
// wide and is converted to UTF-8 for the test's name.
struct AppendCase {
    const wchar_t* name;
    const wchar_t* path;
    const wchar_t* more;
    const wchar_t* expected;
};

class Win32PathAppend : public testing::TestWithParam<AppendCase> {};

TEST_P(Win32PathAppend, Joins) {
    // PathAppend works in place and is given no count, so the buffer has the full MAX_PATH units.
    WCHAR buffer[MAX_PATH] = {};
    wcscpy(buffer, GetParam().path);
    ASSERT_TRUE(platform::PathAppend(buffer, GetParam().more));
    EXPECT_STREQ(buffer, GetParam().expected);
}

// Whether the backslash stands at the end of the path, at the start of the appended part or in
// neither, the result has exactly one at the joint.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32PathAppend,
    testing::Values(AppendCase{L"NoTrailingBackslash", L"C:\\lib", L"NimboLib.dll", L"C:\\lib\\NimboLib.dll"},
                    AppendCase{L"TrailingBackslash", L"C:\\lib\\", L"NimboLib.dll", L"C:\\lib\\NimboLib.dll"},
                    AppendCase{L"LeadingBackslashInMore", L"C:\\lib", L"\\NimboLib.dll", L"C:\\lib\\NimboLib.dll"},
                    AppendCase{L"TwoElements", L"C:\\app", L"Common\\Quay", L"C:\\app\\Common\\Quay"},
                    AppendCase{L"UnixStyleFolder", L"Z:\\tmp\\x", L"NimboLib.dll", L"Z:\\tmp\\x\\NimboLib.dll"}),
    [](const testing::TestParamInfo<AppendCase>& info) { return wintest::WideToUtf8(info.param.name); });

TEST(Win32Paths, AppendToTheLastUnitAndOnePast) {
    // 259 units with the terminator fit MAX_PATH; 260 do not.
    const std::wstring folder = L"C:\\" + std::wstring(MAX_PATH - 1 - 3 - 1 - 4, L'a');  // + "\\" + "b.dl"
    WCHAR buffer[MAX_PATH] = {};
    wcscpy(buffer, folder.c_str());
    ASSERT_TRUE(platform::PathAppend(buffer, L"b.dl"));
    EXPECT_EQ(wcslen(buffer), static_cast<std::size_t>(MAX_PATH - 1));

    // The first append changed the buffer, so the folder is put back before the failing one.
    wcscpy(buffer, folder.c_str());
    EXPECT_FALSE(platform::PathAppend(buffer, L"b.dll"));
    EXPECT_EQ(std::wstring(buffer), folder) << "a failed append leaves the path unchanged";
}

TEST(Win32Paths, RemoveFileSpecCutsTheLastElement) {
    WCHAR buffer[MAX_PATH] = L"C:\\app\\bin\\host.exe";
    EXPECT_TRUE(platform::PathRemoveFileSpec(buffer));
    EXPECT_STREQ(buffer, L"C:\\app\\bin");
    WCHAR root[MAX_PATH] = L"C:\\";
    // A drive root has no last element to cut, so the call reports false and keeps the backslash.
    EXPECT_FALSE(platform::PathRemoveFileSpec(root));
    EXPECT_STREQ(root, L"C:\\");
}

// The order matters: the file name has to be cut off before the folder is appended, or the result
// would lie below the program's own name. Just the text is compared; the folder need not exist.
TEST(Win32Paths, QuayFolderBesideTheExecutable) {
    WCHAR buffer[MAX_PATH] = {};
    ASSERT_GT(platform::GetExecutablePath(buffer, MAX_PATH), 0u);
    ASSERT_TRUE(platform::PathRemoveFileSpec(buffer));
    ASSERT_TRUE(platform::PathAppend(buffer, L"Common\\Quay"));
    EXPECT_EQ(std::wstring(buffer), ProgramFolder() + L"\\Common\\Quay");
}

// Unlike PathAppend, the result goes to a buffer of its own and the folder is left as it is. A
// trailing backslash on the folder is not doubled.
TEST(Win32Paths, CombineJoinsAndRefusesTooLong) {
    WCHAR dest[MAX_PATH] = {};
    ASSERT_TRUE(platform::PathCombine(dest, L"C:\\Hub", L"Hub.exe"));
    EXPECT_STREQ(dest, L"C:\\Hub\\Hub.exe");
    ASSERT_TRUE(platform::PathCombine(dest, L"C:\\Hub\\", L"Hub.exe"));
    EXPECT_STREQ(dest, L"C:\\Hub\\Hub.exe");

    const std::wstring folder = L"C:\\" + std::wstring(250, L'h');  // 253 units
    // 253 units, a backslash and the 5 of "a.exe" make 259, the longest path that fits with its
    // terminator.
    ASSERT_TRUE(platform::PathCombine(dest, folder.c_str(), L"a.exe"));  // 259
    EXPECT_EQ(wcslen(dest), 259u);
    EXPECT_FALSE(platform::PathCombine(dest, folder.c_str(), L"ab.exe"));  // 260
}

}  // namespace
