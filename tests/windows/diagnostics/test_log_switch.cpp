// The debug log on Windows: its registry switch read from the real
// registry (native view) and its lines seen in the debugger output of this
// process. The runner writes DumpMsg = 1 in the 64-bit view and 0 in the
// 32-bit view; each test sets the values it needs and puts those back.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

#include "diagnostics/DumpMsg.h"
#include "support/DebugCapture.h"
#include "support/WinText.h"

namespace {

// Checks the log switch from registry value to debugger output. SwitchKey writes or removes the
// DumpMsg value under one machine-wide key, LoadDumpMsgSwitch takes it up, and IsDumpMsgOn or the
// lines held by a DebugCapture show the outcome. A registry write has no effect on the switch
// until the next load, so the tests load after each change. The registry outlives a test, so the
// fixture's TearDown restores both views for whichever test runs next.
const wchar_t kKey[] = L"SoftWare\\Brightfold\\Soundmere17";

// Writes the switch in one view of the registry (64-bit: the native view of
// this 64-bit program).
class SwitchKey {
public:
    // The view is a WOW64 access flag: Open adds it to the access mask and DeleteKey passes it on,
    // so one object stays in one view.
    explicit SwitchKey(REGSAM view) : m_view(view) {}

    void SetDword(DWORD value) const { Set(REG_DWORD, &value, sizeof(value)); }
    void SetQword(std::uint64_t value) const { Set(REG_QWORD, &value, sizeof(value)); }
    // The size is in bytes and includes the terminator: L"0" gives (1 + 1) * 2 = 4 bytes, the size
    // of a DWORD.
    void SetString(const wchar_t* text) const {
        Set(REG_SZ, text, static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    }
    // Leaves the key present but without the value, which is a different state from DeleteKey's.
    // Open creates a missing key first, and a value that is already absent is not an error here.
    void DeleteValue() const {
        HKEY key = Open();
        RegDeleteValueW(key, L"DumpMsg");
        RegCloseKey(key);
    }
    void DeleteKey() const { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, m_view, 0); }

private:
    // Creates the key if it is missing, so the setters also work after DeleteKey. The caller
    // closes the handle. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    HKEY Open() const {
        HKEY key = nullptr;
        const LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | m_view, nullptr, &key,
                                       nullptr);
        EXPECT_EQ(r, ERROR_SUCCESS) << "cannot write the switch key";
        return key;
    }
    void Set(DWORD type, const void* data, DWORD size) const {
        HKEY key = Open();
        EXPECT_EQ(RegSetValueExW(key, L"DumpMsg", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    REGSAM m_view;
};

class Win32LogSwitch : public testing::Test {
protected:
    // Runs after a failed assertion too, and brings back a key that the test deleted.
    void TearDown() override {
        native.SetDword(1);
        wow.SetDword(0);
    }
    // Switches the log on through the registry, as at the start of a test.
    void StartOn() {
        native.SetDword(1);
        LoadDumpMsgSwitch();
        ASSERT_TRUE(IsDumpMsgOn());
    }
    void StartOff() {
        native.SetDword(0);
        LoadDumpMsgSwitch();
        ASSERT_FALSE(IsDumpMsgOn());
    }

    SwitchKey native{KEY_WOW64_64KEY};
    SwitchKey wow{KEY_WOW64_32KEY};
};

TEST_F(Win32LogSwitch, RunnersValueSwitchesItOn) {
    // As tools/test-windows.sh left it: 1 in the native view, 0 in the other.
    LoadDumpMsgSwitch();
    EXPECT_TRUE(IsDumpMsgOn());
}

TEST_F(Win32LogSwitch, OnlyTheNativeViewCounts) {
    // Off is loaded first, so that the 1 in the other view is the only thing that could turn the
    // switch on. The second half swaps the two values.
    StartOff();
    wow.SetDword(1);
    LoadDumpMsgSwitch();
    EXPECT_FALSE(IsDumpMsgOn()) << "the 32-bit view must not be read";
    native.SetDword(1);
    wow.SetDword(0);
    LoadDumpMsgSwitch();
    EXPECT_TRUE(IsDumpMsgOn());
}

// The writers are lambdas without captures, which convert to this plain function pointer.
struct SwitchCase {
    const char* name;
    void (*write)(const SwitchKey& key);
    bool on;
};

class Win32LogSwitchValues : public Win32LogSwitch, public testing::WithParamInterface<SwitchCase> {};

TEST_P(Win32LogSwitchValues, FromOffAndFromOn) {
    // Each value must decide the result whatever the switch was before: NoValue, for example, has
    // to turn a switch that is on off, not just leave one off.
    for (bool startOn : {false, true}) {
        if (startOn)
            StartOn();
        else
            StartOff();
        GetParam().write(native);
        LoadDumpMsgSwitch();
        EXPECT_EQ(IsDumpMsgOn(), GetParam().on) << (startOn ? "starting on" : "starting off");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Win32LogSwitchValues,
    testing::Values(SwitchCase{"DwordOne", [](const SwitchKey& k) { k.SetDword(1); }, true},
                    SwitchCase{"DwordAllBits", [](const SwitchKey& k) { k.SetDword(0xFFFFFFFFu); }, true},
                    SwitchCase{"DwordZero", [](const SwitchKey& k) { k.SetDword(0); }, false},
                    SwitchCase{"NoValue", [](const SwitchKey& k) { k.DeleteValue(); }, false},
                    // "0" and its terminator: four bytes, a non-zero number.
                    SwitchCase{"StringOfOneCharacter", [](const SwitchKey& k) { k.SetString(L"0"); }, true},
                    // Eight bytes do not fit the four-byte read.
                    SwitchCase{"QwordIsTooLong", [](const SwitchKey& k) { k.SetQword(1); }, false}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

// Unlike a missing value, a missing key must keep the earlier state, so both states are tried.
// SetDword(0) recreates the key, and the load after it turns the switch off before the key goes
// again.
TEST_F(Win32LogSwitch, MissingKeyLeavesTheSwitchAsItWas) {
    StartOn();
    native.DeleteKey();
    LoadDumpMsgSwitch();
    EXPECT_TRUE(IsDumpMsgOn());
    native.SetDword(0);
    LoadDumpMsgSwitch();
    native.DeleteKey();
    LoadDumpMsgSwitch();
    EXPECT_FALSE(IsDumpMsgOn());
}

// The lines are checked in call order, narrow and wide calls mixed. One newline is added to each
// text even if it ends in one already, hence the two at the end of the last line.
TEST_F(Win32LogSwitch, LinesReachTheDebuggerWithThePrefix) {
    StartOn();
    wintest::DebugCapture capture;
    NIMBO_TRACE_ENTRY("PyNimboWrapper::SetRefreshToken");
    DumpMsgW(L"PyNimboWrapper::Init Failed to load dll - %s", L"C:\\lib\\NimboLib.dll");
    DumpMsgA("NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x%08X", 0x81000001u);
    DumpMsgW(L"CheckIsNetworkAliveNo connection!\n");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_FALSE(lines[0].wide);
    EXPECT_EQ(lines[0].narrow, "[PyNimboWrapper] FUNCTION : PyNimboWrapper::SetRefreshToken() entry\n");
    EXPECT_EQ(lines[1].AsWide(), L"[PyNimboWrapper] PyNimboWrapper::Init Failed to load dll - C:\\lib\\NimboLib.dll\n");
    EXPECT_EQ(lines[2].narrow, "[PyNimboWrapper] NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x81000001\n");
    EXPECT_EQ(lines[3].AsWide(), L"[PyNimboWrapper] CheckIsNetworkAliveNo connection!\n\n");
}

TEST_F(Win32LogSwitch, NarrowUtf8PassesUnchanged) {
    StartOn();
    wintest::DebugCapture capture;
    DumpMsgA("%s", "token caf\xC3\xA9 \xF0\x9F\x98\x80");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].narrow, "[PyNimboWrapper] token caf\xC3\xA9 \xF0\x9F\x98\x80\n");
}

// The limit covers the formatted text alone: the 17-character prefix and the newline come on top,
// so a full line has 17 + 2047 + 1 = 2065 units. With 2047 units already used, nothing of "more"
// may appear.
TEST_F(Win32LogSwitch, TextIsCutAfter2047Units) {
    StartOn();
    wintest::DebugCapture capture;
    const std::string a2047(2047, 'a');
    const std::wstring w2047(2047, L'w');
    DumpMsgA("%s", a2047.c_str());
    DumpMsgA("%s%s", a2047.c_str(), "more");
    DumpMsgW(L"%s", w2047.c_str());
    DumpMsgW(L"%s%S", w2047.c_str(), "more");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].narrow, "[PyNimboWrapper] " + a2047 + "\n");
    EXPECT_EQ(lines[1].narrow, "[PyNimboWrapper] " + a2047 + "\n");
    EXPECT_EQ(lines[2].AsWide(), L"[PyNimboWrapper] " + w2047 + L"\n");
    EXPECT_EQ(lines[3].AsWide(), L"[PyNimboWrapper] " + w2047 + L"\n");
}

// The capture starts after the switch is off, so any line in it would come from the two calls
// below.
TEST_F(Win32LogSwitch, OffWritesNothing) {
    StartOff();
    wintest::DebugCapture capture;
    DumpMsgA("%s", "narrow");
    DumpMsgW(L"%s", L"wide");
    EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
