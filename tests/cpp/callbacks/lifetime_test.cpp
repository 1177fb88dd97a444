// Interpreter lifetimes: the calls of a lifetime are accepted until it is
// stopped, and never again after; the stop waits for the calls under way on
// other threads (not the stopping thread's own), up to its patience; a new
// lifetime begins with nothing under way; a forked child forgets the
// calls of the parent's other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "callbacks/Lifetime.h"
#include "callbacks_test_util.h"

using nimbo_test::Bounded;
using nimbo_test::Eventually;

namespace {

using namespace std::chrono_literals;

constexpr long kLongPatienceMs = 60000;  // never reached by a healthy run
constexpr std::chrono::milliseconds kBlocked = 200ms;

// A fresh lifetime: the one an import of the module in a new interpreter begins.
Lifetime& Fresh() {
    Lifetime::Begin();
    Lifetime::Begin();
    return *Lifetime::Current();
}

bool Accepts(Lifetime& lifetime) {
    CallInFlight call(lifetime);
    return call.Accepted();
}

// A call held under way on a thread of its own until `release` is set.
struct HeldCall {
    explicit HeldCall(Lifetime& lifetime)
        : thread([this, &lifetime] {
              CallInFlight call(lifetime);
              accepted = call.Accepted();
              entered = true;
              while (!release.load()) std::this_thread::yield();
              return true;
          }) {}
    ~HeldCall() {
        release = true;
        thread.Finished();
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> accepted{false};
    std::atomic<bool> release{false};
    Bounded<bool> thread;
};

}  // namespace

TEST(Lifetime, ANewLifetimeStopsTheOldOneForGood) {
    Lifetime& first = Fresh();
    EXPECT_TRUE(Accepts(first));
    Lifetime::Begin();
    Lifetime& second = *Lifetime::Current();
    ASSERT_NE(&first, &second);
    EXPECT_FALSE(Accepts(first)) << "a call of an ended lifetime was accepted";
    EXPECT_TRUE(Accepts(second));
    // Stopping the new one never starts the old one again.
    second.StopAndWait(0, kLongPatienceMs);
    EXPECT_FALSE(Accepts(second));
    EXPECT_FALSE(Accepts(first));
}

TEST(Lifetime, TheStopWaitsForCallsOnOtherThreadsButNotForItsOwn) {
    Lifetime& lifetime = Fresh();
    HeldCall other(lifetime);
    ASSERT_TRUE(Eventually([&other] { return other.entered.load(); }));
    ASSERT_TRUE(other.accepted.load());
    Lifetime* pLifetime = &lifetime;
    Bounded<bool> stop([pLifetime] {
        // The stopping thread has a call of its own under way: not waited for.
        CallInFlight own(*pLifetime);
        pLifetime->StopAndWait(Lifetime::CallsOnThisThread(), kLongPatienceMs);
        return own.Accepted();
    });
    ASSERT_FALSE(stop.Finished(kBlocked)) << "the stop returned while another thread's call was under way";
    EXPECT_FALSE(Accepts(lifetime));
    other.release = true;
    ASSERT_TRUE(stop.Finished());
    EXPECT_TRUE(stop.Get());
}

TEST(Lifetime, TheStopGivesUpAfterItsPatience) {
    Lifetime& lifetime = Fresh();
    HeldCall stuck(lifetime);
    ASSERT_TRUE(Eventually([&stuck] { return stuck.entered.load(); }));
    Lifetime* pLifetime = &lifetime;
    Bounded<bool> stop([pLifetime] {
        pLifetime->StopAndWait(0, 50);
        return true;
    });
    EXPECT_TRUE(stop.Finished());
}

TEST(Lifetime, AForkedChildForgetsTheCallsOfOtherThreads) {
    Lifetime& lifetime = Fresh();
    HeldCall gone(lifetime);
    ASSERT_TRUE(Eventually([&gone] { return gone.entered.load(); }));
    // As the child's hook does: the calling thread has none under way.
    lifetime.ForgetOtherThreads(0);
    EXPECT_TRUE(Accepts(lifetime)) << "the lifetime goes on in the child";
    Lifetime* pLifetime = &lifetime;
    Bounded<bool> stop([pLifetime] {
        pLifetime->StopAndWait(0, kLongPatienceMs);
        return true;
    });
    EXPECT_TRUE(stop.Finished()) << "the stop waited for a call of a thread the child does not have";
}
