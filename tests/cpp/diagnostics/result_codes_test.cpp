// The two translation tables, the log line for a code they do not hold, and
// the first calls of a process (from many threads, with no memory to be had).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "client/ResultCodes.h"
#include "diagnostics/DumpMsg.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// One expectation, used for both tables. The code is signed, so values such as 0x86210001 are cast
// from unsigned and appear as negative numbers in failure messages.
struct Row {
    std::int32_t code;
    NimboResult expected;
};

// 0x86210001 is in the table but maps to NIMBO_RESULT_E_UNKNOWN, the same result a miss gives.
// Only the absence of a log line shows that it was found.
const std::vector<Row> kReturnRows = {
    {0, NIMBO_RESULT_S_OK},
    {static_cast<std::int32_t>(0x86210001u), NIMBO_RESULT_E_UNKNOWN},
    {static_cast<std::int32_t>(0x86210002u), NIMBO_RESULT_E_NO_ACCTOKEN},
    {static_cast<std::int32_t>(0x86210004u), NIMBO_RESULT_E_NO_INIT},
};
// 0x86210003 is the gap between two known codes and 0x86210005 lies just past the last one, so a
// lookup that tested a range instead of exact values would be caught.
const std::vector<std::int32_t> kUnknownReturnCodes = {static_cast<std::int32_t>(0x86210005u), 1, -1,
                                                        static_cast<std::int32_t>(0x86210003u), INT_MIN, INT_MAX};

// The mapping is not one to one: 2 and 3 share a result, and 6 counts as success just like 0.
const std::vector<Row> kReasonRows = {
    {0, NIMBO_RESULT_S_OK},
    {1, NIMBO_RESULT_E_CONNECT_FAIL},
    {2, NIMBO_RESULT_E_TOKEN_EXPIRED},
    {3, NIMBO_RESULT_E_TOKEN_EXPIRED},
    {6, NIMBO_RESULT_S_OK},
    {7, NIMBO_RESULT_E_USER_ABORT},
    {8, NIMBO_RESULT_E_AUTH_FAILED},
    {9, NIMBO_RESULT_E_MAXLOGIN_REACHED},
    {10, NIMBO_RESULT_E_CLIENT_REVOKED},
    {11, NIMBO_RESULT_E_GEN_AUTHINFO_FAIL},
};
// 4 and 5 are the gap inside the table, 12 is the first value after it.
const std::vector<std::int32_t> kUnknownReasons = {4, 5, 12, -1, INT_MIN, 1001};

class ResultCodes : public ::testing::Test {
protected:
    void SetUp() override { m_env.SetUp(""); }
    void TearDown() override { m_env.TearDown(); }
    // The value has to be on disk before LoadDumpMsgSwitch reads it. SetUp passes an empty
    // registry folder, so the registry root is the scratch folder itself and the path starts
    // there. A failing ASSERT_EQ leaves only this helper; the calling test goes on with the
    // failure recorded.
    void SetLog(bool on) {
        WriteFile(m_env.Folder() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Brightfold/Soundmere17/DumpMsg", Dword(on ? 1 : 0));
        LoadDumpMsgSwitch();
        ASSERT_EQ(IsDumpMsgOn(), on);
    }
    std::string NewOutput() { return m_env.NewOutput(); }

    LogEnvironment m_env;
};

}  // namespace

// NewOutput returns only what was logged since its last call, so reading it after each conversion
// ties a line to the code that caused it. The log is on for the known codes too, otherwise their
// silence would prove nothing.
TEST_F(ResultCodes, ReturnCodes) {
    SetLog(true);
    for (const Row& row : kReturnRows) {
        EXPECT_EQ(ConvertReturnResult(row.code), row.expected) << row.code;
        EXPECT_EQ(NewOutput(), "") << "a code of the table is not logged: " << row.code;
    }
    for (std::int32_t code : kUnknownReturnCodes) {
        EXPECT_EQ(ConvertReturnResult(code), NIMBO_RESULT_E_UNKNOWN) << code;
        EXPECT_EQ(NewOutput(), "[PyNimboWrapper] ConvertReturnResult Cannot found the return code: " + std::to_string(code) + "\n");
    }
}

