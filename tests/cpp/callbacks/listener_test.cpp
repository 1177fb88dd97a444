// The listener: outcomes stored and signalled, the wait-and-reset cycle of
// one action, notifications, forwarding, and its log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callbacks/NimboListener.h"
#include "callbacks_test_util.h"

using nimbo_test::Bounded;
using nimbo_test::Eventually;
using nimbo_test::LogCapture;

namespace {

using namespace std::chrono_literals;

std::shared_ptr<NimboListener> NewListener() { return std::make_shared<NimboListener>(); }

// Whether an outcome is stored for the code's current cycle.
bool Signalled(NimboListener& listener, std::int32_t code) { return listener.IsActionDone(code); }

// What a waiting call saw: how its wait ended and the result it read.
struct Seen {
    WaitEnd end;
    NimboResult result;
};

// One whole waiting call on a thread of its own: its cycle, the wait, the
// result, the end of the cycle (the request itself is the test's part).
Bounded<Seen> WaitingCall(std::shared_ptr<NimboListener> l, std::int32_t code) {
    return Bounded<Seen>([l, code] {
        const WaitEnd begun = l->BeginAction(code);
        if (begun != WaitEnd::Ready) return Seen{begun, NIMBO_RESULT_E_UNKNOWN};
        const WaitEnd end = l->WaitForAction(code);
        const NimboResult result = l->ActionResult(code);
        l->ResetAction(code);
        return Seen{end, result};
    });
}

// A thread that has not come back within a short time is taken as blocked;
// a wait that does not block comes back at once and fails the test.
constexpr std::chrono::milliseconds kBlocked = 200ms;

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

    // No cycle has taken an outcome: every slot empty, none done.
    void ExpectNoOutcomeStored() {
        EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_UNKNOWN);
        EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNOUT_RESULT), NIMBO_RESULT_E_UNKNOWN);
        EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_GET_USERINFO_RESULT), NIMBO_RESULT_E_UNKNOWN);
        for (std::int32_t code :
             {NIMBO_ACTION_SIGNIN_RESULT, NIMBO_ACTION_SIGNOUT_RESULT, NIMBO_ACTION_GET_USERINFO_RESULT}) {
            EXPECT_FALSE(Signalled(*listener, code)) << code;
        }
    }

    LogCapture log;
    Forwarded forwarded;
    std::shared_ptr<NimboListener> listener = NewListener();
};

}  // namespace

TEST_F(ListenerTest, StartsWithNoOutcome) {
    EXPECT_EQ(listener->m_resSignIn, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->m_resSignOut, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->m_resUserInfo, NIMBO_RESULT_E_UNKNOWN);
    EXPECT_FALSE(listener->m_pUserInfo);
    EXPECT_EQ(listener->m_pUserData, nullptr);
    EXPECT_EQ(listener->m_pfnCallback, nullptr);
    EXPECT_FALSE(NimboListener::IsDeliveringOnThisThread());
    EXPECT_TRUE(listener->IsIdle());
}

// ------------------------------------------------------------ one call's cycle

struct OutcomeCase {
    ENIMBOACTION_CODE code;
    std::int32_t reason;
    NimboResult expected;
};

class OutcomeTest : public ListenerTest, public ::testing::WithParamInterface<OutcomeCase> {};

// The outcome comes while the caller is still starting its request: the
// wait then returns at once with it.
TEST_P(OutcomeTest, OutcomeBeforeTheWaitCounts) {
    const OutcomeCase c = GetParam();
    ASSERT_EQ(listener->BeginAction(c.code), WaitEnd::Ready);
    EXPECT_EQ(listener->NimboCallback(c.code, c.reason, 0), S_OK);
    auto l = listener;
    Bounded<Seen> wait([l, c] {
        const WaitEnd end = l->WaitForAction(c.code);
        return Seen{end, l->ActionResult(c.code)};
    });
    ASSERT_TRUE(wait.Finished()) << "the wait did not return although the outcome had arrived";
    const Seen seen = wait.Get();
    EXPECT_EQ(seen.end, WaitEnd::Ready);
    EXPECT_EQ(seen.result, c.expected);
}

