#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/NimboInterfaces.h"
#include "standin/nimbolib/Delivery.h"
#include "standin/nimbolib/NimboStandin.h"
#include "tests/cpp/standin/StandinTestSupport.h"

// C linkage puts no parameter types into the language-level name, so keep this signature in step
// with the definition by hand.
extern "C" std::int32_t NIMBO_STDMETHODCALLTYPE CreateNimbo2(INimboKernel** ppKernel);

namespace {

using namespace standin_test;

// Filters the log by operation number and keeps its order, so an index into the result follows the
// order of the calls. Each record keeps its seq, which CallData needs to fetch the attached bytes.
std::vector<NimboStandinCall> CallsOf(std::int32_t op) {
    std::vector<NimboStandinCall> calls;
    for (std::int32_t i = 0; i < NimboStandin_CallCount(); ++i) {
        NimboStandinCall call{};
        EXPECT_EQ(NimboStandin_GetCall(i, &call), 0);
        if (call.op == op) calls.push_back(call);
    }
    return calls;
}

// Asks twice: a null buffer yields the size in bytes, then the second call fills a string of that
// size. Wide text comes back as raw bytes, so 16 characters give 16 * sizeof(WCHAR) bytes.
std::string CallData(const NimboStandinCall& call) {
    std::string data(static_cast<std::size_t>(NimboStandin_GetCallData(call.seq, nullptr, 0)), '\0');
    NimboStandin_GetCallData(call.seq, &data[0], static_cast<std::int32_t>(data.size()));
    return data;
}

class StandinTest : public ::testing::Test {
protected:
    // Resets before creating, so that scripts and records of an earlier test don't reach this one.
    // The id is read straight after creation, while this kernel is still the last one made.
    void SetUp() override {
        NimboStandin_Reset();
        ASSERT_EQ(CreateNimbo2(&m_pKernel), 0);
        ASSERT_NE(m_pKernel, nullptr);
        m_id = NimboStandin_LastKernelId();
    }
    // Uninitialize comes first because the kernel may still hold m_callback, a member that is
    // destroyed after this. The test body's locals are already gone here, so a test whose hook may
    // still run must stop the kernel itself.
    void TearDown() override {
        if (m_pKernel) {
            m_pKernel->Uninitialize();
            m_pKernel->Release();
        }
        NimboStandin_Reset();
    }
    // A failed ASSERT_EQ leaves only this helper; the calling test carries on.
    void Init() { ASSERT_EQ(m_pKernel->Initialize("sid-1", &m_callback), 0); }

    // Owns the one reference the factory gave. A test that releases it must set this to null, or
    // TearDown would use it again.
    INimboKernel* m_pKernel = nullptr;
    std::int32_t m_id = 0;
    TestCallback m_callback;
};

// Kernel ids count upwards, and a destroyed kernel's state can still be asked for by its id. The
// second kernel's references go 1, 2, 1, 0, and the last step destroys it.
TEST_F(StandinTest, FactoryMakesOneReferenceAndRecordsTheCall) {
    EXPECT_EQ(NimboStandin_KernelRefs(m_id), 1);
    EXPECT_EQ(NimboStandin_KernelState(m_id), NIMBO_STANDIN_KERNEL_CREATED);
    INimboKernel* pSecond = nullptr;
    ASSERT_EQ(CreateNimbo2(&pSecond), 0);
    const auto creates = CallsOf(NIMBO_STANDIN_OP_CREATE);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].kernelId, m_id);
    EXPECT_EQ(creates[1].kernelId, m_id + 1);
    EXPECT_EQ(NimboStandin_LiveKernels(), 2);
    EXPECT_EQ(pSecond->AddRef(), 2u);
    EXPECT_EQ(pSecond->Release(), 1u);
    EXPECT_EQ(pSecond->Release(), 0u);
    EXPECT_EQ(NimboStandin_KernelState(m_id + 1), NIMBO_STANDIN_KERNEL_DESTROYED);
    EXPECT_EQ(NimboStandin_LiveKernels(), 1);
    EXPECT_EQ(CreateNimbo2(nullptr), E_POINTER);
}

