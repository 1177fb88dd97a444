// The POSIX path stand-ins on MAX_PATH buffers, module loading, and the
// executable's own path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/utf.h"

namespace {

// Checks the path, module and executable-path functions of the platform layer against literal
// results and against what the system itself reports. Test text is UTF-8; it is widened to UTF-16
// for the call and narrowed again for the comparison, so expected values stay readable. The path
// cases run from tables: each row fills a fresh MAX_PATH buffer, calls one function, then checks
// both the returned flag and the text left in the buffer. The rows near the limit rest on a path
// holding at most 259 units plus its terminator.
std::string Narrow(const WCHAR* text) { return platform::Utf16ToUtf8(text); }
WString Wide(const std::string& text) { return platform::Utf8ToUtf16(text.c_str()); }

// A MAX_PATH buffer holding text.
struct PathBuffer {
    explicit PathBuffer(const std::string& text) {
        // Zeroing every unit first is what terminates the text, since the copy below brings no
        // terminator of its own. Text of MAX_PATH units or more would fill the buffer and leave it
        // unterminated, so Narrow could then read past its end.
        for (WCHAR& unit : units) unit = 0;
        const WString wide = Wide(text);
        for (std::size_t i = 0; i < wide.size() && i < MAX_PATH; ++i) units[i] = wide[i];
    }
    WCHAR units[MAX_PATH];
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(PosixPaths, SeparatorIsSlash) { EXPECT_EQ(platform::PathSeparator(), u'/'); }

struct AppendCase {
    std::string path;
    std::string more;
    // False means the append was refused; expected then repeats path, because a refused append
    // must leave the buffer as it was.
    bool ok;
    std::string expected;
};

class PathAppendTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(PathAppendTest, AppendsWithOneSeparator) {
    const AppendCase& c = GetParam();
    PathBuffer buffer(c.path);
    const WString more = Wide(c.more);
    EXPECT_EQ(platform::PathAppend(buffer.units, more.c_str()), c.ok);
    EXPECT_EQ(Narrow(buffer.units), c.expected);
}

// Backslashes come out as slashes, and a separator on either side of the joint is not doubled:
// "/usr/bin" with "\Common/Quay" gives "/usr/bin/Common/Quay". An empty path or an empty addition
// gets no separator at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathAppendTest,
    ::testing::Values(AppendCase{"/opt/nimbo", "NimboLib.dll", true, "/opt/nimbo/NimboLib.dll"},
                      AppendCase{"/opt/nimbo/", "NimboLib.dll", true, "/opt/nimbo/NimboLib.dll"},
                      AppendCase{"/usr/bin", "Common\\Quay", true, "/usr/bin/Common/Quay"},
                      AppendCase{"/usr/bin", "\\Common/Quay", true, "/usr/bin/Common/Quay"},
                      AppendCase{"/usr/bin", "/Common", true, "/usr/bin/Common"},
                      AppendCase{"", "NimboLib.dll", true, "NimboLib.dll"},
                      AppendCase{"/", "x", true, "/x"},
                      AppendCase{"/opt", "", true, "/opt"},
                      // 246 + "/" + 12 = 259 units: fits with its terminator.
                      AppendCase{"/" + Repeat('a', 245), "NimboLib.dll", true, "/" + Repeat('a', 245) + "/NimboLib.dll"},
                      // One more unit would leave no room for the terminator.
                      AppendCase{"/" + Repeat('a', 246), "NimboLib.dll", false, "/" + Repeat('a', 246)},
                      AppendCase{"/" + Repeat('a', 258), "x", false, "/" + Repeat('a', 258)}));

TEST(PosixPaths, PathAppendRefusesABufferWithoutTerminator) {
    WCHAR buffer[MAX_PATH];
    for (WCHAR& unit : buffer) unit = u'a';
    EXPECT_FALSE(platform::PathAppend(buffer, u"x"));
    // The last unit is checked directly because Narrow needs a terminator, which this buffer lacks
    // on purpose. An 'a' still there shows that the refusal did not write one.
    EXPECT_EQ(buffer[MAX_PATH - 1], u'a');
    EXPECT_FALSE(platform::PathAppend(nullptr, u"x"));
}

struct RemoveCase {
    std::string path;
    bool ok;
    std::string expected;
};

class PathRemoveFileSpecTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(PathRemoveFileSpecTest, CutsTheLastElement) {
    const RemoveCase& c = GetParam();
    PathBuffer buffer(c.path);
    EXPECT_EQ(platform::PathRemoveFileSpec(buffer.units), c.ok);
    EXPECT_EQ(Narrow(buffer.units), c.expected);
}

// The result is false just where nothing could be cut: the root alone and the empty path. A
// trailing slash counts as the cut, so "/usr/bin/" loses only that slash, while "/python3" keeps
// its root.
INSTANTIATE_TEST_SUITE_P(Cases, PathRemoveFileSpecTest,
                         ::testing::Values(RemoveCase{"/usr/bin/python3", true, "/usr/bin"},
                                           RemoveCase{"/usr/bin/", true, "/usr/bin"},
                                           RemoveCase{"/python3", true, "/"},
                                           RemoveCase{"/", false, "/"},
                                           RemoveCase{"python3", true, ""},
                                           RemoveCase{"", false, ""}));

struct CombineCase {
    const char* dir;   // null: no folder
    const char* file;  // null: no name
    bool ok;
    std::string expected;
};

class PathCombineTest : public ::testing::TestWithParam<CombineCase> {};

TEST_P(PathCombineTest, JoinsIntoTheDestination) {
    const CombineCase& c = GetParam();
    // The wide strings are named locals so that their pointers outlive the call. A null in the row
    // is passed on as null, not as an empty string, since the two are different inputs.
    const WString dir = c.dir != nullptr ? Wide(c.dir) : WString();
    const WString file = c.file != nullptr ? Wide(c.file) : WString();
    // The old text makes a refusal visible: the rows that fail expect "", so PathCombine must
    // clear the destination and not just leave it alone.
    PathBuffer dest("garbage");
    EXPECT_EQ(platform::PathCombine(dest.units, c.dir != nullptr ? dir.c_str() : nullptr,
                                    c.file != nullptr ? file.c_str() : nullptr),
              c.ok);
    EXPECT_EQ(Narrow(dest.units), c.expected);
}

// CombineCase keeps bare pointers, so the long texts need static storage to be still there when
// the tests run.
const std::string kLongFolder = "/" + Repeat('d', 250);
// An absolute name of 259 units with its root: fits; of 260: does not.
const std::string kLongName = "/" + Repeat('f', 258);
const std::string kTooLongName = "/" + Repeat('f', 259);

// An absolute file name replaces the folder, and a missing folder or name leaves the other one
// alone; only both missing is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathCombineTest,
    ::testing::Values(CombineCase{"/opt/hub", "Dockhand", true, "/opt/hub/Dockhand"},
                      CombineCase{"/opt/hub/", "Dockhand", true, "/opt/hub/Dockhand"},
                      CombineCase{"/opt/hub", "bin\\Dockhand", true, "/opt/hub/bin/Dockhand"},
                      CombineCase{"/opt/hub", "/usr/bin/Dockhand", true, "/usr/bin/Dockhand"},
                      CombineCase{nullptr, "Dockhand", true, "Dockhand"},
                      CombineCase{"/opt/hub", nullptr, true, "/opt/hub"},
                      CombineCase{nullptr, nullptr, false, ""},
                      // 251 + "/" + 7 = 259 units fit; 8 do not.
                      CombineCase{kLongFolder.c_str(), "abcdefg", true, kLongFolder + "/abcdefg"},
                      CombineCase{kLongFolder.c_str(), "abcdefgh", false, ""},
                      CombineCase{"/opt/hub", kLongName.c_str(), true, kLongName},
                      CombineCase{"/opt/hub", kTooLongName.c_str(), false, ""}));

