// The synchronisation stand-ins the listener runs on: the manual-reset
// event (and EventHandle, its owner) and the recursive critical section;
// and the wrapper's leaf spin lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "callbacks/EventHandle.h"
#include "callbacks_test_util.h"
#include "client/SpinLock.h"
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

// How long a waiter that has reached its wait is watched before the signal:
// a wait that does not block returns well within it. A waiter that is slow
// to return cannot make a correct wait fail; it can only let a broken one
// pass now and then, and the check of what the waiter saw catches that.
constexpr std::chrono::milliseconds kStillBlocked{200};

// What a waiter saw when its wait returned: the wait's result, and whether
// the signal had been given by then.
struct Woken {
    DWORD result = ~DWORD{0};
    bool afterSignal = false;
};

// One waiter on `event`, on a thread of its own: counts itself in
// `started` just before the wait. `owner` keeps the event open for as long
// as the thread may run (a waiter that is never released is left behind).
std::unique_ptr<Bounded<Woken>> StartWaiter(HANDLE event, std::shared_ptr<std::atomic<int>> started,
                                            std::shared_ptr<std::atomic<bool>> signalled,
                                            std::shared_ptr<const void> owner = nullptr) {
    return std::make_unique<Bounded<Woken>>([event, started, signalled, owner] {
        ++*started;
        Woken woken;
        woken.result = platform::WaitForEvent(event);
        woken.afterSignal = signalled->load();
        return woken;
    });
}

TEST(ManualResetEvent, WaitersBlockUntilOneSignalReleasesEveryOne) {
    HANDLE event = platform::CreateManualResetEvent();
    ASSERT_NE(event, nullptr);
    constexpr int kWaiters = 4;
    auto started = std::make_shared<std::atomic<int>>(0);
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::unique_ptr<Bounded<Woken>>> waiters;
    for (int i = 0; i < kWaiters; ++i) waiters.push_back(StartWaiter(event, started, signalled));
    ASSERT_TRUE(Eventually([&] { return started->load() == kWaiters; }));
    // Every waiter is in its wait and stays there: nothing has signalled.
    for (auto& waiter : waiters) {
        if (waiter->Finished(kStillBlocked)) {
            *signalled = true;
            platform::SignalEvent(event);
            FAIL() << "a wait returned before the event was signalled";
        }
    }
    *signalled = true;
    EXPECT_TRUE(platform::SignalEvent(event));
    for (auto& waiter : waiters) {
        ASSERT_TRUE(waiter->Finished()) << "a waiter was not released";
        const Woken woken = waiter->Get();
        EXPECT_EQ(woken.result, kWaitObject0);
        EXPECT_TRUE(woken.afterSignal) << "a waiter returned before the signal";
    }
    platform::CloseEvent(event);
}

TEST(ManualResetEvent, ATimedWaitRunsOutOnAnUnsignalledEvent) {
    HANDLE event = platform::CreateManualResetEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(platform::WaitForEventFor(event, 0), platform::kWaitTimeout);
    EXPECT_EQ(platform::WaitForEventFor(event, 50), platform::kWaitTimeout);
    EXPECT_TRUE(platform::SignalEvent(event));
    EXPECT_EQ(platform::WaitForEventFor(event, 0), kWaitObject0);
    // Reset: back to not signalled, and a waiter blocks again.
    EXPECT_TRUE(platform::ResetEvent(event));
    EXPECT_EQ(platform::WaitForEventFor(event, 0), platform::kWaitTimeout);
    platform::CloseEvent(event);
}

TEST(EventHandleTest, OwnsAnUnsignalledManualResetEvent) {
    auto owner = std::make_shared<EventHandle>();
    ASSERT_NE(owner->Get(), nullptr);
    auto started = std::make_shared<std::atomic<int>>(0);
    auto signalled = std::make_shared<std::atomic<bool>>(false);
    auto waiter = StartWaiter(owner->Get(), started, signalled, owner);
    ASSERT_TRUE(Eventually([&] { return started->load() == 1; }));
    if (waiter->Finished(kStillBlocked)) {
        FAIL() << "the wait on a new EventHandle returned before any signal";
    }
    *signalled = true;
    EXPECT_TRUE(platform::SignalEvent(owner->Get()));
    ASSERT_TRUE(waiter->Finished());
    const Woken woken = waiter->Get();
    EXPECT_EQ(woken.result, kWaitObject0);
    EXPECT_TRUE(woken.afterSignal);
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

// Threads that each add one to a counter many times under a lock, with a
// read and a write apart so that lost updates would show.
//
// Every update is made while another thread is at the lock: between its
// read and its write the holder waits until another thread has asked for
// the lock (`asking` counts a thread from before it asks until its own
// write), or until no other thread is left to come. So the lock is
// contended in every round without depending on the scheduler: with a
// correct lock the others wait inside it and the holder goes on at once;
// with one that lets a second thread in, that thread reads the same count
// and an update is lost, even on one processor. The holder yields only
// while no other thread has come, never for one that is merely waiting
// inside the lock: a yield there hands the processor to whatever else runs
// on the machine, round after round (this test took minutes on a busy
// processor when it yielded in every round).
constexpr int kLockThreads = 4;
constexpr int kLockRounds = 50000;

struct LockCount {
    long lost = 0;       // updates lost (negative: made twice)
    long contended = 0;  // updates made while another thread asked for the lock
};

template <typename Enter, typename Leave>
LockCount CountUnderTheLock(Enter enter, Leave leave) {
    long counter = 0;
    std::atomic<int> asking{0};
    std::atomic<int> running{kLockThreads};
    std::atomic<int> ready{0};
    std::atomic<long> contended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockThreads; ++t) {
        threads.emplace_back([&] {
            // All start together, so that none makes its rounds alone.
            ++ready;
            while (ready.load() < kLockThreads) std::this_thread::yield();
            long mine = 0;
            for (int i = 0; i < kLockRounds; ++i) {
                ++asking;
                enter();
                const long seen = counter;
                while (asking.load() < 2 && running.load() > 1) std::this_thread::yield();
                if (asking.load() >= 2) ++mine;
                counter = seen + 1;
                --asking;
                leave();
            }
            contended += mine;
            --running;
        });
    }
    for (auto& thread : threads) thread.join();
    return {counter - static_cast<long>(kLockThreads) * kLockRounds, contended.load()};
}

// Every update made while another thread still has rounds to make meets
// another thread at the lock: all but the last thread's rounds after the
// others have ended.
constexpr long kContendedAtLeast = static_cast<long>(kLockThreads - 1) * kLockRounds;

TEST(CriticalSectionTest, ExcludesOtherThreads) {
    platform::CriticalSection cs;
    const LockCount count = CountUnderTheLock([&] { cs.Enter(); }, [&] { cs.Leave(); });
    EXPECT_EQ(count.lost, 0) << "updates lost or made twice";
    EXPECT_GE(count.contended, kContendedAtLeast) << "the threads hardly met at the lock";
}

// The leaf lock of the wrapper's live set and session pointer.
TEST(SpinLockTest, ExcludesOtherThreads) {
    SpinLock lock;
    const LockCount count = CountUnderTheLock([&] { lock.lock(); }, [&] { lock.unlock(); });
    EXPECT_EQ(count.lost, 0) << "updates lost or made twice";
    EXPECT_GE(count.contended, kContendedAtLeast) << "the threads hardly met at the lock";
}