TEST_F(StandinTest, InitializeKeepsTheCallbackAndUninitializeReleasesIt) {
    Init();
    EXPECT_EQ(m_callback.m_cRef.load(), 2u);
    EXPECT_EQ(NimboStandin_FindKernel("sid-1"), m_id);
    const auto inits = CallsOf(3);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(CallData(inits[0]), "sid-1");
    // The log holds the pointer as a 64-bit number; going through intptr_t widens it the same way
    // for 32-bit pointers.
    EXPECT_EQ(inits[0].pointer, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(&m_callback)));
    EXPECT_EQ(m_pKernel->Uninitialize(), 0);
    EXPECT_EQ(m_callback.m_cRef.load(), 1u);
    EXPECT_EQ(NimboStandin_KernelState(m_id), NIMBO_STANDIN_KERNEL_UNINITIALIZED);
}

TEST_F(StandinTest, OutcomesComeOnOnePersistentStandinThread) {
    Init();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(m_pKernel->StartSignIn(nullptr), 0);
    ASSERT_TRUE(m_callback.WaitFor(5));
    std::set<std::thread::id> threads;
    for (const Seen& seen : m_callback.Calls()) {
        EXPECT_EQ(seen.code, NIMBO_ACTION_SIGNIN_RESULT);
        EXPECT_TRUE(seen.onStandinThread);
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        threads.insert(seen.thread);
    }
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(NimboStandin_GetValue(NIMBO_STANDIN_VALUE_SIGNED_IN), 1);
}

// Outcome number 2 belongs to StartSignOut. Three requests use up the two queued reasons, 7 and
// then 1, and the third falls back to the default, 8. The value 42 arrives as data because the
// first entry asks for DATA_VALUE.
TEST_F(StandinTest, ScriptedOutcomesAreUsedInOrderThenTheDefault) {
    Init();
    NimboStandin_QueueOutcome(2, 7, 0, 0, NIMBO_STANDIN_DATA_VALUE, nullptr, 42);
    NimboStandin_QueueOutcome(2, 1, 0, 0, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    NimboStandin_SetDefaultOutcome(2, 8, 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_pKernel->StartSignOut(), 0);
    ASSERT_TRUE(m_callback.WaitFor(3));
    const auto calls = m_callback.Calls();
    EXPECT_EQ(calls[0].reason, 7);
    EXPECT_EQ(calls[0].data, 42);
    EXPECT_EQ(calls[1].reason, 1);
    EXPECT_EQ(calls[2].reason, 8);
}

TEST_F(StandinTest, BeforeReturnDeliversInsideTheStartingCall) {
    Init();
    NimboStandin_QueueOutcome(1, 0, 0, NIMBO_STANDIN_OUTCOME_BEFORE_RETURN, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    ASSERT_EQ(m_pKernel->StartSignIn("tok"), 0);
    const auto calls = m_callback.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].onStandinThread);
}

TEST_F(StandinTest, HeldOutcomesWaitForTheirRelease) {
    Init();
    NimboStandin_QueueOutcome(4, 0, 0, NIMBO_STANDIN_OUTCOME_HOLD, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    ASSERT_EQ(m_pKernel->RequestUserInfo(), 0);
    EXPECT_EQ(NimboStandin_HeldCount(4), 1);
    EXPECT_TRUE(m_callback.Calls().empty());
    EXPECT_EQ(NimboStandin_ReleaseHeld(4, kPatienceMs), 1);
    EXPECT_EQ(m_callback.Calls().size(), 1u);
    EXPECT_EQ(NimboStandin_HeldCount(4), 0);
}

TEST_F(StandinTest, RefusedRequestsStartNoOutcome) {
    Init();
    NimboStandin_SetReturnCode(13, NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN);
    EXPECT_EQ(m_pKernel->StartSignIn(nullptr), NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN);
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1001, 0, NIMBO_STANDIN_DATA_VALUE, nullptr, 0, kPatienceMs), 1);
    const auto calls = m_callback.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 1001);
}