TEST(PosixPaths, PathCombineMayWriteOverItsFolder) {
    PathBuffer buffer("/opt/hub");
    // Destination and folder are the same memory here, so clearing or writing the destination
    // before the folder has been read would lose "/opt/hub".
    EXPECT_TRUE(platform::PathCombine(buffer.units, buffer.units, u"Dockhand"));
    EXPECT_EQ(Narrow(buffer.units), "/opt/hub/Dockhand");
}

TEST(PosixPaths, ExecutablePathIsTheRunningProgram) {
    std::vector<char> target(4096);
    const ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    ASSERT_GT(n, 0);
    // readlink adds no terminator, so the string is built from the returned length.
    const std::string expected(target.data(), static_cast<std::size_t>(n));
    // A longer program path would be cut to the buffer, and the comparisons below would then fail
    // for that reason alone.
    ASSERT_LT(expected.size(), static_cast<std::size_t>(MAX_PATH));

    WCHAR buffer[MAX_PATH];
    EXPECT_EQ(platform::GetExecutablePath(buffer, MAX_PATH), expected.size());
    EXPECT_EQ(Narrow(buffer), expected);
}

TEST(PosixPaths, ExecutablePathIsCutToTheBufferLikeWindows) {
    std::vector<char> target(4096);
    const ssize_t n = readlink("/proc/self/exe", target.data(), target.size());
    ASSERT_GT(n, 5);
    // The call is told of five units only; the sixth is a guard that must keep its '#'.
    WCHAR buffer[6];
    for (WCHAR& unit : buffer) unit = u'#';
    // A cut path returns the full buffer size, not the number of characters copied: with size 5,
    // four characters and the terminator are stored and 5 comes back.
    EXPECT_EQ(platform::GetExecutablePath(buffer, 5), 5u);
    EXPECT_EQ(Narrow(buffer), std::string(target.data(), 4));
    EXPECT_EQ(buffer[5], u'#');
    EXPECT_EQ(platform::GetExecutablePath(buffer, 0), 0u);
}

TEST(PosixModules, LoadsFindsAndFrees) {
    EXPECT_EQ(platform::LoadModule(u"/nonexistent/folder/NimboLib.dll"), nullptr);
    EXPECT_EQ(platform::LoadModule(nullptr), nullptr);
    HMODULE module = platform::LoadModule(u"libm.so.6");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(platform::FindExport(module, "cos"), nullptr);
    EXPECT_EQ(platform::FindExport(module, "NoSuchExport"), nullptr);
    // A null module must be caught before any dlsym call, because glibc reads a null handle as
    // RTLD_DEFAULT and would search the libraries already loaded.
    EXPECT_EQ(platform::FindExport(nullptr, "cos"), nullptr);
    platform::FreeModule(module);
    platform::FreeModule(nullptr);
}
