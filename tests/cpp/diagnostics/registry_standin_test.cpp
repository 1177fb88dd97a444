// The registry stand-in: keys as folders, values as files of data bytes,
// the two views, case-insensitive names, and the read results of Windows.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// GoogleTest builds a new fixture for each test, and with it a new m_dir. SetUp points the
// environment variable at that folder before the test body runs, and TearDown removes the
// variable, so no later test finds a root that is gone.
class RegistryStandIn : public ::testing::Test {
protected:
    void SetUp() override { SetEnv("NIMBO_REGISTRY_ROOT", m_dir.Path()); }
    void TearDown() override { UnsetEnv("NIMBO_REGISTRY_ROOT"); }

    // The folder that stands for the local machine's tree, one level below the root. Tests place
    // their files under it directly, without going through the code they check.
    std::string Hive() const { return m_dir.Path() + "/HKEY_LOCAL_MACHINE"; }

    // Opens, reads with a buffer of `capacity` bytes, closes. `data` gets the
    // bytes read, `size` what the read reported.
    LONG Read(const WCHAR* key, const WCHAR* name, platform::RegistryView view, DWORD capacity, std::string* data,
              DWORD* size) {
        HKEY handle = platform::RegistryOpenLocalMachine(key, view);
        // A key that does not open ends the helper early, with `data` and `size` left as they
        // were. Callers that read these must check the result first.
        if (handle == nullptr) return -1;
        // The fill makes bytes that the query did not write recognizable, which the tests on short
        // values and on too small buffers rely on.
        std::string buffer(capacity, '\x5A');
        *size = capacity;
        // A capacity of 0 has to become a null pointer to ask for the size alone; &buffer[0] of an
        // empty string is not null. `size` goes in as the capacity and comes out as what the query
        // reports.
        const LONG result = platform::RegistryQueryValue(handle, name, capacity == 0 ? nullptr : &buffer[0], size);
        platform::RegistryClose(handle);
        *data = buffer;
        // `data` holds the whole buffer and is not cut to `size`, so a test can also see what lies
        // behind the value.
        return result;
    }

    TempDir m_dir;
};

constexpr auto kNative = platform::RegistryView::Native;
constexpr auto kBits32 = platform::RegistryView::Bits32;

}  // namespace