TEST_F(StandinTest, AnUninitializedKernelRefusesAndDropsEvents) {
    EXPECT_EQ(m_pKernel->StartSignOut(), NIMBO_STANDIN_KERNEL_E_NO_INIT);
    char buffer[16];
    int length = 0;
    EXPECT_EQ(m_pKernel->ReadSignInUrl(buffer, sizeof(buffer), &length), NIMBO_STANDIN_KERNEL_E_NO_INIT);
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1002, 0, 0, nullptr, 0, kPatienceMs), 0);
    EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_DROPPED), 1);
}

TEST_F(StandinTest, UninitializeWaitsForARunningCallbackAndNoneFollows) {
    Init();
    Gate entered;
    Gate release;
    std::atomic<int> order{0};
    std::atomic<int> callbackEnded{0};
    std::atomic<int> uninitReturned{0};
    m_callback.hook = [&](std::int32_t, std::int32_t, LONG_PTR) {
        entered.Open();
        release.Wait();
        callbackEnded = ++order;
    };
    const Settle settle(m_pKernel, {&m_callback}, {&release});
    ASSERT_EQ(NimboStandin_FireEvent(m_id, 1001, 0, 0, nullptr, 0, -1), 0);
    ASSERT_TRUE(entered.Wait());
    std::thread stopper([&] {
        m_pKernel->Uninitialize();
        uninitReturned = ++order;
    });
    // Uninitialize reports that it waits for the running callback.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (NimboStandin_KernelState(m_id) != NIMBO_STANDIN_KERNEL_STOPPING &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(NimboStandin_KernelState(m_id), NIMBO_STANDIN_KERNEL_STOPPING);
    EXPECT_EQ(uninitReturned.load(), 0);
    release.Open();
    stopper.join();
    EXPECT_EQ(callbackEnded.load(), 1);
    EXPECT_EQ(uninitReturned.load(), 2);
    m_callback.hook = nullptr;
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1002, 0, 0, nullptr, 0, kPatienceMs), 0);
    EXPECT_EQ(m_callback.Calls().size(), 1u);
    EXPECT_EQ(m_callback.m_cRef.load(), 1u);
}

TEST_F(StandinTest, UninitializeFromInsideACallbackDoesNotWaitForItself) {
    Init();
    m_callback.hook = [&](std::int32_t, std::int32_t, LONG_PTR) { m_pKernel->Uninitialize(); };
    const Settle settle(m_pKernel, {&m_callback});
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1001, 0, 0, nullptr, 0, kPatienceMs), 1);
    EXPECT_EQ(NimboStandin_KernelState(m_id), NIMBO_STANDIN_KERNEL_UNINITIALIZED);
    EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS), 0);
}

