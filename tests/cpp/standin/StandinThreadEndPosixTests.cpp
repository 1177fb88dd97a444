// A thread of the stand-in that the host ends inside a callback, as an
// interpreter does when it ends a thread at exit: pthread_exit unwinds it
// (a forced unwind) through the stand-in's frames. Every count of the
// delivery is a scope, so the thread still counts itself out: the
// statistics, the control call waiting for the delivery, the worker and
// Uninitialize's wait all come out right.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>

#include "standin/nimbolib/NimboStandin.h"
#include "tests/cpp/standin/StandinTestSupport.h"

extern "C" std::int32_t NIMBO_STDMETHODCALLTYPE CreateNimbo2(INimboKernel** ppKernel);

namespace {

using namespace standin_test;

class StandinThreadEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        NimboStandin_Reset();
        NimboStandin_SetUninitPatience(kPatienceMs);
        ASSERT_EQ(CreateNimbo2(&m_pKernel), 0);
        m_id = NimboStandin_LastKernelId();
        ASSERT_EQ(m_pKernel->Initialize("sid-end", &m_callback), 0);
        // The first call ends its thread; the others return.
        m_callback.hook = [this](std::int32_t, std::int32_t, LONG_PTR) {
            if (m_cEntered.fetch_add(1) == 0) pthread_exit(nullptr);
        };
    }
    void TearDown() override {
        if (m_pKernel) {
            m_pKernel->Uninitialize();
            m_pKernel->Release();
        }
        NimboStandin_Reset();
    }
    // Uninitialize's wait sees nothing of the ended thread left in flight:
    // it returns without giving up.
    void ExpectUninitializeDoesNotWait() {
        EXPECT_EQ(m_pKernel->Uninitialize(), 0);
        EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_UNINIT_TIMEOUTS), 0);
        EXPECT_EQ(NimboStandin_KernelState(m_id), NIMBO_STANDIN_KERNEL_UNINITIALIZED);
    }

    INimboKernel* m_pKernel = nullptr;
    std::int32_t m_id = 0;
    std::atomic<int> m_cEntered{0};
    TestCallback m_callback;
};

TEST_F(StandinThreadEndTest, AnEventWhoseWorkerThreadEndsInsideTheCallbackIsCountedAndTheWorkerGoesOn) {
    const Settle settle(m_pKernel, {&m_callback});
    const std::int32_t liveBefore = NimboStandin_LiveObjects();
    // The control call waiting for the event is told: one callback made.
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1001, 0, NIMBO_STANDIN_DATA_USERINFO, nullptr, 0, kPatienceMs), 1);
    EXPECT_EQ(m_cEntered.load(), 1);
    EXPECT_EQ(NimboStandin_WaitIdle(kPatienceMs), 1);
    EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_DELIVERED), 1);
    EXPECT_EQ(NimboStandin_KernelDeliveries(m_id), 1);
    // The library's own reference to the user information went with it.
    EXPECT_EQ(NimboStandin_LiveObjects(), liveBefore);
    ASSERT_EQ(NimboStandin_DeliveryCount(), 1);
    NimboStandinDelivery delivery{};
    ASSERT_EQ(NimboStandin_GetDelivery(0, &delivery), 0);
    EXPECT_EQ(delivery.delivered, 1);
    EXPECT_EQ(delivery.result, NIMBO_STANDIN_E_THREAD_ENDED);
    // A new worker thread takes the next event.
    EXPECT_EQ(NimboStandin_FireEvent(m_id, 1002, 0, 0, nullptr, 0, kPatienceMs), 1);
    EXPECT_EQ(m_callback.Calls().size(), 1u);
    EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_DELIVERED), 2);
    ExpectUninitializeDoesNotWait();
}

TEST_F(StandinThreadEndTest, ABurstThreadEndedInsideTheCallbackCountsItselfOut) {
    const Settle settle(m_pKernel, {&m_callback});
    const std::int32_t codes[] = {1001};
    const std::int32_t burst = NimboStandin_BurstStart(m_id, codes, nullptr, 1, 5, 1);
    ASSERT_GT(burst, 0);
    std::int64_t attempted = 0;
    std::int64_t delivered = 0;
    ASSERT_EQ(NimboStandin_BurstWait(burst, kPatienceMs, &attempted, &delivered), 1) << "the burst did not end";
    EXPECT_EQ(attempted, 1);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(NimboStandin_Stat(NIMBO_STANDIN_STAT_DELIVERED), 1);
    EXPECT_EQ(NimboStandin_KernelDeliveries(m_id), 1);
    ExpectUninitializeDoesNotWait();
}

}  // namespace
