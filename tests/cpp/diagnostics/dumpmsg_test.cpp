// The debug message log: the registry switch, the lines it writes to the
// debugger output, the 2047-unit cut, and its cost when it is off.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "diagnostics/DumpMsg.h"
#include "platform/utf.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The tests write the DumpMsg value as a file below a registry folder, call LoadDumpMsgSwitch, log
// through DumpMsgA and DumpMsgW, and compare what NewOutput returns. NewOutput hands over the text
// added since its last call, so tests also call it just to drop earlier lines. The switch is state
// of the process and outlives a single test, so tests that depend on it begin with TurnOn or
// TurnOff. The order is write the value, load, then log.
const char kPrefix[] = "[PyNimboWrapper] ";

class DumpMsgLog : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.SetUp("/registry");
        // Just the folder of the root key is made; the key below it appears with the first
        // SetValue, so a test can begin without one.
        MakeFolders(m_env.Folder() + "/registry/HKEY_LOCAL_MACHINE");
    }
    void TearDown() override { m_env.TearDown(); }

    // The key as the tests spell it on disk; the log spells it
    // "SoftWare\Brightfold\Soundmere17".
    std::string Key() const { return m_env.Folder() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/Brightfold/Soundmere17"; }
    // The file holds the bare bytes of the value and no type, so a number and a string differ only
    // in the bytes written.
    void SetValue(const std::string& bytes) { WriteFile(Key() + "/DumpMsg", bytes); }
    void RemoveValue() { RemoveTree(Key() + "/DumpMsg"); }
    void RemoveKey() { RemoveTree(Key()); }

    // A failed ASSERT here leaves this helper, not the calling test, which runs on.
    void TurnOn() {
        SetValue(Dword(1));
        LoadDumpMsgSwitch();
        ASSERT_TRUE(IsDumpMsgOn());
    }
    void TurnOff() {
        SetValue(Dword(0));
        LoadDumpMsgSwitch();
        ASSERT_FALSE(IsDumpMsgOn());
    }

    std::string NewOutput() { return m_env.NewOutput(); }

    LogEnvironment m_env;
};

// Value and key are removed separately because the results differ: without the value the switch
// goes off, without the key it stays as it was.
enum class Change { SetBytes, RemoveValue, RemoveKey };

// `bytes` matters for SetBytes alone; `startOn` is the state before the change, needed to tell
// "set" from "left as it was".
struct SwitchCase {
    const char* label;
    bool startOn;
    Change change;
    std::string bytes;
    bool expectOn;
};

// googletest finds this overload through the argument's type and prints the label in place of the
// raw bytes of the struct.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.label; }

class DumpMsgSwitch : public DumpMsgLog, public ::testing::WithParamInterface<SwitchCase> {};

