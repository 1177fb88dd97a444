#include "callbacks/Lifetime.h"

#include <chrono>
#include <new>

namespace {

// Calls of this thread that are between their start and their end; the
// exit function does not wait for calls of its own thread.
thread_local long t_callsOnThisThread = 0;

}  // namespace

// The process's first lifetime exists from the start.
std::atomic<Lifetime*> Lifetime::s_current{new Lifetime()};

Lifetime* Lifetime::Current() { return s_current.load(std::memory_order_acquire); }

void Lifetime::Begin() {
    Lifetime* current = Current();
    if (!current->m_bInstalled) {
        current->m_bInstalled = true;
        return;
    }
    // The interpreter that the current lifetime served has been finalised
    // (its exit function has stopped it already; stopped again here in case
    // that function never ran). Its objects stay dead to the new one.
    current->m_state.fetch_or(kStopped);
    Lifetime* next = new Lifetime();
    next->m_bInstalled = true;
    next->m_pEarlier = current;
    s_current.store(next, std::memory_order_release);
}

void Lifetime::StopAndWait(long own, long patienceMs) {
    m_state.fetch_or(kStopped);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait_for(lock, std::chrono::milliseconds(patienceMs),
                    [this, own] { return (m_state.load() & ~kStopped) <= own; });
}

void Lifetime::ForgetOtherThreads(long own) {
    new (&m_mutex) std::mutex();
    new (&m_idle) std::condition_variable();
    m_state.store((m_state.load() & kStopped) | own);
}

long Lifetime::CallsOnThisThread() { return t_callsOnThisThread; }

CallInFlight::CallInFlight(Lifetime& lifetime) : m_lifetime(lifetime), m_bAccepted(false) {
    // A lifetime stopped before the call: nothing of it is touched, not even
    // its lock (which a thread gone since, or lost in a fork, may hold).
    if ((m_lifetime.m_state.load() & Lifetime::kStopped) != 0) return;
    if ((m_lifetime.m_state.fetch_add(1) & Lifetime::kStopped) != 0) {
        // Stopped in the same moment: the exit function may be waiting and
        // must see the count fall again.
        Leave();
        return;
    }
    m_bAccepted = true;
    ++t_callsOnThisThread;
}

CallInFlight::~CallInFlight() {
    if (!m_bAccepted) return;
    --t_callsOnThisThread;
    Leave();
}

void CallInFlight::Leave() {
    // After the stop the exit function may be waiting: it is told under the
    // lock, so that a count that falls just after it looked still wakes it.
    if ((m_lifetime.m_state.fetch_sub(1) & Lifetime::kStopped) == 0) return;
    std::lock_guard<std::mutex> lock(m_lifetime.m_mutex);
    m_lifetime.m_idle.notify_all();
}
