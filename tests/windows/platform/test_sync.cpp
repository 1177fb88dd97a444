// Events and the critical section with the real Win32 objects, used from
// several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/Watchdog.h"

namespace {

using wintest::Await;

TEST(Win32Events, NewEventIsManualResetAndNotSignalled) {
    HANDLE event = platform::CreateManualResetEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(platform::SignalEvent(event));
    // Manual reset: it stays signalled for every wait.
    EXPECT_EQ(platform::WaitForEvent(event), 0u);
    EXPECT_EQ(platform::WaitForEvent(event), 0u);
    platform::CloseEvent(event);
}

TEST(Win32Events, EachCallMakesItsOwnEvent) {
    HANDLE a = platform::CreateManualResetEvent();
    HANDLE b = platform::CreateManualResetEvent();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    platform::SignalEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    platform::CloseEvent(a);
    platform::CloseEvent(b);
}

TEST(Win32Events, WaitersOnOtherThreadsBlockUntilSignalled) {
    HANDLE event = platform::CreateManualResetEvent();
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 4;
    std::atomic<int> started{0};
    std::atomic<bool> signalled{false};
    // Each waiter reports the wait's result and whether the signal had been
    // given when its wait returned.
    std::vector<std::future<std::pair<DWORD, bool>>> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.push_back(std::async(std::launch::async, [&] {
            ++started;
            const DWORD result = platform::WaitForEvent(event);
            return std::make_pair(result, signalled.load());
        }));
    const auto deadline = std::chrono::steady_clock::now() + wintest::kWatchdog;
    while (started.load() != kWaiters) {
        if (std::chrono::steady_clock::now() > deadline) wintest::DieOfTimeout("the waiters' start");
        std::this_thread::yield();
    }
    // Every waiter has reached its wait and stays in it while nothing
    // signals: a wait that does not block returns well within this time.
    bool returnedEarly = false;
    for (auto& waiter : waiters)
        returnedEarly = returnedEarly ||
                        waiter.wait_for(std::chrono::milliseconds(200)) != std::future_status::timeout;
    EXPECT_FALSE(returnedEarly) << "a wait returned before the event was signalled";
    signalled = true;
    std::thread signaller([&] { platform::SignalEvent(event); });
    for (auto& waiter : waiters) {
        const std::pair<DWORD, bool> woken = Await(waiter, "a waiter");
        EXPECT_EQ(woken.first, 0u);
        EXPECT_TRUE(woken.second) << "a waiter returned before the signal";
    }
    signaller.join();
    platform::CloseEvent(event);
}

TEST(Win32Events, NullHandles) {
    EXPECT_FALSE(platform::SignalEvent(nullptr));
    auto wait = std::async(std::launch::async, [] { return platform::WaitForEvent(nullptr); });
    EXPECT_NE(Await(wait, "waiting on a null handle"), 0u);
    platform::CloseEvent(nullptr);
}

TEST(Win32CriticalSection, OwnerMayEnterAgain) {
    platform::CriticalSection cs;
    auto nested = std::async(std::launch::async, [&] {
        cs.Enter();
        cs.Enter();
        cs.Leave();
        cs.Leave();
        return true;
    });
    EXPECT_TRUE(Await(nested, "a second Enter by the owner"));
    // Fully left: another thread can enter.
    auto other = std::async(std::launch::async, [&] {
        cs.Enter();
        cs.Leave();
        return true;
    });
    EXPECT_TRUE(Await(other, "Enter after the owner left"));
}

TEST(Win32CriticalSection, ExcludesOtherThreads) {
    platform::CriticalSection cs;
    long long counter = 0;  // not atomic: only the lock keeps it right
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < kRounds; ++i) {
                cs.Enter();
                cs.Enter();  // nested, as the listener's callbacks do
                const long long seen = counter;
                counter = seen + 1;
                cs.Leave();
                cs.Leave();
            }
        }));
    for (auto& worker : workers) Await(worker, "a worker");
    EXPECT_EQ(counter, static_cast<long long>(kThreads) * kRounds);
}

}  // namespace
