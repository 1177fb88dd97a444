// The delivering end of one kernel: the callback that Initialize handed
// over and the callbacks in flight. Outcomes and events hold it through a
// shared pointer, so it outlives the COM kernel object when they do.
//
// A delivery takes no lock: it counts itself in flight (one atomic step),
// then looks at the callback, and counts itself out. Start and Stop change
// the callback under the lock and only then look at the count, so either
// they see the delivery or it sees their change. A callback that Start or
// Stop replaces is not released while deliveries are in flight (one may
// still be using it): it is retired, and released by whoever sees the count
// at zero with it retired (Start, Stop or the last delivery out). Stop's
// wait for the deliveries is told by the delivery that counts itself out
// while a Stop waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/NimboInterfaces.h"

namespace standin {

class KernelCore {
public:
    explicit KernelCore(std::int32_t id);
    KernelCore(const KernelCore&) = delete;
    KernelCore& operator=(const KernelCore&) = delete;

    std::int32_t Id() const { return m_id; }

    // Keeps the callback (one reference of its own) and takes callbacks.
    // A callback handed over earlier is released.
    void Start(INimboCallback* pCallback, const char* szProductSID);
    // Takes no more callbacks, waits (up to `patience`) until none of this
    // kernel runs (one running on the calling thread excepted) and releases
    // the callback. False when it gave up waiting (the callback is then
    // kept, not released).
    bool Stop(std::chrono::milliseconds patience);
    bool IsInitialized() const;
    // In a forked child: the callbacks in flight are the calling thread's
    // only, and the lock and condition, which a gone thread may have held
    // or waited on, are made afresh (the old ones never destroyed).
    void ForgetOtherThreads();
    std::string ProductSID() const;

    // One callback, on the calling thread, with no lock held. False when the
    // kernel takes no callbacks; *pResult receives the callback's result.
    // *pMade (when not null) is counted up just before the callback is
    // called, so that a caller whose thread ends inside the callback has
    // counted it. Not noexcept: the thread may be unwound from inside the
    // callback, and that unwind must pass.
    bool Deliver(std::int32_t code, std::int32_t reason, LONG_PTR data, HRESULT* pResult,
                 std::int64_t* pMade = nullptr);

    std::int64_t Deliveries() const { return m_cDeliveries.load(std::memory_order_relaxed); }

    // The COM reference count of the kernel object that this core serves.
    ULONG AddComRef() { return m_cComRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG ReleaseComRef() { return m_cComRefs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    ULONG ComRefs() const { return m_cComRefs.load(std::memory_order_relaxed); }

    // NIMBO_STANDIN_KERNEL_* state.
    std::int32_t State() const { return m_state.load(std::memory_order_acquire); }
    void SetState(std::int32_t state) { m_state.store(state, std::memory_order_release); }

private:
    // One delivery counted out; the last one out releases what was retired.
    void Leave();
    // With m_mutex held: `pOld` retired, and into *pRelease what may be
    // released now (nothing while a delivery is in flight).
    void Retire(INimboCallback* pOld, std::vector<INimboCallback*>* pRelease);

    const std::int32_t m_id;
    // Start, Stop and the product name; the deliveries take it only to
    // tell a waiting Stop or to release what was retired.
    mutable std::mutex m_mutex;
    std::condition_variable m_cvIdle;
    std::atomic<INimboCallback*> m_pCallback{nullptr};  // changed under m_mutex
    std::atomic<bool> m_bInitialized{false};            // changed under m_mutex
    std::atomic<int> m_cInFlight{0};
    std::atomic<int> m_cStopping{0};  // Stop calls waiting for the deliveries
    std::atomic<bool> m_bRetired{false};
    std::vector<INimboCallback*> m_retired;  // under m_mutex
    std::string m_strProductSID;
    std::atomic<std::int64_t> m_cDeliveries{0};
    std::atomic<std::int32_t> m_state;
    std::atomic<ULONG> m_cComRefs{0};
};

// Callbacks running now on the stand-in's threads, of every kernel.
int CallbacksRunning();
// In a forked child: only the forking thread's own callbacks are running.
void ForgetOtherThreadsCallbacks();

// Whether the calling thread is one of the stand-in's own.
bool OnStandinThread();
// Marks the calling thread as one of the stand-in's own.
void MarkStandinThread();

}  // namespace standin