TEST_P(OutcomeTest, WaiterBlocksUntilTheOutcomeArrives) {
    const OutcomeCase c = GetParam();
    Bounded<Seen> call = WaitingCall(listener, c.code);
    ASSERT_FALSE(call.Finished(kBlocked)) << "the wait returned before any outcome";
    auto l = listener;
    Bounded<HRESULT> deliver([l, c] { return l->NimboCallback(c.code, c.reason, 0); });
    ASSERT_TRUE(deliver.Finished());
    EXPECT_EQ(deliver.Get(), S_OK);
    ASSERT_TRUE(call.Finished()) << "the waiter was not woken by the outcome";
    const Seen seen = call.Get();
    EXPECT_EQ(seen.end, WaitEnd::Ready);
    EXPECT_EQ(seen.result, c.expected);
    // The cycle is over: slot back, nothing done.
    ExpectNoOutcomeStored();
}

INSTANTIATE_TEST_SUITE_P(Codes, OutcomeTest,
                         ::testing::Values(OutcomeCase{NIMBO_ACTION_SIGNIN_RESULT, 0, NIMBO_RESULT_S_OK},
                                           OutcomeCase{NIMBO_ACTION_SIGNIN_RESULT, 8, NIMBO_RESULT_E_AUTH_FAILED},
                                           OutcomeCase{NIMBO_ACTION_SIGNIN_RESULT, 12, NIMBO_RESULT_E_UNKNOWN},
                                           OutcomeCase{NIMBO_ACTION_SIGNOUT_RESULT, 1, NIMBO_RESULT_E_CONNECT_FAIL},
                                           OutcomeCase{NIMBO_ACTION_SIGNOUT_RESULT, 6, NIMBO_RESULT_S_OK},
                                           OutcomeCase{NIMBO_ACTION_GET_USERINFO_RESULT, 3,
                                                       NIMBO_RESULT_E_TOKEN_EXPIRED}));

// An outcome that no call asked for is dropped: it can never become the
// answer to the next request, which waits for its own.
TEST_F(ListenerTest, AnOutcomeNobodyWaitsForIsDropped) {
    log.Mark();
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 8, 0);
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 1, 0);
    listener->NimboCallback(NIMBO_ACTION_GET_USERINFO_RESULT, 0, 0);
    ExpectNoOutcomeStored();
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "NimboListener::NimboCallback no call waits for action 1; its outcome is dropped."),
              1);

    Bounded<Seen> call = WaitingCall(listener, NIMBO_ACTION_SIGNIN_RESULT);
    ASSERT_FALSE(call.Finished(kBlocked)) << "the earlier outcome answered a later request";
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 7, 0);
    ASSERT_TRUE(call.Finished());
    EXPECT_EQ(call.Get().result, NIMBO_RESULT_E_USER_ABORT);
}

// A second outcome for one request, after its call has ended, is dropped.
TEST_F(ListenerTest, ASecondOutcomeAfterTheCycleIsDropped) {
    Bounded<Seen> first = WaitingCall(listener, NIMBO_ACTION_SIGNOUT_RESULT);
    ASSERT_FALSE(first.Finished(kBlocked));
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 0, 0);
    ASSERT_TRUE(first.Finished());
    EXPECT_EQ(first.Get().result, NIMBO_RESULT_S_OK);
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 1, 0);
    ExpectNoOutcomeStored();

    Bounded<Seen> second = WaitingCall(listener, NIMBO_ACTION_SIGNOUT_RESULT);
    ASSERT_FALSE(second.Finished(kBlocked)) << "the second outcome of the first request answered the next one";
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 8, 0);
    ASSERT_TRUE(second.Finished());
    EXPECT_EQ(second.Get().result, NIMBO_RESULT_E_AUTH_FAILED);
}

// Two overlapping calls of one code are served one at a time: the second
// waits for its turn, then for its own outcome.
TEST_F(ListenerTest, OverlappingCallsEachGetTheirOwnOutcome) {
    ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_SIGNIN_RESULT), WaitEnd::Ready);
    Bounded<Seen> second = WaitingCall(listener, NIMBO_ACTION_SIGNIN_RESULT);
    ASSERT_FALSE(second.Finished(kBlocked)) << "a second cycle of the code began while the first was open";
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 0, 0);
    EXPECT_EQ(listener->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT), WaitEnd::Ready);
    EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_S_OK);
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);

    // The second call's cycle begins now, and its outcome is yet to come.
    ASSERT_FALSE(second.Finished(kBlocked)) << "the second call took the first call's outcome";
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 8, 0);
    ASSERT_TRUE(second.Finished());
    const Seen seen = second.Get();
    EXPECT_EQ(seen.end, WaitEnd::Ready);
    EXPECT_EQ(seen.result, NIMBO_RESULT_E_AUTH_FAILED);
}