TEST_F(StandinTest, UserInfoObjectsCarryTheProfileAndAreAllReleased) {
    Init();
    NimboStandin_SetProfileField(1, "id-9", -1);
    NimboStandin_ClearLinks();
    NimboStandin_AddLink("Referral Program", -1, "https://r.example/", -1);
    std::string userId;
    std::string title;
    std::string address;
    std::uint32_t count = 0;
    const std::int32_t before = NimboStandin_LiveObjects();
    m_callback.hook = [&](std::int32_t, std::int32_t, LONG_PTR data) {
        auto* pInfo = reinterpret_cast<INimboUserInfo*>(data);
        INimboProfile* pProfile = nullptr;
        INimboLinkList* pLinks = nullptr;
        INimboLink* pLink = nullptr;
        char buffer[256] = {};
        pInfo->GetProfile(&pProfile);
        pProfile->GetField(1, buffer, sizeof(buffer));
        userId = buffer;
        pInfo->GetLinks(&pLinks);
        count = pLinks->GetCount();
        pLinks->GetItem(0, &pLink);
        pLink->GetField(1, buffer, sizeof(buffer));
        title = buffer;
        pLink->GetField(2, buffer, sizeof(buffer));
        address = buffer;
        INimboLink* pPastTheEnd = pLink;
        EXPECT_EQ(pLinks->GetItem(1, &pPastTheEnd), static_cast<HRESULT>(0x80070057u));
        EXPECT_EQ(pPastTheEnd, nullptr);
        EXPECT_EQ(NimboStandin_LiveObjects(), before + 4);
        pProfile->Release();
        pLinks->Release();
        pLink->Release();
    };
    const Settle settle(m_pKernel, {&m_callback});
    NimboStandin_QueueOutcome(4, 0, 0, NIMBO_STANDIN_OUTCOME_BEFORE_RETURN, NIMBO_STANDIN_DATA_AUTO, nullptr, 0);
    ASSERT_EQ(m_pKernel->RequestUserInfo(), 0);
    ASSERT_EQ(m_callback.Calls().size(), 1u);
    EXPECT_EQ(userId, "id-9");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(title, "Referral Program");
    EXPECT_EQ(address, "https://r.example/");
    // The stand-in let its own reference to the user information go.
    EXPECT_EQ(NimboStandin_LiveObjects(), before);
    const auto fields = CallsOf(NIMBO_STANDIN_OP_PROFILE_FIELD);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].sizeIn, 256);
}

TEST_F(StandinTest, UnterminatedFieldsFillTheWholeBuffer) {
    Init();
    NimboStandin_SetFlag(NIMBO_STANDIN_FLAG_UNTERMINATED_PROFILE, 1);
    NimboStandin_SetProfileField(2, "ab", -1);
    char buffer[8];
    std::memset(buffer, 0, sizeof(buffer));
    m_callback.hook = [&](std::int32_t, std::int32_t, LONG_PTR data) {
        INimboProfile* pProfile = nullptr;
        reinterpret_cast<INimboUserInfo*>(data)->GetProfile(&pProfile);
        pProfile->GetField(2, buffer, 5);
        pProfile->Release();
    };
    const Settle settle(m_pKernel, {&m_callback});
    ASSERT_EQ(m_pKernel->RequestUserInfo(), 0);
    ASSERT_TRUE(m_callback.WaitFor(1));
    EXPECT_EQ(std::string(buffer, 6), std::string("ababa\0", 6));
}

TEST_F(StandinTest, ConfigureRecordsWhatArrivedAndKeepsTokens) {
    const WCHAR quay[] = NIMBO_W("C:/x/Common/Quay");
    EXPECT_EQ(m_pKernel->Configure(NIMBOCFG_SET_QUAY_FOLDER, const_cast<WCHAR*>(quay), nullptr), 0);
    // Neither 0 nor 1, so the test notices if the value is turned into a plain true on its way.
    BOOL on = 7;
    EXPECT_EQ(m_pKernel->Configure(NIMBOCFG_SET_SSO_ENABLE, &on, nullptr), 0);
    char token[] = "member-token";
    std::uint32_t length = 6;  // only "member" is handed over
    EXPECT_EQ(m_pKernel->Configure(NIMBOCFG_SET_MEMBER_TOKEN, token, &length), 0);
    char buffer[1024];
    std::uint32_t capacity = sizeof(buffer);
    EXPECT_EQ(m_pKernel->Configure(NIMBOCFG_GET_MEMBER_TOKEN, buffer, &capacity), 0);
    EXPECT_STREQ(buffer, "member");
    // A token without a length is refused but still logged, which makes this the fifth record.
    EXPECT_EQ(m_pKernel->Configure(NIMBOCFG_SET_REFRESH_TOKEN, token, nullptr), NIMBO_STANDIN_KERNEL_E_FAIL);

    const auto calls = CallsOf(5);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].dataKind, NIMBO_STANDIN_RECORD_WIDE);
    EXPECT_EQ(calls[0].dataLength, 16);
    EXPECT_EQ(CallData(calls[0]), std::string(reinterpret_cast<const char*>(quay), 16 * sizeof(WCHAR)));
    EXPECT_EQ(calls[0].sizeNull, 1);
    EXPECT_EQ(calls[1].value, 7);
    EXPECT_EQ(NimboStandin_GetValue(NIMBO_STANDIN_VALUE_SSO_ENABLE), 7);
    EXPECT_EQ(CallData(calls[2]), "member");
    EXPECT_EQ(calls[2].sizeIn, 6);
    EXPECT_EQ(calls[3].sizeIn, 1024);
}

