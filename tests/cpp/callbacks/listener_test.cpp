// The listener: outcomes stored and signalled, the wait-and-reset cycle of
// one action, notifications, forwarding, and its log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "callbacks/NimboListener.h"
#include "callbacks_test_util.h"

using nimbo_test::Bounded;
using nimbo_test::Eventually;
using nimbo_test::LogCapture;

namespace {

std::shared_ptr<NimboListener> NewListener() { return std::make_shared<NimboListener>(); }

bool HasEvent(NimboListener& listener, std::int32_t code) {
    CsGuard lock(listener.m_csLock);
    return listener.m_mapEvents.count(code) != 0;
}

NimboResult Slot(NimboListener& listener, std::int32_t code) {
    CsGuard lock(listener.m_csLock);
    switch (code) {
    case NIMBO_ACTION_SIGNIN_RESULT:
        return listener.m_resSignIn;
    case NIMBO_ACTION_SIGNOUT_RESULT:
        return listener.m_resSignOut;
    default:
        return listener.m_resUserInfo;
    }
}

// Records what the forwarding function received.
struct Forwarded {
    std::vector<std::pair<void*, ENIMBOACTION_CODE>> calls;
};
Forwarded* g_forwarded = nullptr;
void RecordForward(void* userData, ENIMBOACTION_CODE code) { g_forwarded->calls.emplace_back(userData, code); }

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log.On());
        g_forwarded = &forwarded;
    }
    void TearDown() override { g_forwarded = nullptr; }

    LogCapture log;
    Forwarded forwarded;
    std::shared_ptr<NimboListener> listener = NewListener();
};

}  // namespace

TEST_F(ListenerTest, StartsWithNoOutcomeAndNoEvent) {
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->m_resSignOut, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_TRUE(listener->m_mapEvents.empty());
    EXPECT_FALSE(listener->m_pUserInfo);
    EXPECT_EQ(listener->m_pUserData, nullptr);
    EXPECT_EQ(listener->m_pfnCallback, nullptr);
}

// ------------------------------------------------------------ outcomes and the wait

struct OutcomeCase {
    ENIMBOACTION_CODE code;
    std::int32_t reason;
    NimboResult expected;
};

class OutcomeTest : public ListenerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, OutcomeBeforeTheWaitIsFoundSignalled) {
    const OutcomeCase c = GetParam();
    EXPECT_EQ(listener->NimboCallback(c.code, c.reason, 0), S_OK);
    EXPECT_TRUE(HasEvent(*listener, c.code));
    EXPECT_EQ(Slot(*listener, c.code), c.expected);

    auto l = listener;
    Bounded<bool> wait([l, c] { return l->WaitForAction(c.code); });
    ASSERT_TRUE(wait.Finished()) << "the wait did not return although the outcome had arrived";
    EXPECT_TRUE(wait.Get());
    EXPECT_EQ(Slot(*listener, c.code), c.expected);
}

TEST_P(OutcomeTest, WaiterWakesWhenTheOutcomeArrives) {
    const OutcomeCase c = GetParam();
    auto l = listener;
    Bounded<bool> wait([l, c] { return l->WaitForAction(c.code); });
    // The waiter has made the code's event before the outcome comes.
    ASSERT_TRUE(Eventually([&] { return HasEvent(*listener, c.code); }));
    Bounded<HRESULT> deliver([l, c] { return l->NimboCallback(c.code, c.reason, 0); });
    ASSERT_TRUE(deliver.Finished());
    EXPECT_EQ(deliver.Get(), S_OK);
    ASSERT_TRUE(wait.Finished()) << "the waiter was not woken by the outcome";
    EXPECT_TRUE(wait.Get());
    EXPECT_EQ(Slot(*listener, c.code), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, OutcomeTest,
                         ::testing::Values(OutcomeCase{NIMBO_ACTION_SIGNIN_RESULT, 0, NIMBO_RESULT_S_OK},
                                           OutcomeCase{NIMBO_ACTION_SIGNIN_RESULT, 8, NIMBO_RESULT_E_AUTH_FAILED},
                                           OutcomeCase{NIMBO_ACTION_SIGNIN_RESULT, 12, NIMBO_RESULT_E_UNKNOWN},
                                           OutcomeCase{NIMBO_ACTION_SIGNOUT_RESULT, 1, NIMBO_RESULT_E_CONNECT_FAIL},
                                           OutcomeCase{NIMBO_ACTION_SIGNOUT_RESULT, 6, NIMBO_RESULT_S_OK},
                                           OutcomeCase{NIMBO_ACTION_GET_USERINFO_RESULT, 3,
                                                       NIMBO_RESULT_E_TOKEN_EXPIRED}));

TEST_F(ListenerTest, ResetActionWakesAWaiterAndEndsTheCycle) {
    auto l = listener;
    Bounded<bool> wait([l] { return l->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT); });
    ASSERT_TRUE(Eventually([&] { return HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT); }));
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    ASSERT_TRUE(wait.Finished()) << "ResetAction did not wake the waiter";
    EXPECT_TRUE(wait.Get());
    EXPECT_FALSE(HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT));
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
}

