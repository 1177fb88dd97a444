// Where Init looks for the service library and what it tells the library
// as the Quay folder, on Linux: folders made full against the current
// folder of the moment, the MAX_PATH limit, loading that never searches,
// and the Quay folder of an executable deep in the file system (a copy of
// this program, started from there).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/LibraryPath.h"
#include "platform/platform.h"
#include "platform/utf.h"

namespace {

std::string Narrow(const WCHAR* text) { return platform::Utf16ToUtf8(text); }
std::string Narrow(const WString& text) { return platform::Utf16ToUtf8(text.c_str()); }
WString Wide(const std::string& text) { return platform::Utf8ToUtf16(text.c_str()); }

const char kProbeVariable[] = "NIMBO_QUAY_PROBE_OUT";

// A copy of this program started with kProbeVariable set does nothing but
// build the Quay path and write what it got to that file, before any test
// runs.
const bool g_isProbe = [] {
    const char* out = std::getenv(kProbeVariable);
    if (out == nullptr) return false;
    WCHAR path[MAX_PATH];
    WString tried;
    const bool ok = BuildQuayPath(path, &tried);
    std::ofstream file(out, std::ios::binary);
    file << (ok ? "1" : "0") << '\n' << Narrow(path) << '\n' << Narrow(tried) << '\n';
    file.close();
    std::_Exit(file ? 0 : 3);
}();

std::string CurrentFolder() {
    std::vector<char> buffer(8192);
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

std::string MakeTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/nimbo-path-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back(0);
    return ::mkdtemp(text.data()) != nullptr ? std::string(text.data()) : std::string();
}

void RemoveTree(const std::string& path) {
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
}

// A scratch folder that is the current folder while it lives.
class InScratchFolder : public testing::Test {
protected:
    void SetUp() override {
        m_previous = CurrentFolder();
        m_scratch = MakeTempFolder();
        ASSERT_FALSE(m_scratch.empty());
        ASSERT_EQ(::chdir(m_scratch.c_str()), 0);
        // The system's own spelling of it (the temporary folder may lie
        // behind a symbolic link).
        m_here = CurrentFolder();
        ASSERT_FALSE(m_here.empty());
    }
    void TearDown() override {
        if (!m_previous.empty()) {
            EXPECT_EQ(::chdir(m_previous.c_str()), 0);
        }
        RemoveTree(m_scratch);
    }

