// Manual-reset events on POSIX systems: a flag guarded by a mutex, with a
// condition variable on which waiters block until the flag is set. The
// handle is the address of the heap object; closing it frees the object.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace platform {
namespace {

struct ManualResetEvent {
    std::mutex mutex;
    std::condition_variable signalled_cv;
    bool signalled = false;
};

constexpr DWORD kWaitObject0 = 0;            // WAIT_OBJECT_0
constexpr DWORD kWaitFailed = 0xFFFFFFFFu;   // WAIT_FAILED

ManualResetEvent* FromHandle(HANDLE event) { return static_cast<ManualResetEvent*>(event); }

}  // namespace

HANDLE CreateManualResetEvent() { return new (std::nothrow) ManualResetEvent(); }

bool SignalEvent(HANDLE event) {
    ManualResetEvent* e = FromHandle(event);
    if (e == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->signalled = true;
    }
    // A manual-reset event releases every waiter and stays set.
    e->signalled_cv.notify_all();
    return true;
}

DWORD WaitForEvent(HANDLE event) {
    ManualResetEvent* e = FromHandle(event);
    if (e == nullptr) return kWaitFailed;
    std::unique_lock<std::mutex> lock(e->mutex);
    e->signalled_cv.wait(lock, [e] { return e->signalled; });
    return kWaitObject0;
}

bool ResetEvent(HANDLE event) {
    ManualResetEvent* e = FromHandle(event);
    if (e == nullptr) return false;
    std::lock_guard<std::mutex> lock(e->mutex);
    e->signalled = false;
    return true;
}

DWORD WaitForEventFor(HANDLE event, DWORD milliseconds) {
    ManualResetEvent* e = FromHandle(event);
    if (e == nullptr) return kWaitFailed;
    std::unique_lock<std::mutex> lock(e->mutex);
    const bool signalled =
        e->signalled_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [e] { return e->signalled; });
    return signalled ? kWaitObject0 : kWaitTimeout;
}

void CloseEvent(HANDLE event) { delete FromHandle(event); }

}  // namespace platform
