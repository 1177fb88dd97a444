// Registry reads in both views. The runner (tools/test-windows.sh) writes
// these values with `reg add ... /reg:64` and `/reg:32` before the tests:
//   HKLM\SOFTWARE\NimboWineTest\Views   View = "64" (64-bit view), "32" (32-bit view)
//   HKLM\SOFTWARE\NimboWineTest\Only64  View = "64" (64-bit view only)
//   HKLM\SOFTWARE\NimboWineTest\Only32  View = "32" (32-bit view only)
//   HKLM\SOFTWARE\NimboWineTest\Values  Dword = 0x12345678, Text = "abcdef" (64-bit view)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace {

using platform::RegistryView;

// Opens a key, failing the test with a hint when the runner did not write it.
class Key {
public:
    // Keeps whatever the open gives, null included. The constructor reports nothing itself, so a
    // test has to check get() before it reads.
    Key(const wchar_t* subKey, RegistryView view) : m_key(platform::RegistryOpenLocalMachine(subKey, view)) {}
    // Also runs for a key that was not opened; NullKey below covers closing null.
    ~Key() { platform::RegistryClose(m_key); }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // The handle is lent: it is valid as long as this object lives and must not be closed by the
    // caller.
    HKEY get() const { return m_key; }

private:
    HKEY m_key;
};

constexpr const char* kHint = "the values are written by tools/test-windows.sh before the tests";

// Reads a short string value. A failed read gives the text "<failed>" instead of stopping the
// test, so the comparison at the caller shows it.
std::wstring ReadString(HKEY key, const wchar_t* name) {
    WCHAR buffer[64] = {};
    // The size is in bytes, not units: 128 for these 64 units.
    DWORD size = sizeof(buffer);
    if (platform::RegistryQueryValue(key, name, buffer, &size) != platform::kRegistryOk) return L"<failed>";
    return std::wstring(buffer);
}

// The same path is opened twice and must lead to two different keys. Reading "64" through Native
// also shows that the native view is the 64-bit one here.
TEST(Win32Registry, EachViewReadsItsOwnValue) {
    Key native(L"SOFTWARE\\NimboWineTest\\Views", RegistryView::Native);
    Key bits32(L"SOFTWARE\\NimboWineTest\\Views", RegistryView::Bits32);
    ASSERT_NE(native.get(), nullptr) << kHint;
    ASSERT_NE(bits32.get(), nullptr) << kHint;
    EXPECT_EQ(ReadString(native.get(), L"View"), L"64");
    EXPECT_EQ(ReadString(bits32.get(), L"View"), L"32");
}

// One key looked up in one view; `found` says whether the open must succeed.
struct ViewCase {
    const char* name;
    const wchar_t* subKey;
    RegistryView view;
    bool found;
};

class Win32RegistryViews : public testing::TestWithParam<ViewCase> {};

// Just the open is compared, not a value. The cases with `found` false show that a key missing in
// one view is not quietly taken from the other.
TEST_P(Win32RegistryViews, KeyIsFoundOnlyInItsView) {
    Key key(GetParam().subKey, GetParam().view);
    EXPECT_EQ(key.get() != nullptr, GetParam().found) << kHint;
}

// OtherCase spells an existing key in different letter case, because registry key names ignore
// case. MissingKey exists in neither view.
INSTANTIATE_TEST_SUITE_P(
    Cases, Win32RegistryViews,
    testing::Values(ViewCase{"Only64InNative", L"SOFTWARE\\NimboWineTest\\Only64", RegistryView::Native, true},
                    ViewCase{"Only64In32", L"SOFTWARE\\NimboWineTest\\Only64", RegistryView::Bits32, false},
                    ViewCase{"Only32In32", L"SOFTWARE\\NimboWineTest\\Only32", RegistryView::Bits32, true},
                    ViewCase{"Only32InNative", L"SOFTWARE\\NimboWineTest\\Only32", RegistryView::Native, false},
                    ViewCase{"OtherCase", L"software\\NIMBOWINETEST\\views", RegistryView::Native, true},
                    ViewCase{"MissingKey", L"SOFTWARE\\NimboWineTest\\Absent", RegistryView::Native, false}),
    [](const testing::TestParamInfo<ViewCase>& info) { return info.param.name; });

TEST(Win32Registry, DwordValue) {
    Key key(L"SOFTWARE\\NimboWineTest\\Values", RegistryView::Native);
    ASSERT_NE(key.get(), nullptr) << kHint;
    std::uint32_t number = 0;
    DWORD size = sizeof(number);
    EXPECT_EQ(platform::RegistryQueryValue(key.get(), L"Dword", &number, &size), platform::kRegistryOk);
    // The size goes in as the room available and comes back as the bytes the value has.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(number, 0x12345678u);
}

TEST(Win32Registry, StringFitsExactlyOrGivesMoreData) {
    Key key(L"SOFTWARE\\NimboWineTest\\Values", RegistryView::Native);
    ASSERT_NE(key.get(), nullptr) << kHint;
    WCHAR buffer[16] = {};
    // Seven units are 14 bytes, exactly what the value takes up.
    DWORD size = 7 * sizeof(WCHAR);  // "abcdef" and its terminator
    EXPECT_EQ(platform::RegistryQueryValue(key.get(), L"Text", buffer, &size), platform::kRegistryOk);
    EXPECT_EQ(size, 7 * sizeof(WCHAR));
    EXPECT_STREQ(buffer, L"abcdef");

    // One unit short: 12 bytes are offered, and the 14 needed come back in `size`. As each call
    // overwrites `size`, it has to be set again before the next.
    size = 6 * sizeof(WCHAR);
    EXPECT_EQ(platform::RegistryQueryValue(key.get(), L"Text", buffer, &size), platform::kRegistryMoreData);
    EXPECT_EQ(size, 7 * sizeof(WCHAR)) << "the size needed comes back";

    // Four bytes into a 32-bit number: more data as well.
    std::uint32_t number = 0;
    size = sizeof(number);
    EXPECT_EQ(platform::RegistryQueryValue(key.get(), L"Text", &number, &size), platform::kRegistryMoreData);
}

TEST(Win32Registry, MissingValueIsNotFound) {
    Key key(L"SOFTWARE\\NimboWineTest\\Values", RegistryView::Native);
    ASSERT_NE(key.get(), nullptr) << kHint;
    // A start value other than zero shows that a failed query does not write to the buffer.
    std::uint32_t number = 7;
    DWORD size = sizeof(number);
    EXPECT_EQ(platform::RegistryQueryValue(key.get(), L"Absent", &number, &size), platform::kRegistryNotFound);
    EXPECT_EQ(number, 7u);
}

TEST(Win32Registry, NullKey) {
    std::uint32_t number = 0;
    DWORD size = sizeof(number);
    // Which error comes back is left open; it just must not be success.
    EXPECT_NE(platform::RegistryQueryValue(nullptr, L"Dword", &number, &size), platform::kRegistryOk);
    platform::RegistryClose(nullptr);
}

}  // namespace