// The cycles of different codes do not disturb each other.
TEST_F(ListenerTest, CodesHaveCyclesOfTheirOwn) {
    ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_SIGNIN_RESULT), WaitEnd::Ready);
    ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_SIGNOUT_RESULT), WaitEnd::Ready);
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 1, 0);
    EXPECT_FALSE(Signalled(*listener, NIMBO_ACTION_SIGNIN_RESULT));
    EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_UNKNOWN);
    EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNOUT_RESULT), NIMBO_RESULT_E_CONNECT_FAIL);
    listener->ResetAction(NIMBO_ACTION_SIGNOUT_RESULT);
    EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNOUT_RESULT), NIMBO_RESULT_E_UNKNOWN);
    listener->ResetAction(NIMBO_ACTION_SIGNIN_RESULT);
}

TEST_F(ListenerTest, ResetActionDropsTheProfileACopyStaysReadable) {
    ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_GET_USERINFO_RESULT), WaitEnd::Ready);
    auto record = std::make_shared<_stNimboUserInfo>();
    listener->m_pUserInfo = record;
    std::shared_ptr<_stNimboUserInfo> copy;
    listener->ActionResult(NIMBO_ACTION_GET_USERINFO_RESULT, &copy);
    EXPECT_EQ(copy, record);
    listener->ResetAction(NIMBO_ACTION_GET_USERINFO_RESULT);
    EXPECT_FALSE(listener->m_pUserInfo);
    EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_GET_USERINFO_RESULT), NIMBO_RESULT_E_UNKNOWN);
    record.reset();
    EXPECT_EQ(copy.use_count(), 1);
}

// ------------------------------------------------------------ take-down

// Close ends every wait on the listener: a call waiting for its outcome,
// a call waiting for its turn, and any later call at once.
TEST_F(ListenerTest, CloseEndsEveryWait) {
    Bounded<Seen> waiting = WaitingCall(listener, NIMBO_ACTION_SIGNIN_RESULT);
    ASSERT_FALSE(waiting.Finished(kBlocked));
    Bounded<Seen> queued = WaitingCall(listener, NIMBO_ACTION_SIGNIN_RESULT);
    ASSERT_FALSE(queued.Finished(kBlocked));
    listener->Close();
    ASSERT_TRUE(waiting.Finished()) << "Close did not wake the waiting call";
    ASSERT_TRUE(queued.Finished()) << "Close did not wake the call waiting for its turn";
    EXPECT_EQ(waiting.Get().end, WaitEnd::Closed);
    EXPECT_EQ(queued.Get().end, WaitEnd::Closed);

    EXPECT_EQ(listener->BeginAction(NIMBO_ACTION_SIGNOUT_RESULT), WaitEnd::Closed);
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 0, 0);
    EXPECT_EQ(listener->ActionResult(NIMBO_ACTION_SIGNIN_RESULT), NIMBO_RESULT_E_UNKNOWN);
}

// A breaker is asked while the wait blocks, and ends it when it says so.
TEST_F(ListenerTest, ABreakerEndsTheWait) {
    struct Count {
        std::atomic<int> asked{0};
        std::atomic<bool> stop{false};
    };
    auto count = std::make_shared<Count>();
    auto l = listener;
    Bounded<WaitEnd> wait([l, count] {
        WaitBreaker breaker{[](void* c) {
                                auto* n = static_cast<Count*>(c);
                                ++n->asked;
                                return !n->stop.load();
                            },
                            count.get()};
        if (l->BeginAction(NIMBO_ACTION_SIGNIN_RESULT, &breaker) != WaitEnd::Ready) return WaitEnd::Failed;
        const WaitEnd end = l->WaitForAction(NIMBO_ACTION_SIGNIN_RESULT, &breaker);
        if (end == WaitEnd::Interrupted) l->AbandonAction(NIMBO_ACTION_SIGNIN_RESULT);
        return end;
    });
    ASSERT_TRUE(Eventually([&] { return count->asked.load() >= 2; })) << "the breaker was never asked";
    ASSERT_FALSE(wait.Finished(0ms));
    count->stop = true;
    ASSERT_TRUE(wait.Finished());
    EXPECT_EQ(wait.Get(), WaitEnd::Interrupted);
    // The abandoned request's outcome is still to come: the next call waits
    // for it to be dropped before its own request goes out, so that it can
    // never take that outcome for its own.
    Bounded<Seen> next = WaitingCall(listener, NIMBO_ACTION_SIGNIN_RESULT);
    ASSERT_FALSE(next.Finished(kBlocked)) << "the next call began before the abandoned outcome came";
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 0, 0);
    ExpectNoOutcomeStored();
    ASSERT_FALSE(next.Finished(kBlocked)) << "the abandoned request's outcome answered the next call";
    listener->NimboCallback(NIMBO_ACTION_SIGNIN_RESULT, 8, 0);
    ASSERT_TRUE(next.Finished());
    EXPECT_EQ(next.Get().result, NIMBO_RESULT_E_AUTH_FAILED);
}