TEST_F(ResultCodes, ReasonCodes) {
    SetLog(true);
    for (const Row& row : kReasonRows) {
        EXPECT_EQ(ConvertReasonResult(row.code), row.expected) << row.code;
        EXPECT_EQ(NewOutput(), "") << "a reason of the table is not logged: " << row.code;
    }
    for (std::int32_t reason : kUnknownReasons) {
        EXPECT_EQ(ConvertReasonResult(reason), NIMBO_RESULT_E_UNKNOWN) << reason;
        EXPECT_EQ(NewOutput(), "[PyNimboWrapper] ConvertReasonResult Cannot found the reason code: " + std::to_string(reason) + "\n");
    }
}

TEST_F(ResultCodes, TheLogLineEndsInTheSignedCode) {
    SetLog(true);
    ConvertReturnResult(static_cast<std::int32_t>(0x86210005u));
    // The number is written out here instead of built with to_string: 0x86210005 is 2250309637
    // unsigned, and minus 2^32 that is -2044657659.
    EXPECT_EQ(NewOutput(), "[PyNimboWrapper] ConvertReturnResult Cannot found the return code: -2044657659\n");
}

TEST_F(ResultCodes, UnknownCodesWriteNothingWithTheLogOff) {
    // The switch is set explicitly so that the silence checked below comes from the log being off.
    SetLog(false);
    EXPECT_EQ(ConvertReturnResult(0x12345), NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(ConvertReasonResult(-7), NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(ConvertReturnResult(0), NIMBO_RESULT_S_OK);
    EXPECT_EQ(NewOutput(), "");
    // With the log off a translation allocates nothing.
    const std::size_t afterFirst = AllocationCount();
    EXPECT_EQ(ConvertReturnResult(0x12345), NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(ConvertReasonResult(-7), NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(AllocationCount(), afterFirst);
}

// These run in a fresh process so that the calls are the first ones.
TEST_F(ResultCodes, FirstCallsFromManyThreadsAtOnce) {
    // The threadsafe style starts the test program again for the child and runs this test in it
    // from the start, SetUp included. A plain fork would inherit whatever earlier tests had
    // already initialised.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, since an EXPECT failing inside it would not reach
    // the parent. std::_Exit runs no destructors, so the child has to remove its own scratch
    // folder first.
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            std::atomic<int> ready{0};
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&ready, &wrong, t] {
                    ready.fetch_add(1);
                    // Spinning until all the threads have arrived makes their first translations
                    // overlap as closely as possible.
                    while (ready.load() < kThreads) {
                    }
                    for (int i = 0; i < 100; ++i) {
                        // The offset t makes threads begin on different rows: thread 5 starts at
                        // return row 5 % 4 = 1 and reason row 5. A hundred rounds take every
                        // thread through both tables.
                        const Row& ret = kReturnRows[static_cast<std::size_t>(t + i) % kReturnRows.size()];
                        const Row& rea = kReasonRows[static_cast<std::size_t>(t + i) % kReasonRows.size()];
                        if (ConvertReturnResult(ret.code) != ret.expected) wrong.fetch_add(1);
                        if (ConvertReasonResult(rea.code) != rea.expected) wrong.fetch_add(1);
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            RemoveTree(m_env.Folder());
            std::_Exit(wrong.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ResultCodes, TheFirstTranslationsNeedNoMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Results are folded into one bool so that little besides the translations runs while the
    // allocation failure is armed. FailAllocation(0) comes before RemoveTree because that builds
    // path strings.
    EXPECT_EXIT(
        {
            // The next allocation fails and nothing has been translated in
            // this process yet: each known code gets its own result from
            // the first call on.
            FailAllocation(1);
            bool ok = true;
            for (const Row& row : kReasonRows) ok = ok && ConvertReasonResult(row.code) == row.expected;
            for (const Row& row : kReturnRows) ok = ok && ConvertReturnResult(row.code) == row.expected;
            FailAllocation(0);
            RemoveTree(m_env.Folder());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