TEST_F(ListenerTest, TwoWaitersOnOneCodeShareTheOutcome) {
    auto l = listener;
    Bounded<bool> first([l] { return l->WaitForAction(NIMBO_ACTION_SIGNOUT_RESULT); });
    Bounded<bool> second([l] { return l->WaitForAction(NIMBO_ACTION_SIGNOUT_RESULT); });
    ASSERT_TRUE(Eventually([&] { return HasEvent(*listener, NIMBO_ACTION_SIGNOUT_RESULT); }));
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 0, 0);
    ASSERT_TRUE(first.Finished());
    ASSERT_TRUE(second.Finished());
    EXPECT_TRUE(first.Get());
    EXPECT_TRUE(second.Get());
}

TEST_F(ListenerTest, ResetActionPutsEachSlotBackAndDropsItsEvent) {
    auto record = std::make_shared<_stNimboUserInfo>();
    for (ENIMBOACTION_CODE code :
         {NIMBO_ACTION_SIGNIN_RESULT, NIMBO_ACTION_SIGNOUT_RESULT, NIMBO_ACTION_GET_USERINFO_RESULT}) {
        listener->NimboCallback(code, 1, 0);
    }
    listener->m_pUserInfo = record;

    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_FALSE(HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT));
    // The other cycles are untouched.
    EXPECT_EQ(listener->m_resSignOut, NIMBO_RESULT_E_CONNECT_FAIL);
    EXPECT_TRUE(HasEvent(*listener, NIMBO_ACTION_SIGNOUT_RESULT));

    listener->ResetAction(NIMBO_ACTION_SIGNOUT_RESULT);
    EXPECT_EQ(listener->m_resSignOut, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_FALSE(HasEvent(*listener, NIMBO_ACTION_SIGNOUT_RESULT));
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_E_CONNECT_FAIL);

    listener->ResetAction(NIMBO_ACTION_GET_USERINFO_RESULT);
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_FALSE(listener->m_pUserInfo);
    EXPECT_TRUE(listener->m_mapEvents.empty());
    // A copy taken before the reset stays readable.
    EXPECT_EQ(record.use_count(), 1);
}

TEST_F(ListenerTest, ResetActionWithoutAnEventOnlyResetsTheSlot) {
    listener->m_resSignIn = NIMBO_RESULT_S_OK;
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_TRUE(listener->m_mapEvents.empty());
}

TEST_F(ListenerTest, AfterTheResetTheNextWaitNeedsTheNextOutcome) {
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 0, 0);
    ASSERT_TRUE(listener->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT));
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    // The signalled event is gone: the next wait makes a fresh one.
    ASSERT_FALSE(HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT));

    auto l = listener;
    Bounded<bool> wait([l] { return l->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT); });
    ASSERT_TRUE(Eventually([&] { return HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT); }));
    // The slot only changes with the next outcome, which the waiter then sees.
    EXPECT_EQ(Slot(*listener, NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_UNKNOWN);
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 7, 0);
    ASSERT_TRUE(wait.Finished());
    EXPECT_TRUE(wait.Get());
    EXPECT_EQ(Slot(*listener, NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_USER_ABORT);
}