// A call that gives up after its outcome has come ends its cycle at once.
TEST_F(ListenerTest, AbandoningAfterTheOutcomeEndsTheCycle) {
    ASSERT_EQ(listener->BeginAction(NIMBO_ACTION_SIGNOUT_RESULT), WaitEnd::Ready);
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 0, 0);
    listener->AbandonAction(NIMBO_ACTION_SIGNOUT_RESULT);
    ExpectNoOutcomeStored();
    Bounded<Seen> next = WaitingCall(listener, NIMBO_ACTION_SIGNOUT_RESULT);
    ASSERT_FALSE(next.Finished(kBlocked));
    listener->NimboCallback(NIMBO_ACTION_SIGNOUT_RESULT, 1, 0);
    ASSERT_TRUE(next.Finished()) << "the cycle stayed taken after its outcome had come";
    EXPECT_EQ(next.Get().result, NIMBO_RESULT_E_CONNECT_FAIL);
}

// ------------------------------------------------------------ the profile's capture

namespace {

// A user-information object whose profile gives one user id; GetProfile
// blocks until released when asked to, holding the capture (which runs
// outside the state lock) at a point of the test's choosing.
class CueProfile : public INimboProfile {
public:
    explicit CueProfile(std::string id) : m_id(std::move(id)) {}
    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG NIMBO_STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT NIMBO_STDMETHODCALLTYPE GetField(int field, char* buffer, std::uint32_t size) override {
        if (field == 1 && size > m_id.size()) std::memcpy(buffer, m_id.c_str(), m_id.size() + 1);
        return S_OK;
    }

private:
    std::string m_id;
};

class CueUserInfo : public INimboUserInfo {
public:
    CueUserInfo(std::string id, bool hold) : m_profile(std::move(id)), m_bHold(hold) {}
    HRESULT NIMBO_STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG NIMBO_STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG NIMBO_STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT NIMBO_STDMETHODCALLTYPE GetProfile(INimboProfile** ppProfile) override {
        entered = true;
        while (m_bHold && !release.load()) std::this_thread::yield();
        *ppProfile = &m_profile;
        return S_OK;
    }
    HRESULT NIMBO_STDMETHODCALLTYPE GetLinks(INimboLinkList** ppLinks) override {
        *ppLinks = nullptr;
        return S_OK;
    }

    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};

private:
    CueProfile m_profile;
    bool m_bHold;
};

LONG_PTR AsData(INimboUserInfo* info) { return reinterpret_cast<LONG_PTR>(info); }

}  // namespace

// A call that gives up while its outcome's profile is being captured: the
// outcome has come, so the cycle ends at once and the next call begins
// (also before the capture ends); that capture then never becomes the
// next call's answer, which is the next outcome's own.
TEST_F(ListenerTest, AProfileCapturedForAnAbandonedCallNeverAnswersTheNextCall) {
    const std::int32_t code = NIMBO_ACTION_GET_USERINFO_RESULT;
    auto stale = std::make_shared<CueUserInfo>("stale", true);
    auto fresh = std::make_shared<CueUserInfo>("fresh", false);
    auto l = listener;
    ASSERT_EQ(l->BeginAction(code), WaitEnd::Ready);
    Bounded<HRESULT> delivery(
        [l, stale] { return l->NimboCallback(NIMBO_ACTION_GET_USERINFO_RESULT, 0, AsData(stale.get())); });
    ASSERT_TRUE(Eventually([&] { return stale->entered.load(); })) << "the capture never began";
    l->AbandonAction(code);  // a signal handler raised in the wait

    auto begun = std::make_shared<std::atomic<bool>>(false);
    Bounded<std::string> next([l, begun] {
        if (l->BeginAction(NIMBO_ACTION_GET_USERINFO_RESULT) != WaitEnd::Ready) return std::string("not begun");
        *begun = true;
        if (l->WaitForAction(NIMBO_ACTION_GET_USERINFO_RESULT) != WaitEnd::Ready) return std::string("not ready");
        std::shared_ptr<_stNimboUserInfo> record;
        const NimboResult result = l->ActionResult(NIMBO_ACTION_GET_USERINFO_RESULT, &record);
        l->ResetAction(NIMBO_ACTION_GET_USERINFO_RESULT);
        if (result != NIMBO_RESULT_S_OK || !record) return std::string("no profile");
        return std::string(record->szUserID);
    });
    EXPECT_TRUE(Eventually([&] { return begun->load(); })) << "the abandoned cycle stayed taken during the capture";

    stale->release = true;
    ASSERT_TRUE(delivery.Finished());
    ASSERT_FALSE(next.Finished(kBlocked)) << "the abandoned call's profile answered the next call";
    l->NimboCallback(NIMBO_ACTION_GET_USERINFO_RESULT, 0, AsData(fresh.get()));
    ASSERT_TRUE(next.Finished()) << "the next call never got its own outcome";
    EXPECT_EQ(next.Get(), "fresh");
}