// Test names may hold only letters, digits and underscores, so "DWORD 0x100" becomes
// "DWORD_0x100". Two labels must not become equal this way. The cast is needed because isalnum is
// undefined for negative char values.
std::string CaseName(const ::testing::TestParamInfo<SwitchCase>& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace

TEST_P(DumpMsgSwitch, LoadSetsTheSwitch) {
    const SwitchCase& c = GetParam();
    if (c.startOn) TurnOn();
    else TurnOff();
    switch (c.change) {
        case Change::SetBytes: SetValue(c.bytes); break;
        case Change::RemoveValue: RemoveValue(); break;
        case Change::RemoveKey: RemoveKey(); break;
    }
    LoadDumpMsgSwitch();
    EXPECT_EQ(IsDumpMsgOn(), c.expectOn);
    // Drops earlier output, so the comparison below covers just the two probes. They check that
    // the narrow and wide functions obey the same switch that IsDumpMsgOn reports.
    NewOutput();
    DumpMsgA("probe %d", 1);
    DumpMsgW(NIMBO_W("probe %d"), 2);
    EXPECT_EQ(NewOutput(), c.expectOn ? std::string(kPrefix) + "probe 1\n" + kPrefix + "probe 2\n" : std::string());
}

// Any nonzero number turns the log on: 0x100 does although its lowest byte is 0. Fewer than four
// bytes fill the low end, so 01 00 reads as 1. The string "0" counts by its bytes, not its digit:
// 30 00 00 00 reads as 48.
INSTANTIATE_TEST_SUITE_P(
    RegistryValues, DumpMsgSwitch,
    ::testing::Values(
        SwitchCase{"DWORD 1", false, Change::SetBytes, Dword(1), true},
        SwitchCase{"DWORD 0xFFFFFFFF", false, Change::SetBytes, Dword(0xFFFFFFFFu), true},
        SwitchCase{"DWORD 0x100", false, Change::SetBytes, Dword(0x100), true},
        SwitchCase{"DWORD 0 turns it off", true, Change::SetBytes, Dword(0), false},
        SwitchCase{"missing value turns it off", true, Change::RemoveValue, "", false},
        SwitchCase{"deleted key keeps it on", true, Change::RemoveKey, "", true},
        SwitchCase{"deleted key keeps it off", false, Change::RemoveKey, "", false},
        SwitchCase{"string 0 of four bytes turns it on", false, Change::SetBytes, RegSz("0"), true},
        SwitchCase{"two bytes fill the low bytes", false, Change::SetBytes, std::string("\x01\x00", 2), true},
        SwitchCase{"one zero byte", true, Change::SetBytes, std::string(1, '\0'), false},
        SwitchCase{"empty string", true, Change::SetBytes, RegSz(""), false},
        // Eight bytes do not fit in four: the read fails with more data and
        // the number stays 0.
        SwitchCase{"QWORD is more data", true, Change::SetBytes, Dword(1) + Dword(0), false}),
    CaseName);

// The child reports through its exit code, 0 when the log was off and wrote nothing. It removes
// its folder itself because _Exit skips TearDown and destructors.
TEST_F(DumpMsgLog, NoKeyInAFreshProcessLeavesTheLogOff) {
    // The threadsafe style starts the program anew for the child; a plain fork would inherit a
    // switch that earlier tests had loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test afresh: its own folder, no key, nothing loaded.
    EXPECT_EXIT(
        {
            LoadDumpMsgSwitch();
            DumpMsgA("narrow %d", 1);
            DumpMsgW(NIMBO_W("wide %d"), 2);
            const bool quiet = !IsDumpMsgOn() && ReadFile(m_env.File()).empty();
            RemoveTree(m_env.Folder());
            std::_Exit(quiet ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DumpMsgLog, LinesCarryThePrefixAndALineFeed) {
    TurnOn();
    NewOutput();
    DumpMsgA("hello %d %s", 42, "narrow \xC3\xA9");
    DumpMsgW(NIMBO_W("PyNimboWrapper::PyNimboWrapper start."));
    // In a wide format %s takes wide text and %S narrow text, which must be decoded as UTF-8 to
    // come out unchanged.
    DumpMsgW(NIMBO_W("%s and %S"), NIMBO_W("wide \u00E9 \U0001F600"), "narrow \xC3\xA9");
    // An unpaired surrogate in an argument must not lose the line; it comes out as EF BF BD.
    const WString lone = Units({'x', 0xD800, 'y', 0});
    DumpMsgW(NIMBO_W("lone %s"), lone.c_str());
    EXPECT_EQ(ShowBytes(NewOutput()), ShowBytes(std::string(kPrefix) + "hello 42 narrow \xC3\xA9\n" + kPrefix +
                                                "PyNimboWrapper::PyNimboWrapper start.\n" + kPrefix +
                                                "wide \xC3\xA9 \xF0\x9F\x98\x80 and narrow \xC3\xA9\n" + kPrefix +
                                                "lone x\xEF\xBF\xBDy\n"));
}

TEST_F(DumpMsgLog, EntryTrace) {
    TurnOn();
    NewOutput();
    NIMBO_TRACE_ENTRY("PyNimboWrapper::SetRefreshToken");
    EXPECT_EQ(NewOutput(), "[PyNimboWrapper] FUNCTION : PyNimboWrapper::SetRefreshToken() entry\n");
}

// The limit counts the formatted text without prefix and line feed: 2046 and 2047 units pass
// whole, 2048 and 5000 both leave 2047.
TEST_F(DumpMsgLog, TextIsCutAfter2047Units) {
    TurnOn();
    NewOutput();
    for (std::size_t length : {std::size_t{2046}, std::size_t{2047}, std::size_t{2048}, std::size_t{5000}}) {
        const std::size_t kept = length < 2047 ? length : 2047;
        const std::string narrow(length, 'n');
        DumpMsgA("%s", narrow.c_str());
        // A plain truth check keeps a failure from printing thousands of characters.
        EXPECT_TRUE(NewOutput() == kPrefix + narrow.substr(0, kept) + "\n") << "narrow text of " << length;
        // Wide: units count, each of them two bytes in the output.
        const WString wide(length, static_cast<WCHAR>(0xE9));
        DumpMsgW(NIMBO_W("%s"), wide.c_str());
        std::string expected = kPrefix;
        // 2047 kept units make 4094 bytes here, so a limit applied to the converted bytes would
        // fail.
        for (std::size_t i = 0; i < kept; ++i) expected += "\xC3\xA9";
        EXPECT_TRUE(NewOutput() == expected + "\n") << "wide text of " << length;
    }
}

TEST_F(DumpMsgLog, OffCostsNothing) {
    TurnOff();
    NewOutput();
    // Taken after NewOutput and compared before the next call to it, because reading the output
    // allocates too.
    const std::size_t before = AllocationCount();
    // Formatting these would read through the bogus pointers and crash.
    const auto* bogusA = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(1));
    const auto* bogusW = reinterpret_cast<const WCHAR*>(static_cast<std::uintptr_t>(2));
    for (int i = 0; i < 100; ++i) {
        DumpMsgA("%s %d", bogusA, i);
        DumpMsgW(NIMBO_W("%s %S"), bogusW, bogusA);
        NIMBO_TRACE_ENTRY("PyNimboWrapper::SetMemberToken");
    }
    EXPECT_EQ(AllocationCount(), before);
    EXPECT_EQ(NewOutput(), "");
}

TEST_F(DumpMsgLog, LoadsWhileOtherThreadsLog) {
    // Loggers run while the switch is loaded again and again; the first load
    // of the process (when this test runs on its own) happens among them.
    constexpr int kLoggers = 4;
    constexpr int kLines = 300;
    // The value exists before the loggers start, so the loads find a key from the first round on.
    SetValue(Dword(0));
    std::atomic<int> running{kLoggers};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kLoggers; ++t) {
        loggers.emplace_back([t, &running] {
            for (int i = 0; i < kLines; ++i) {
                // Even numbers go out narrow and odd ones wide; the check below works out the
                // expected ending from the same rule.
                if (i % 2 == 0) DumpMsgA("t%d n%d narrow", t, i);
                else DumpMsgW(NIMBO_W("t%d n%d %s"), t, i, NIMBO_W("wide"));
            }
            running.fetch_sub(1);
        });
    }
    // Loads for as long as a logger runs and at least four times, with the value going 0, 1, 0, 1,
    // so lines meet the switch in both states.
    for (int round = 0; running.load() > 0 || round < 4; ++round) {
        SetValue(Dword(round % 2));
        LoadDumpMsgSwitch();
    }
    for (std::thread& logger : loggers) logger.join();
    // How many logger lines get through depends on timing. This last one is written after the join
    // with the switch on, so it must be there; thread number 9 is used by no logger.
    TurnOn();
    DumpMsgA("t%d n%d narrow", 9, 0);

    const std::string all = NewOutput();
    ASSERT_FALSE(all.empty());
    std::size_t start = 0;
    bool sawLast = false;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "last line without its line feed";
        const std::string line = all.substr(start, end - start);
        start = end + 1;
        // sizeof counts the terminator, so one is taken off to compare the 17 characters of the
        // prefix.
        ASSERT_EQ(line.compare(0, sizeof kPrefix - 1, kPrefix), 0) << line;
        int t = -1, i = -1;
        // Sixteen bytes hold the 15 characters that %15s allows and the terminator.
        char kind[16] = {};
        ASSERT_EQ(std::sscanf(line.c_str() + sizeof kPrefix - 1, "t%d n%d %15s", &t, &i, kind), 3) << line;
        const std::string whole = std::string(kPrefix) + "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                  (i % 2 == 0 ? "narrow" : "wide");
        EXPECT_EQ(line, whole);
        sawLast = sawLast || (t == 9 && i == 0);
    }
    EXPECT_TRUE(sawLast);
}