// Two overlapping calls of one code: the first is waiting, the second has
// been accepted but has not reached WaitForAction yet, and both outcomes
// arrive before the first call ends its cycle. The second call's outcome
// must still be there for it, or it would wait for ever.
TEST_F(ListenerTest, OverlappingCallsEachFindTheirOutcome) {
    auto l = listener;
    Bounded<bool> first([l] { return l->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT); });
    ASSERT_TRUE(Eventually([&] { return HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT); }));
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 0, 0);
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 8, 0);
    ASSERT_TRUE(first.Finished());
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    EXPECT_TRUE(HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT));
    EXPECT_EQ(Slot(*listener, NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_AUTH_FAILED);

    Bounded<bool> second([l] { return l->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT); });
    ASSERT_TRUE(second.Finished()) << "the second call waits for an outcome that has already come";
    EXPECT_TRUE(second.Get());
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
    EXPECT_FALSE(HasEvent(*listener, NIMBO_ACTION_SIGNIN_RESULT));
    EXPECT_EQ(Slot(*listener, NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_UNKNOWN);
}

// ------------------------------------------------------------ log lines of the outcomes

TEST_F(ListenerTest, OutcomeLines) {
    log.Mark();
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 8, 0);
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 1, 0);
    listener->NimboCallback(NIMBO_ACTION_GET_USERINFO_RESULT, 7, 0);
    const std::vector<std::string> expected = {
        "NimboListener::NimboCallback SignIn Callback, reason = 8",
        "NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x80000012",
        "NimboListener::NimboCallback SignOut Callback, reason = 0x1",
        "NimboListener::NimboCallback SignOut Callback, m_resSignOut = 0x80000005",
        "NimboListener::NimboCallback GetUserInfo Callback, reason = 0x00000007",
        "NimboListener::NimboCallback GetUserInfo Callback, m_resUserInfo = 0x80000011",
    };
    EXPECT_EQ(log.Lines(), expected);
}

// ------------------------------------------------------------ codes that are not handled

class UnknownCodeTest : public ListenerTest, public ::testing::WithParamInterface<std::int32_t> {};

TEST_P(UnknownCodeTest, OnlyLogsTheCode) {
    listener->m_pfnCallback = RecordForward;
    log.Mark();
    const std::int32_t code = GetParam();
    EXPECT_EQ(listener->NimboCallback(static_cast<ENIMBOACTION_CODE>(code), 2, 0), S_OK);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"NimboListener::NimboCallback Unknown ActCode = " + std::to_string(code)});
    EXPECT_TRUE(listener->m_mapEvents.empty());
    EXPECT_TRUE(forwarded.calls.empty());
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->m_resSignOut, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_E_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(Codes, UnknownCodeTest, ::testing::Values(0, 3, 5, 7, 8, 9, 12, 1000, 1003, -1));

// ------------------------------------------------------------ notifications

struct NotifyCase {
    std::int32_t subCode;
    const char* line;  // null: no line at all
};