TEST_F(StandinTest, ReadersWriteWholeTextsRefuseLongOnesAndCanFillToTheEnd) {
    Init();
    // The longest text that fits: 1023 characters and a terminator fill the 1024 bytes exactly.
    // One character more, further down, must be refused.
    const std::string token(1023, 't');
    NimboStandin_SetText(NIMBO_STANDIN_TEXT_ACCESS_TOKEN, token.c_str(), -1);
    char buffer[1024];
    std::memset(buffer, 'z', sizeof(buffer));
    int length = 0;
    EXPECT_EQ(m_pKernel->ReadAccessToken(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(length, 1023);
    EXPECT_EQ(buffer[1023], '\0');
    EXPECT_EQ(std::string(buffer), token);

    NimboStandin_SetText(NIMBO_STANDIN_TEXT_ACCESS_TOKEN, std::string(1024, 'u').c_str(), -1);
    EXPECT_EQ(m_pKernel->ReadAccessToken(buffer, sizeof(buffer), &length), NIMBO_STANDIN_KERNEL_E_FAIL);

    NimboStandin_SetFlag(NIMBO_STANDIN_FLAG_UNTERMINATED_READERS, 1);
    NimboStandin_SetText(NIMBO_STANDIN_TEXT_SIGNIN_URL, "https://u", -1);
    EXPECT_EQ(m_pKernel->ReadSignInUrl(buffer, sizeof(buffer), &length), 0);
    // No zero byte anywhere, although the address is far shorter than the buffer: the reader
    // overwrote even the terminator that the first read left at the end.
    EXPECT_EQ(std::memchr(buffer, 0, sizeof(buffer)), nullptr);

    // Holds the two ReadAccessToken calls only; ReadSignInUrl is logged under another number.
    // lengthIn is what the caller's variable held before the call, hence 0 for the first.
    const auto reads = CallsOf(7);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].sizeIn, 1024);
    EXPECT_EQ(reads[0].lengthIn, 0);
}

// Both outcomes arrive before their calls return, so each read sees the new state without waiting.
// The token given to StartSignIn is the one read back, until the sign-out removes it.
TEST_F(StandinTest, SignInIssuesAnAccessTokenAndSignOutTakesItBack) {
    Init();
    char buffer[1024];
    int length = 0;
    EXPECT_EQ(m_pKernel->ReadAccessToken(buffer, sizeof(buffer), &length), NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN);
    NimboStandin_QueueOutcome(1, 0, 0, NIMBO_STANDIN_OUTCOME_BEFORE_RETURN, 0, nullptr, 0);
    ASSERT_EQ(m_pKernel->StartSignIn("given-token"), 0);
    EXPECT_EQ(m_pKernel->ReadAccessToken(buffer, sizeof(buffer), &length), 0);
    EXPECT_STREQ(buffer, "given-token");
    NimboStandin_QueueOutcome(2, 0, 0, NIMBO_STANDIN_OUTCOME_BEFORE_RETURN, 0, nullptr, 0);
    ASSERT_EQ(m_pKernel->StartSignOut(), 0);
    EXPECT_EQ(m_pKernel->ReadAccessToken(buffer, sizeof(buffer), &length), NIMBO_STANDIN_KERNEL_E_NO_ACCTOKEN);
    EXPECT_EQ(NimboStandin_GetValue(NIMBO_STANDIN_VALUE_SIGNED_IN), 0);
}