// While a callback runs, its thread is known as delivering and the
// listener is not idle; WaitUntilIdle waits for the callback to return.
namespace {
struct InsideForward {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> deliveringSeen{false};
};
InsideForward* g_inside = nullptr;
void HoldForward(void*, ENIMBOACTION_CODE) {
    g_inside->deliveringSeen = NimboListener::IsDeliveringOnThisThread();
    g_inside->entered = true;
    while (!g_inside->release.load()) std::this_thread::yield();
}
}  // namespace

TEST_F(ListenerTest, IdleOnlyWhenNoCallbackIsUnderWay) {
    InsideForward inside;
    g_inside = &inside;
    listener->m_pfnCallback = HoldForward;
    auto l = listener;
    Bounded<HRESULT> deliver([l] { return l->NimboCallback(NIMBO_ACTION_SSO_SIGNIN_RESULT, 0, 0); });
    ASSERT_TRUE(Eventually([&] { return inside.entered.load(); }));
    EXPECT_TRUE(inside.deliveringSeen.load());
    EXPECT_FALSE(NimboListener::IsDeliveringOnThisThread());
    EXPECT_FALSE(listener->IsIdle());
    Bounded<bool> idle([l] {
        l->WaitUntilIdle();
        return true;
    });
    ASSERT_FALSE(idle.Finished(kBlocked)) << "WaitUntilIdle returned while a callback was under way";
    inside.release = true;
    ASSERT_TRUE(deliver.Finished());
    ASSERT_TRUE(idle.Finished());
    EXPECT_TRUE(listener->IsIdle());
    g_inside = nullptr;
}

// Every wait is its own: two at once both wait for the callback under way,
// and a later one, while the next callback runs, waits for that one too.
TEST_F(ListenerTest, EveryWaitUntilIdleWaitsForTheCallbacksUnderWay) {
    auto l = listener;
    listener->m_pfnCallback = HoldForward;
    for (int round = 0; round < 2; ++round) {
        InsideForward inside;
        g_inside = &inside;
        Bounded<HRESULT> deliver([l] { return l->NimboCallback(NIMBO_ACTION_SSO_SIGNIN_RESULT, 0, 0); });
        ASSERT_TRUE(Eventually([&] { return inside.entered.load(); }));
        std::vector<std::unique_ptr<Bounded<bool>>> waits;
        for (int i = 0; i < 2; ++i) {
            waits.push_back(std::make_unique<Bounded<bool>>([l] {
                l->WaitUntilIdle();
                return true;
            }));
        }
        for (auto& wait : waits) {
            ASSERT_FALSE(wait->Finished(kBlocked)) << "round " << round << ": a wait returned under a callback";
        }
        inside.release = true;
        ASSERT_TRUE(deliver.Finished());
        for (auto& wait : waits) ASSERT_TRUE(wait->Finished());
        EXPECT_TRUE(listener->IsIdle());
        g_inside = nullptr;
    }
}

// ------------------------------------------------------------ log lines of the outcomes

TEST_F(ListenerTest, OutcomeLines) {
    for (std::int32_t code :
         {NIMBO_ACTION_SIGNIN_RESULT, NIMBO_ACTION_SIGNOUT_RESULT, NIMBO_ACTION_GET_USERINFO_RESULT}) {
        ASSERT_EQ(listener->BeginAction(code), WaitEnd::Ready);
    }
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
    EXPECT_TRUE(forwarded.calls.empty());
    ExpectNoOutcomeStored();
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
    EXPECT_TRUE(forwarded.calls.empty());
    ExpectNoOutcomeStored();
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
    ExpectNoOutcomeStored();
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