TEST_F(RegistryStandIn, ViewsReadTheirOwnFolders) {
    // The same key and value name exist in both folders with different numbers, so the number read
    // tells which folder the view led to.
    WriteFile(Hive() + "/SOFTWARE/Maker/App/Level", Dword(64));
    WriteFile(Hive() + "/SOFTWARE/WOW6432Node/Maker/App/Level", Dword(32));
    struct Case {
        const WCHAR* key;
        platform::RegistryView view;
        unsigned expected;
    };
    // The 32-bit view turns SOFTWARE\Maker\App into the folder below WOW6432Node. A path that
    // already names WOW6432Node is not redirected a second time, so both views read 32 there. One
    // backslash at the end of a key is accepted.
    const Case cases[] = {
        {NIMBO_W("SOFTWARE\\Maker\\App"), kNative, 64},
        {NIMBO_W("SOFTWARE\\Maker\\App"), kBits32, 32},
        {NIMBO_W("software\\maker\\app"), kBits32, 32},
        {NIMBO_W("SOFTWARE\\WOW6432Node\\Maker\\App"), kNative, 32},
        {NIMBO_W("SOFTWARE\\WOW6432Node\\Maker\\App"), kBits32, 32},
        {NIMBO_W("SOFTWARE\\Maker\\App\\"), kNative, 64},
    };
    for (const Case& c : cases) {
        std::string data;
        DWORD size;
        // Must be an ASSERT: if the key did not open, `size` would be read uninitialized in the
        // next check.
        ASSERT_EQ(Read(c.key, NIMBO_W("Level"), c.view, 4, &data, &size), platform::kRegistryOk) << Show(c.key);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(data, Dword(c.expected)) << Show(c.key);
    }
    // Outside SOFTWARE the 32-bit view is the plain path.
    WriteFile(Hive() + "/SYSTEM/Other/V", Dword(7));
    std::string data;
    DWORD size;
    EXPECT_EQ(Read(NIMBO_W("SYSTEM\\Other"), NIMBO_W("V"), kBits32, 4, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(data, Dword(7));
}

TEST_F(RegistryStandIn, NamesMatchWithoutRegardToCase) {
    WriteFile(Hive() + "/SOFTWARE/Brightfold/Soundmere17/DumpMsg", Dword(1));
    std::string data;
    DWORD size;
    EXPECT_EQ(Read(NIMBO_W("SoftWare\\Brightfold\\Soundmere17"), NIMBO_W("DumpMsg"), kNative, 4, &data, &size),
              platform::kRegistryOk);
    EXPECT_EQ(Read(NIMBO_W("SOFTWARE\\BRIGHTFOLD\\soundmere17"), NIMBO_W("dumpMSG"), kNative, 4, &data, &size),
              platform::kRegistryOk);
    EXPECT_EQ(data, Dword(1));
    // Only ASCII letters fold.
    WriteFile(Hive() + "/SOFTWARE/\xC3\x84/V", Dword(2));
    // "software" still matches SOFTWARE, while the last part has to be spelled exactly: U+00C4 is
    // the folder's own name, and its lowercase form U+00E4 in the later open finds nothing.
    HKEY upper = platform::RegistryOpenLocalMachine(NIMBO_W("software\\\u00C4"), kNative);
    EXPECT_NE(upper, nullptr);
    platform::RegistryClose(upper);
    EXPECT_EQ(platform::RegistryOpenLocalMachine(NIMBO_W("SOFTWARE\\\u00E4"), kNative), nullptr);
    // Of several spellings the exact one, else the first in name order,
    // whatever the order of the folder.
    WriteFile(Hive() + "/Twice/KEY/VAL", Dword(4));
    WriteFile(Hive() + "/Twice/KEY/Val", Dword(5));
    WriteFile(Hive() + "/Twice/Key/VAL", Dword(6));
    // Neither part is spelled as stored. KEY comes before Key because uppercase letters have lower
    // codes in ASCII, and within KEY the value VAL comes before Val for the same reason, which
    // leads to 4.
    EXPECT_EQ(Read(NIMBO_W("twice\\key"), NIMBO_W("val"), kNative, 4, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(data, Dword(4));
    // Here the exact spelling Key wins although KEY comes first in name order, so the value is 6
    // and not 4.
    EXPECT_EQ(Read(NIMBO_W("Twice\\Key"), NIMBO_W("VAL"), kNative, 4, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(data, Dword(6));
}

TEST_F(RegistryStandIn, SizesAndMoreData) {
    WriteFile(Hive() + "/K/Q", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // The length is given because the second byte is zero; without it the string would end after
    // one byte and the file would be too short.
    WriteFile(Hive() + "/K/Short", std::string("\x30\x00", 2));
    std::string data;
    DWORD size;
    // Larger than the buffer: more data, the size needed, the buffer untouched.
    EXPECT_EQ(Read(NIMBO_W("K"), NIMBO_W("Q"), kNative, 4, &data, &size), platform::kRegistryMoreData);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(data, std::string(4, '\x5A'));
    // Exactly the buffer, and smaller than it.
    EXPECT_EQ(Read(NIMBO_W("K"), NIMBO_W("Q"), kNative, 8, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(data, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(Read(NIMBO_W("K"), NIMBO_W("Short"), kNative, 4, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(size, 2u);
    // Only the two bytes of the value are written. The fill behind them stays, so callers have to
    // go by the reported size and must not expect zeros.
    EXPECT_EQ(data, std::string("\x30\x00\x5A\x5A", 4));
    // Without a buffer: the size only.
    EXPECT_EQ(Read(NIMBO_W("K"), NIMBO_W("Q"), kNative, 0, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(size, 8u);
}

TEST_F(RegistryStandIn, MissingKeyAndMissingValueDiffer) {
    MakeFolders(Hive() + "/SOFTWARE/Present/Sub");
    EXPECT_EQ(platform::RegistryOpenLocalMachine(NIMBO_W("SOFTWARE\\Absent"), kNative), nullptr);
    // The key exists only in the native folder. The 32-bit view looks below WOW6432Node and does
    // not fall back to the plain path.
    EXPECT_EQ(platform::RegistryOpenLocalMachine(NIMBO_W("SOFTWARE\\Present"), kBits32), nullptr);
    HKEY key = platform::RegistryOpenLocalMachine(NIMBO_W("SOFTWARE\\Present"), kNative);
    ASSERT_NE(key, nullptr);
    DWORD value = 0, size = 4;
    EXPECT_EQ(platform::RegistryQueryValue(key, NIMBO_W("Nothing"), &value, &size), platform::kRegistryNotFound);
    // A subkey is not a value.
    EXPECT_EQ(platform::RegistryQueryValue(key, NIMBO_W("Sub"), &value, &size), platform::kRegistryNotFound);
    platform::RegistryClose(key);
}

TEST_F(RegistryStandIn, PathsOutsideTheTreeAreNotKeys) {
    // This file really exists, so the keys that climb out of the tree would open if their dots
    // were followed. A null result therefore shows a refusal and not merely a missing folder.
    WriteFile(m_dir.Path() + "/outside/V", Dword(1));
    WriteFile(Hive() + "/SOFTWARE/V", Dword(1));
    // Besides parent folders, the list covers a single dot, forward slashes, a leading backslash
    // and an empty part between two backslashes. Unlike the one backslash at the end, none of
    // these is tolerated.
    const WCHAR* const keys[] = {
        NIMBO_W("..\\outside"), NIMBO_W("SOFTWARE\\..\\..\\outside"), NIMBO_W("SOFTWARE\\.\\X"),
        NIMBO_W("SOFTWARE/../../outside"), NIMBO_W("\\SOFTWARE"), NIMBO_W("SOFTWARE\\\\X"),
    };
    for (const WCHAR* key : keys) EXPECT_EQ(platform::RegistryOpenLocalMachine(key, kNative), nullptr) << Show(key);
    HKEY key = platform::RegistryOpenLocalMachine(NIMBO_W("SOFTWARE"), kNative);
    ASSERT_NE(key, nullptr);
    DWORD value = 0, size = 4;
    // The same rule holds for value names: from SOFTWARE, two steps up lead to the root and so to
    // the existing outside/V, yet the answer is that no such value exists.
    EXPECT_EQ(platform::RegistryQueryValue(key, NIMBO_W("../../outside/V"), &value, &size), platform::kRegistryNotFound);
    EXPECT_EQ(platform::RegistryQueryValue(key, NIMBO_W(".."), &value, &size), platform::kRegistryNotFound);
    platform::RegistryClose(key);
}

TEST_F(RegistryStandIn, HandlesAndArguments) {
    DWORD value = 0, size = 4;
    EXPECT_NE(platform::RegistryQueryValue(nullptr, NIMBO_W("V"), &value, &size), platform::kRegistryOk);
    // Closing null has to be harmless, as there is no result to check; the test passes this line
    // by not crashing.
    platform::RegistryClose(nullptr);
    WriteFile(Hive() + "/K/V", Dword(1));
    HKEY key = platform::RegistryOpenLocalMachine(NIMBO_W("K"), kNative);
    ASSERT_NE(key, nullptr);
    // The size pointer is required even when a buffer is given, since the capacity is passed
    // through it.
    EXPECT_NE(platform::RegistryQueryValue(key, NIMBO_W("V"), &value, nullptr), platform::kRegistryOk);
    // An empty and a null name both count as a value that is not there, not as an invalid
    // argument.
    EXPECT_EQ(platform::RegistryQueryValue(key, NIMBO_W(""), &value, &size), platform::kRegistryNotFound);
    EXPECT_EQ(platform::RegistryQueryValue(key, nullptr, &value, &size), platform::kRegistryNotFound);
    // Two handles on one key are independent.
    HKEY second = platform::RegistryOpenLocalMachine(NIMBO_W("k"), kNative);
    ASSERT_NE(second, nullptr);
    platform::RegistryClose(key);
    // The first handle is already closed, so this read would fail if both opens shared one state
    // that the close released.
    EXPECT_EQ(platform::RegistryQueryValue(second, NIMBO_W("V"), &value, &size), platform::kRegistryOk);
    EXPECT_EQ(value, 1u);
    platform::RegistryClose(second);
}

TEST_F(RegistryStandIn, TheRootIsReadAtEachOpen) {
    TempDir other;
    WriteFile(Hive() + "/K/V", Dword(1));
    WriteFile(other.Path() + "/HKEY_LOCAL_MACHINE/K/V", Dword(2));
    std::string data;
    DWORD size;
    EXPECT_EQ(Read(NIMBO_W("K"), NIMBO_W("V"), kNative, 4, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(data, Dword(1));
    // Nothing is restarted or reset between the reads, so a root remembered from the first open
    // would give 1 again. TearDown removes the variable whichever folder it names, so the old
    // value need not be put back.
    SetEnv("NIMBO_REGISTRY_ROOT", other.Path());
    EXPECT_EQ(Read(NIMBO_W("K"), NIMBO_W("V"), kNative, 4, &data, &size), platform::kRegistryOk);
    EXPECT_EQ(data, Dword(2));
}

#if defined(NIMBO_REG_TOOL)
// The registry tool writes what the stand-in reads.
namespace {
// Runs the tool through the shell and returns its exit code, or -1 if the shell did not exit
// normally. The interpreter, the script and the root are quoted here, but `arguments` goes in as
// it is, so callers quote their own key paths to keep the shell from consuming the backslashes.
int Tool(const std::string& root, const std::string& arguments) {
    const std::string command = std::string("'") + NIMBO_TEST_PYTHON3 + "' '" + NIMBO_REG_TOOL + "' --root '" + root +
                                "' " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST_F(RegistryStandIn, WhatTheToolWritesIsRead) {
    const std::string root = m_dir.Path();
    // Written with /reg:32, so the value must be found in the 32-bit view, and the native open of
    // the same key further down must give null.
    ASSERT_EQ(Tool(root, "add 'HKLM\\SOFTWARE\\Brightfold\\Dockhand' /v InstallPath /t REG_SZ /d 'C:\\Hub' /reg:32 /f"), 0);
    ASSERT_EQ(Tool(root, "add 'SoftWare\\Brightfold\\Soundmere17' /v DumpMsg /t REG_DWORD /d 0xFFFFFFFF"), 0);
    ASSERT_EQ(Tool(root, "add 'software\\BRIGHTFOLD\\soundmere17' /v dumpmsg /t REG_DWORD /d 1 /reg:64"), 0);
    std::string data;
    DWORD size;
    ASSERT_EQ(Read(NIMBO_W("SOFTWARE\\Brightfold\\Dockhand"), NIMBO_W("InstallPath"), kBits32, 64, &data, &size),
              platform::kRegistryOk);
    // Cut to the reported size, because `data` has the full 64 bytes of the buffer with the fill
    // behind the text.
    EXPECT_EQ(data.substr(0, size), RegSz("C:\\Hub"));
    EXPECT_EQ(platform::RegistryOpenLocalMachine(NIMBO_W("SOFTWARE\\Brightfold\\Dockhand"), kNative), nullptr);
    // The second write, spelled differently, replaced the first value.
    ASSERT_EQ(Read(NIMBO_W("SoftWare\\Brightfold\\Soundmere17"), NIMBO_W("DumpMsg"), kNative, 4, &data, &size),
              platform::kRegistryOk);
    EXPECT_EQ(data, Dword(1));
    ASSERT_EQ(Tool(root, "delete 'SoftWare\\Brightfold\\Soundmere17' /v DumpMsg /f"), 0);
    // Deleting the value leaves its key in place: the result is kRegistryNotFound from the query,
    // which is reached only after the key has opened.
    EXPECT_EQ(Read(NIMBO_W("SoftWare\\Brightfold\\Soundmere17"), NIMBO_W("DumpMsg"), kNative, 4, &data, &size),
              platform::kRegistryNotFound);
    ASSERT_EQ(Tool(root, "delete 'SoftWare\\Brightfold\\Soundmere17' /f"), 0);
    EXPECT_EQ(platform::RegistryOpenLocalMachine(NIMBO_W("SoftWare\\Brightfold\\Soundmere17"), kNative), nullptr);
    // A second delete finds no key, and the tool has to report that through its exit code.
    EXPECT_NE(Tool(root, "delete 'SoftWare\\Brightfold\\Soundmere17' /f"), 0);
    // 4294967296 is one more than the largest 32-bit number, so the tool must refuse it and not
    // store it wrapped to 0.
    EXPECT_NE(Tool(root, "add 'SOFTWARE\\X' /v V /t REG_DWORD /d 4294967296"), 0);
}
#endif