TEST_F(StandinTest, BurstsFromTwoThreadsDeliverEveryEvent) {
    Init();
    const std::int32_t codes[] = {1001, 1002, 11};
    const std::int32_t reasons[] = {0, 0, 2};
    const std::int32_t burst = NimboStandin_BurstStart(m_id, codes, reasons, 3, 500, 2);
    ASSERT_GT(burst, 0);
    std::int64_t attempted = 0;
    std::int64_t delivered = 0;
    ASSERT_EQ(NimboStandin_BurstWait(burst, kPatienceMs, &attempted, &delivered), 1);
    EXPECT_EQ(attempted, 1000);
    EXPECT_EQ(delivered, 1000);
    EXPECT_EQ(m_callback.Calls().size(), 1000u);
    std::set<std::thread::id> threads;
    for (const Seen& seen : m_callback.Calls()) threads.insert(seen.thread);
    EXPECT_EQ(threads.size(), 2u);
    // The statistics take a burst thread's last, partial batch as it ends.
    EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_DELIVERED), 1000);
    EXPECT_EQ(NimboStandin_BurstWait(burst, 0, nullptr, nullptr), -1);
}

// A callback that a second Initialize or an Uninitialize replaces while a
// delivery to it is under way keeps the kernel's reference until that
// delivery has returned, and loses it then.
TEST_F(StandinTest, AReplacedCallbackIsReleasedOnlyOnceItsDeliveryHasReturned) {
    for (const bool fromInside : {false, true}) {
        SCOPED_TRACE(fromInside ? "Uninitialize inside the callback" : "a second Initialize on another thread");
        NimboStandin_Reset();
        TestCallback first;
        TestCallback second;
        ASSERT_EQ(m_pKernel->Initialize("sid-1", &first), 0);
        Gate entered;
        Gate release;
        std::atomic<ULONG> refsAfterReplacing{0};
        first.hook = [&](std::int32_t, std::int32_t, LONG_PTR) {
            if (fromInside) {
                m_pKernel->Uninitialize();
                refsAfterReplacing = first.m_cRef.load();
            }
            entered.Open();
            release.Wait();
        };
        const Settle settle(m_pKernel, {&first, &second}, {&release});
        ASSERT_EQ(NimboStandin_FireEvent(m_id, 1001, 0, 0, nullptr, 0, -1), 0);
        ASSERT_TRUE(entered.Wait());
        if (!fromInside) {
            ASSERT_EQ(m_pKernel->Initialize("sid-1", &second), 0);
            refsAfterReplacing = first.m_cRef.load();
            EXPECT_EQ(second.m_cRef.load(), 2u);
        }
        EXPECT_EQ(refsAfterReplacing.load(), 2u) << "released while its delivery was under way";
        release.Open();
        ASSERT_EQ(NimboStandin_WaitIdle(kPatienceMs), 1);
        EXPECT_EQ(first.m_cRef.load(), 1u);
        m_pKernel->Uninitialize();
        EXPECT_EQ(second.m_cRef.load(), 1u);
    }
}

