// The synchronisation stand-ins the listener runs on: the manual-reset
// event (and EventHandle, its owner) and the recursive critical section.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "callbacks/EventHandle.h"
#include "callbacks_test_util.h"
#include "platform/platform.h"

using nimbo_test::Bounded;
using nimbo_test::Eventually;

namespace {
constexpr DWORD kWaitObject0 = 0;
}

TEST(ManualResetEvent, ANullHandleNeitherSignalsNorWaits) {
    EXPECT_FALSE(platform::SignalEvent(nullptr));
    EXPECT_NE(platform::WaitForEvent(nullptr), kWaitObject0);
    platform::CloseEvent(nullptr);
}

TEST(ManualResetEvent, StaysSignalledForEveryLaterWait) {
    HANDLE event = platform::CreateManualResetEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(platform::SignalEvent(event));
    Bounded<DWORD> first([event] { return platform::WaitForEvent(event); });
    ASSERT_TRUE(first.Finished());
    EXPECT_EQ(first.Get(), kWaitObject0);
    Bounded<DWORD> second([event] { return platform::WaitForEvent(event); });
    ASSERT_TRUE(second.Finished()) << "the event did not stay signalled";
    EXPECT_EQ(second.Get(), kWaitObject0);
    platform::CloseEvent(event);
}

TEST(ManualResetEvent, OneSignalReleasesEveryWaiter) {
    HANDLE event = platform::CreateManualResetEvent();
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 4;
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Bounded<DWORD>>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<Bounded<DWORD>>([event, started] {
            ++*started;
            return platform::WaitForEvent(event);
        }));
    }
    ASSERT_TRUE(Eventually([&] { return started->load() == kWaiters; }));
    EXPECT_TRUE(platform::SignalEvent(event));
    bool all = true;
    for (auto& waiter : waiters) {
        const bool finished = waiter->Finished();
        all = all && finished;
        if (finished) {
            EXPECT_EQ(waiter->Get(), kWaitObject0);
        }
    }
    ASSERT_TRUE(all) << "a waiter was not released";
    platform::CloseEvent(event);
}

TEST(EventHandleTest, OwnsAnUnsignalledManualResetEvent) {
    auto owner = std::make_shared<EventHandle>();
    ASSERT_NE(owner->Get(), nullptr);
    auto started = std::make_shared<std::atomic<bool>>(false);
    Bounded<DWORD> waiter([owner, started] {
        *started = true;
        return platform::WaitForEvent(owner->Get());
    });
    ASSERT_TRUE(Eventually([&] { return started->load(); }));
    EXPECT_TRUE(platform::SignalEvent(owner->Get()));
    ASSERT_TRUE(waiter.Finished());
    EXPECT_EQ(waiter.Get(), kWaitObject0);
}

TEST(CriticalSectionTest, TheOwnerMayEnterAgain) {
    auto cs = std::make_shared<platform::CriticalSection>();
    Bounded<bool> nested([cs] {
        cs->Enter();
        cs->Enter();
        cs->Leave();
        cs->Leave();
        return true;
    });
    ASSERT_TRUE(nested.Finished()) << "entering the critical section twice deadlocked";
    // Left as often as entered: another thread gets it.
    Bounded<bool> other([cs] {
        cs->Enter();
        cs->Leave();
        return true;
    });
    ASSERT_TRUE(other.Finished()) << "the critical section was not free after balanced leaves";
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
    platform::CriticalSection cs;
    constexpr int kThreads = 4;
    constexpr int kRounds = 50000;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                cs.Enter();
                // A read and a write apart, so that lost updates would show.
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                cs.Leave();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}