class NotifyTest : public ListenerTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, LogsTheSubCodeAndNeverTheToken) {
    const NotifyCase c = GetParam();
    listener->m_pfnCallback = RecordForward;
    static const char kToken[] = "secret-token-9f2c";
    log.Mark();
    EXPECT_EQ(listener->NimboCallback(NIMBO_ACTION_NOTIFY, c.subCode, reinterpret_cast<LONG_PTR>(kToken)), S_OK);
    const std::vector<std::string> lines = log.Lines();
    if (c.line == nullptr) {
        EXPECT_TRUE(lines.empty());
    } else {
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    for (const std::string& line : lines) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_TRUE(listener->m_mapEvents.empty());
    EXPECT_TRUE(forwarded.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    SubCodes, NotifyTest,
    ::testing::Values(NotifyCase{5, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_SET"},
                      NotifyCase{6, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_SET"},
                      NotifyCase{7, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR"},
                      NotifyCase{8, " NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR"},
                      NotifyCase{0, nullptr}, NotifyCase{9, nullptr}, NotifyCase{2, nullptr}));

TEST_F(ListenerTest, UnknownNotificationLogsTheLow32BitsOfItsData) {
    log.Mark();
    const LONG_PTR data = static_cast<LONG_PTR>(0x1234567890ABCDEFll);
    listener->NimboCallback(NIMBO_ACTION_NOTIFY, 1, data);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"NimboListener::NimboCallback Get unknown notify message, 0x90ABCDEF"});
}

// ------------------------------------------------------------ forwarding

struct ForwardCase {
    ENIMBOACTION_CODE code;
    std::int32_t reason;
    bool forwarded;
    const char* line;
};

class ForwardTest : public ListenerTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardTest, ForwardsTheCodeToTheTarget) {
    const ForwardCase c = GetParam();
    int target = 0;
    listener->m_pUserData = &target;
    listener->m_pfnCallback = RecordForward;
    log.Mark();
    EXPECT_EQ(listener->NimboCallback(c.code, c.reason, 0), S_OK);
    if (c.forwarded) {
        ASSERT_EQ(forwarded.calls.size(), 1u);
        EXPECT_EQ(forwarded.calls[0].first, &target);
        EXPECT_EQ(forwarded.calls[0].second, c.code);
    } else {
        EXPECT_TRUE(forwarded.calls.empty());
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    // News is never waited for: no slot, no event.
    EXPECT_TRUE(listener->m_mapEvents.empty());
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
}

TEST_P(ForwardTest, WithoutATargetNothingIsCalled) {
    const ForwardCase c = GetParam();
    listener->m_pUserData = &forwarded;
    log.Mark();
    EXPECT_EQ(listener->NimboCallback(c.code, c.reason, 0), S_OK);
    EXPECT_TRUE(forwarded.calls.empty());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ForwardTest,
    ::testing::Values(
        ForwardCase{NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT, 2, true, "NimboListener::NimboCallback Token Callback, reason = 0x2"},
        ForwardCase{NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT, 0, false, "NimboListener::NimboCallback Token Callback, reason = 0x0"},
        ForwardCase{NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT, 3, false, "NimboListener::NimboCallback Token Callback, reason = 0x3"},
        ForwardCase{NIMBO_ACTION_SSO_SIGNIN_RESULT, 0, true, " SSO SignIn Callback, reason = 0x0"},
        ForwardCase{NIMBO_ACTION_SSO_SIGNIN_RESULT, 8, true, " SSO SignIn Callback, reason = 0x8"},
        ForwardCase{NIMBO_ACTION_SSO_SIGNOUT_RESULT, 0, true, " SSO SignOut Callback, reason = 0x0"},
        ForwardCase{NIMBO_ACTION_SSO_SIGNOUT_RESULT, -1, true, " SSO SignOut Callback, reason = 0x-1"}));

// The forwarding function runs inside the listener's lock, which its
// owner may enter again.
namespace {
std::shared_ptr<NimboListener> g_forwardingListener;
bool g_slotSeenInsideForward = false;
void ForwardWhileLocked(void*, ENIMBOACTION_CODE) {
    CsGuard again(g_forwardingListener->m_csLock);
    g_slotSeenInsideForward = true;
}
}  // namespace

TEST_F(ListenerTest, ForwardingFunctionMayEnterTheListenersLockAgain) {
    g_forwardingListener = listener;
    listener->m_pfnCallback = ForwardWhileLocked;
    auto l = listener;
    Bounded<HRESULT> deliver([l] { return l->NimboCallback(NIMBO_ACTION_SSO_SIGNIN_RESULT, 0, 0); });
    ASSERT_TRUE(deliver.Finished()) << "entering the lock again from the forwarding function deadlocked";
    EXPECT_EQ(deliver.Get(), S_OK);
    EXPECT_TRUE(g_slotSeenInsideForward);
    g_forwardingListener.reset();
}