// Bursts on four threads while the callback is replaced over and over:
// every call reaches a callback that the kernel still holds, and at the end
// each has exactly the reference it started with.
TEST_F(StandinTest, CallbacksReplacedUnderBurstsAreHeldForEveryCall) {
    TestCallback callbacks[2];
    std::atomic<int> unheld{0};
    for (TestCallback& callback : callbacks) {
        // The yield widens the window in which a replacement may come.
        callback.hook = [&unheld, &callback](std::int32_t, std::int32_t, LONG_PTR) {
            std::this_thread::yield();
            if (callback.m_cRef.load() < 2) ++unheld;
        };
    }
    const Settle settle(m_pKernel, {&callbacks[0], &callbacks[1]});
    ASSERT_EQ(m_pKernel->Initialize("sid-1", &callbacks[0]), 0);
    const std::int32_t codes[] = {1001};
    const std::int32_t burst = NimboStandin_BurstStart(m_id, codes, nullptr, 1, 20000, 4);
    ASSERT_GT(burst, 0);
    // Replaced for as long as the burst runs.
    int replaced = 0;
    std::int64_t attempted = 0;
    std::int64_t delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::int32_t ended = 0;
    while ((ended = NimboStandin_BurstWait(burst, 0, &attempted, &delivered)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        ++replaced;
        ASSERT_EQ(m_pKernel->Initialize("sid-1", &callbacks[replaced % 2]), 0);
    }
    ASSERT_EQ(ended, 1) << "the burst did not end";
    EXPECT_GT(replaced, 0);
    EXPECT_EQ(attempted, 80000);
    EXPECT_EQ(delivered, 80000);
    EXPECT_EQ(unheld.load(), 0);
    m_pKernel->Uninitialize();
    EXPECT_EQ(callbacks[0].m_cRef.load(), 1u);
    EXPECT_EQ(callbacks[1].m_cRef.load(), 1u);
}

TEST_F(StandinTest, UnloadGuardWaitsTwoSecondsInAllForBurstsThatDoNotEnd) {
    Init();
    Gate release;
    std::atomic<int> inside{0};
    m_callback.hook = [&](std::int32_t, std::int32_t, LONG_PTR) {
        ++inside;
        release.Wait();
    };
    const Settle settle(m_pKernel, {&m_callback}, {&release});
    const std::int32_t codes[] = {1001};
    constexpr int kBursts = 4;
    for (int i = 0; i < kBursts; ++i) ASSERT_GT(NimboStandin_BurstStart(m_id, codes, nullptr, 1, -1, 1), 0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (inside.load() < kBursts && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(inside.load(), kBursts);
    // What the library's unload runs: every burst is stuck in a callback.
    const auto start = std::chrono::steady_clock::now();
    standin::ShutdownThreads();
    const auto took = std::chrono::steady_clock::now() - start;
    release.Open();
    // The bursts' threads were let go, not joined: the kernel's Uninitialize
    // waits until they have left the callback, which uses this frame's gate.
    m_pKernel->Uninitialize();
    // One bound of 2 s for all of them, not 2 s for each (8 s here).
    EXPECT_LT(took, 6s);
}

TEST_F(StandinTest, TwiceDeliversTwoOutcomesForOneRequest) {
    Init();
    // The flags combine: one queued entry gives both deliveries, and both come before StartSignIn
    // returns, so no wait is needed.
    NimboStandin_QueueOutcome(1, 0, 0, NIMBO_STANDIN_OUTCOME_TWICE | NIMBO_STANDIN_OUTCOME_BEFORE_RETURN, 0, nullptr,
                              0);
    ASSERT_EQ(m_pKernel->StartSignIn(nullptr), 0);
    EXPECT_EQ(m_callback.Calls().size(), 2u);
}

TEST_F(StandinTest, ReleasingTheKernelWhileInitializedStopsItsCallbacks) {
    Init();
    EXPECT_EQ(m_pKernel->Release(), 0u);
    m_pKernel = nullptr;
    EXPECT_EQ(m_callback.m_cRef.load(), 1u);
    const auto destroyed = CallsOf(NIMBO_STANDIN_OP_DESTROYED);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0].item, 1);
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1001, 0, 0, nullptr, 0, kPatienceMs), 0);
}

// Reset also drops the record of the fixture's own CreateNimbo2 call, hence a count of 0, yet the
// kernel goes on working. Had the scripted return code survived, StartSignIn would give 1 and not
// 0.
TEST_F(StandinTest, ResetForgetsScriptsAndRecords) {
    NimboStandin_SetReturnCode(13, 1);
    NimboStandin_SetText(NIMBO_STANDIN_TEXT_MEMBER_TOKEN, "m", -1);
    NimboStandin_Reset();
    EXPECT_EQ(NimboStandin_CallCount(), 0);
    EXPECT_EQ(NimboStandin_GetText(NIMBO_STANDIN_TEXT_MEMBER_TOKEN, nullptr, 0), 0);
    Init();
    EXPECT_EQ(m_pKernel->StartSignIn(nullptr), 0);
    EXPECT_TRUE(m_callback.WaitFor(1));
}

}  // namespace
