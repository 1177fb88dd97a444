// The debug log's switch read through a registry whose results the test
// chooses, in particular a value longer than four bytes: the read then
// reports more data, and the system leaves the buffer's contents undefined,
// so whatever the read left there must not decide the switch.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/DumpMsg.h"
#include "fake_registry.h"
#include "platform/platform.h"

namespace {

using fakeregistry::Read;

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (unsigned v : values) out += static_cast<char>(v);
    return out;
}

struct ReadCase {
    const char* name;
    Read read;
    bool on;
};

class LogSwitchRead : public testing::TestWithParam<ReadCase> {};

TEST_P(LogSwitchRead, FromOffAndFromOn) {
    for (bool startOn : {false, true}) {
        fakeregistry::SetNextRead(Read{platform::kRegistryOk, Bytes({startOn ? 1u : 0u, 0, 0, 0}), 4});
        LoadDumpMsgSwitch();
        ASSERT_EQ(IsDumpMsgOn(), startOn);
        fakeregistry::SetNextRead(GetParam().read);
        LoadDumpMsgSwitch();
        EXPECT_EQ(fakeregistry::ReadCount(), 1);
        EXPECT_EQ(IsDumpMsgOn(), GetParam().on) << (startOn ? "starting on" : "starting off");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogSwitchRead,
    testing::Values(
        ReadCase{"Dword", Read{platform::kRegistryOk, Bytes({1, 0, 0, 0}), 4}, true},
        ReadCase{"HighByteOnly", Read{platform::kRegistryOk, Bytes({0, 0, 0, 0x80}), 4}, true},
        ReadCase{"Zero", Read{platform::kRegistryOk, Bytes({0, 0, 0, 0}), 4}, false},
        // Fewer bytes fill the low-order end of the number.
        ReadCase{"TwoBytes", Read{platform::kRegistryOk, Bytes({0x30, 0}), 2}, true},
        // Eight bytes of a QWORD of 1: the four-byte read fails with more
        // data, and the buffer holds its first four bytes, or anything.
        ReadCase{"MoreDataWithTheValuesStart", Read{platform::kRegistryMoreData, Bytes({1, 0, 0, 0}), 8}, false},
        ReadCase{"MoreDataWithAnything", Read{platform::kRegistryMoreData, Bytes({0xA5, 0xA5, 0xA5, 0xA5}), 8}, false},
        ReadCase{"MoreDataLeavingTheBuffer", Read{platform::kRegistryMoreData, "", 12}, false},
        // A missing value: the switch goes off.
        ReadCase{"NoValue", Read{platform::kRegistryNotFound, "", 0}, false}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

}  // namespace
