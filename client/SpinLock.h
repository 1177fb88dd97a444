// SpinLock: a leaf lock for a few instructions of bookkeeping (a look-up in
// a set, a copy of a shared pointer), cheaper than a mutex on the readers'
// path: taking it is one atomic exchange, letting it go one release store.
// A thread that finds it taken yields until it is free; it is never held
// while calling out, waiting or taking another lock, so the wait is as short
// as the holder's bookkeeping. Meets BasicLockable and Lockable
// (std::lock_guard, std::condition_variable_any).
#pragma once

#include <atomic>
#include <thread>

class SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept {
        while (m_bHeld.exchange(true, std::memory_order_acquire)) {
            while (m_bHeld.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { m_bHeld.store(false, std::memory_order_release); }
    // In a forked child, where only the forking thread exists: a holder in
    // the parent (never the forking thread, which holds it across no call)
    // is gone, and so is its hold.
    void ForgetHolder() noexcept { m_bHeld.store(false, std::memory_order_relaxed); }

private:
    std::atomic<bool> m_bHeld{false};
};