    std::string m_previous;
    std::string m_scratch;
    std::string m_here;
};

// ------------------------------------------------------------ the library's path

struct PathCase {
    const char* name;
    bool null;               // the folder is a null pointer
    const char* folder;      // "@" stands for the scratch folder
    const char* expected;    // "@" for the current folder
};

std::string Expand(const char* text, const std::string& at) {
    std::string out;
    for (const char* p = text; *p != 0; ++p) {
        if (*p == '@') {
            out += at;
        } else {
            out += *p;
        }
    }
    return out;
}

class LibraryPathCases : public InScratchFolder, public testing::WithParamInterface<PathCase> {};

TEST_P(LibraryPathCases, FullPathOfTheLibraryFile) {
    const PathCase& c = GetParam();
    const WString folder = Wide(Expand(c.folder, m_here));
    WCHAR path[MAX_PATH];
    for (WCHAR& unit : path) unit = u'#';
    WString tried = u"untouched";
    ASSERT_TRUE(BuildLibraryPath(c.null ? nullptr : folder.c_str(), path, &tried));
    EXPECT_EQ(Narrow(path), Expand(c.expected, m_here));
    EXPECT_EQ(Narrow(tried), "untouched") << "only a failure has a text to show";
    // The rest of the buffer is zero, as Init's buffer always was.
    const std::size_t length = platform::WideLength(path);
    for (std::size_t i = length; i < MAX_PATH; ++i) ASSERT_EQ(path[i], 0) << "unit " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryPathCases,
    testing::Values(PathCase{"Absolute", false, "@/lib", "@/lib/NimboLib.dll"},
                    PathCase{"AbsoluteEndingInASeparator", false, "@/lib/", "@/lib/NimboLib.dll"},
                    PathCase{"Root", false, "/", "/NimboLib.dll"},
                    // Never a bare name that the loader would look for.
                    PathCase{"Empty", false, "", "@/NimboLib.dll"},
                    PathCase{"Null", true, "", "@/NimboLib.dll"},
                    PathCase{"Relative", false, "lib", "@/lib/NimboLib.dll"},
                    PathCase{"RelativeInAFolder", false, "a/b", "@/a/b/NimboLib.dll"},
                    // ".." is left to the system, which follows it as it
                    // follows it for every other relative path.
                    PathCase{"RelativeUpwards", false, "../lib", "@/../lib/NimboLib.dll"},
                    PathCase{"Dot", false, ".", "@/./NimboLib.dll"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST_F(InScratchFolder, RelativeFolderIsTakenAgainstTheCurrentFolderOfTheCall) {
    ASSERT_EQ(::mkdir("first", 0755), 0);
    ASSERT_EQ(::mkdir("second", 0755), 0);
    WCHAR path[MAX_PATH];
    ASSERT_EQ(::chdir("first"), 0);
    ASSERT_TRUE(BuildLibraryPath(u"lib", path, nullptr));
    EXPECT_EQ(Narrow(path), m_here + "/first/lib/NimboLib.dll");
    ASSERT_EQ(::chdir("../second"), 0);
    ASSERT_TRUE(BuildLibraryPath(u"lib", path, nullptr));
    EXPECT_EQ(Narrow(path), m_here + "/second/lib/NimboLib.dll");
}

TEST_F(InScratchFolder, PathsUpToTheBufferFitAndLongerOnesFail) {
    // "/NimboLib.dll" is 13 units; the buffer holds 259 and the terminator.
    const std::string fits = "/" + std::string(245, 'f');
    WCHAR path[MAX_PATH];
    WString tried;
    ASSERT_TRUE(BuildLibraryPath(Wide(fits).c_str(), path, &tried));
    EXPECT_EQ(platform::WideLength(path), 259u);
    EXPECT_TRUE(tried.empty());

    const std::string longer = fits + "g";
    EXPECT_FALSE(BuildLibraryPath(Wide(longer).c_str(), path, &tried));
    EXPECT_EQ(Narrow(tried), longer + "/NimboLib.dll");
    for (WCHAR unit : path) ASSERT_EQ(unit, 0) << "a failure leaves no path";

    // A relative folder that fits alone but not once it is full: the text
    // shows the full path that was meant.
    const std::string relative(259 - 13 - 5, 'r');
    ASSERT_LT(relative.size() + 13, 260u);
    EXPECT_FALSE(BuildLibraryPath(Wide(relative).c_str(), path, &tried));
    EXPECT_EQ(Narrow(tried), m_here + "/" + relative + "/NimboLib.dll");

    // Far beyond the buffer.
    const std::string far = "/" + std::string(1000, 'x');
    EXPECT_FALSE(BuildLibraryPath(Wide(far).c_str(), path, &tried));
    EXPECT_EQ(Narrow(tried), far + "/NimboLib.dll");
}

TEST_F(InScratchFolder, CurrentFolderThatIsGone) {
    ASSERT_EQ(::mkdir("gone", 0755), 0);
    ASSERT_EQ(::chdir("gone"), 0);
    ASSERT_EQ(::rmdir((m_here + "/gone").c_str()), 0);
    WCHAR path[MAX_PATH];
    WString tried;
    // Relative folders cannot be made full: nothing is loaded, and the line
    // shows the folder as it was given.
    EXPECT_FALSE(BuildLibraryPath(u"lib", path, &tried));
    EXPECT_EQ(Narrow(tried), "lib/NimboLib.dll");
    EXPECT_FALSE(BuildLibraryPath(u"", path, &tried));
    EXPECT_EQ(Narrow(tried), "NimboLib.dll");
    // A full folder needs no current folder.
    EXPECT_TRUE(BuildLibraryPath(u"/opt/nimbo", path, &tried));
    EXPECT_EQ(Narrow(path), "/opt/nimbo/NimboLib.dll");
}

TEST_F(InScratchFolder, FullPathReportsTheSizeItNeeds) {
    WCHAR small[4];
    const DWORD needed = platform::GetFullPath(u"abc", small, 4);
    EXPECT_EQ(needed, m_here.size() + 4 + 1) << "the size with the terminator";
    EXPECT_EQ(small[0], 0);
    std::vector<WCHAR> exact(needed);
    EXPECT_EQ(platform::GetFullPath(u"abc", exact.data(), needed), needed - 1);
    EXPECT_EQ(Narrow(exact.data()), m_here + "/abc");
    EXPECT_EQ(platform::GetFullPath(nullptr, small, 4), 0u);
}

// ------------------------------------------------------------ loading without a search

TEST(LoadModuleByFullPath, NamesThatTheLoaderWouldLookForAreRefused) {
    // The system's loader finds this one by name.
    HMODULE searched = platform::LoadModule(u"libm.so.6");
    ASSERT_NE(searched, nullptr);
    platform::FreeModule(searched);
    EXPECT_EQ(platform::LoadModuleByFullPath(u"libm.so.6"), nullptr);
    EXPECT_EQ(platform::LoadModuleByFullPath(u""), nullptr);
    EXPECT_EQ(platform::LoadModuleByFullPath(nullptr), nullptr);
}

#ifdef NIMBO_TEST_STANDIN_LIBRARY
TEST_F(InScratchFolder, OnlyAnAbsolutePathLoads) {
    const std::string library = NIMBO_TEST_STANDIN_LIBRARY;
    const std::string folder = library.substr(0, library.find_last_of('/'));
    const std::string file = library.substr(folder.size() + 1);
    ASSERT_EQ(::chdir(folder.c_str()), 0);
    // Relative paths to a file that is there: refused all the same.
    EXPECT_EQ(platform::LoadModuleByFullPath(Wide(file).c_str()), nullptr);
    EXPECT_EQ(platform::LoadModuleByFullPath(Wide("./" + file).c_str()), nullptr);
    HMODULE module = platform::LoadModuleByFullPath(Wide(library).c_str());
    ASSERT_NE(module, nullptr) << library;
    EXPECT_NE(platform::FindExport(module, "CreateNimbo2"), nullptr);
    platform::FreeModule(module);
    EXPECT_EQ(platform::LoadModuleByFullPath(Wide(folder + "/absent/NimboLib.dll").c_str()), nullptr);
}
#endif

// ------------------------------------------------------------ the Quay folder

TEST(QuayPath, BesideThisProgram) {
    std::vector<char> self(8192);
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    const std::string program(self.data(), static_cast<std::size_t>(n));
    WCHAR path[MAX_PATH];
    WString tried;
    ASSERT_TRUE(BuildQuayPath(path, &tried));
    EXPECT_EQ(Narrow(path), program.substr(0, program.find_last_of('/')) + "/Common/Quay");
    EXPECT_TRUE(tried.empty());
}

// A copy of this program, as "p", in a folder whose path is `length`
// units long; runs it as a probe and reads what it found.
class QuayFromADeepFolder : public testing::Test {
protected:
    void SetUp() override {
        m_root = MakeTempFolder();
        ASSERT_FALSE(m_root.empty());
    }
    void TearDown() override { RemoveTree(m_root); }

    struct Probe {
        bool ok;
        std::string path;
        std::string tried;
    };

    // Folders of at most 100 units each, down to a path of `length` units.
    std::string MakeFolder(std::size_t length) {
        std::string folder = m_root;
        if (folder.size() + 2 > length) return std::string();
        while (folder.size() < length) {
            const std::size_t remaining = length - folder.size();
            std::size_t part = std::min<std::size_t>(100, remaining - 1);
            if (remaining - (part + 1) == 1) --part;  // never leave one unit over
            folder += "/" + std::string(part, 'd');
            if (::mkdir(folder.c_str(), 0755) != 0) return std::string();
        }
        return folder;
    }

    Probe Run(const std::string& folder) {
        std::ifstream in("/proc/self/exe", std::ios::binary);
        const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string copy = folder + "/p";
        {
            std::ofstream out(copy, std::ios::binary);
            out << image;
        }
        ::chmod(copy.c_str(), 0755);
        const std::string report = m_root + "/report";
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv(kProbeVariable, report.c_str(), 1);
            char* argv[] = {const_cast<char*>(copy.c_str()), nullptr};
            ::execv(copy.c_str(), argv);
            std::_Exit(127);
        }
        int status = 0;
        Probe probe{false, "", ""};
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "the probe did not run: status " << status;
            return probe;
        }
        std::ifstream result(report);
        std::string ok;
        std::getline(result, ok);
        std::getline(result, probe.path);
        std::getline(result, probe.tried);
        probe.ok = ok == "1";
        return probe;
    }

    std::string m_root;
};

TEST_F(QuayFromADeepFolder, FitsBesideAFolderWithRoom) {
    const std::string folder = MakeFolder(200);
    ASSERT_FALSE(folder.empty());
    const Probe probe = Run(folder);
    EXPECT_TRUE(probe.ok);
    EXPECT_EQ(probe.path, folder + "/Common/Quay");
    EXPECT_EQ(probe.tried, "");
}

TEST_F(QuayFromADeepFolder, NoRoomForCommonQuay) {
    // The program's path fits (250 + "/p"), the Quay folder does not
    // (250 + "/Common/Quay" is 262 units): nothing is built, and the text
    // says which folder was meant.
    const std::string folder = MakeFolder(250);
    ASSERT_FALSE(folder.empty());
    const Probe probe = Run(folder);
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.path, "") << "never the program's own folder";
    EXPECT_EQ(probe.tried, folder + "/Common/Quay");
}

TEST_F(QuayFromADeepFolder, ProgramPathLongerThanTheBuffer) {
    // The system would hand over the program's path cut to 259 units: its
    // folder would be some other folder.
    const std::string folder = MakeFolder(300);
    ASSERT_FALSE(folder.empty());
    const Probe probe = Run(folder);
    EXPECT_FALSE(probe.ok);
    EXPECT_EQ(probe.path, "");
    EXPECT_EQ(probe.tried, folder + "/Common/Quay");
}

}  // namespace
