#include "standin/nimbolib/KernelCore.h"

#include <chrono>
#include <new>

#include "standin/nimbolib/Library.h"
#include "standin/nimbolib/NimboStandin.h"

namespace standin {

namespace {

thread_local bool tl_bStandinThread = false;

// The kernels whose callbacks run on this thread, innermost last. Plain
// data, so that no thread-exit destructor of this library is left behind.
constexpr int kMaxNesting = 16;
thread_local const KernelCore* tl_apDelivering[kMaxNesting];
thread_local int tl_cDelivering = 0;

int OwnDeliveries(const KernelCore* pCore) {
    int n = 0;
    const int stored = tl_cDelivering < kMaxNesting ? tl_cDelivering : kMaxNesting;
    for (int i = 0; i < stored; ++i) {
        if (tl_apDelivering[i] == pCore) ++n;
    }
    return n;
}

// Read by the library's unload step only: a thread inside a callback may
// never come back, one outside needs only the processor to end.
std::atomic<int> g_cCallbacksRunning{0};

// One callback running on this thread, for as long as it runs or until its
// thread is unwound out of it.
class DeliveringScope {
public:
    explicit DeliveringScope(const KernelCore* pCore) {
        if (tl_cDelivering < kMaxNesting) tl_apDelivering[tl_cDelivering] = pCore;
        ++tl_cDelivering;
        g_cCallbacksRunning.fetch_add(1);
    }
    ~DeliveringScope() {
        g_cCallbacksRunning.fetch_sub(1);
        --tl_cDelivering;
    }
    DeliveringScope(const DeliveringScope&) = delete;
    DeliveringScope& operator=(const DeliveringScope&) = delete;
};

}  // namespace

int CallbacksRunning() { return g_cCallbacksRunning.load(); }
void ForgetOtherThreadsCallbacks() { g_cCallbacksRunning.store(tl_cDelivering); }

bool OnStandinThread() { return tl_bStandinThread; }
void MarkStandinThread() { tl_bStandinThread = true; }

KernelCore::KernelCore(std::int32_t id) : m_id(id), m_state(NIMBO_STANDIN_KERNEL_CREATED) {}

void KernelCore::Start(INimboCallback* pCallback, const char* szProductSID) {
    if (pCallback) pCallback->AddRef();
    std::vector<INimboCallback*> release;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        INimboCallback* pOld = m_pCallback.exchange(pCallback);
        m_bInitialized.store(true);
        m_strProductSID = szProductSID ? szProductSID : "";
        Retire(pOld, &release);
    }
    SetState(NIMBO_STANDIN_KERNEL_INITIALIZED);
    for (INimboCallback* pOld : release) pOld->Release();
}

bool KernelCore::Stop(std::chrono::milliseconds patience) {
    std::vector<INimboCallback*> release;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bInitialized.store(false);
        const int own = OwnDeliveries(this);
        if (m_cInFlight.load() > own) SetState(NIMBO_STANDIN_KERNEL_STOPPING);
        // Counted before the look at the deliveries: one that counts itself
        // out after the look sees this and tells.
        m_cStopping.fetch_add(1);
        const bool idle = m_cvIdle.wait_for(lock, patience, [&] { return m_cInFlight.load() <= own; });
        m_cStopping.fetch_sub(1);
        if (!idle) {
            // A callback that may still return into this library: it
            // stays loaded, whoever lets go of it.
            PinLibrary();
            return false;
        }
        // This thread's own deliveries may still be using the callback.
        Retire(m_pCallback.exchange(nullptr), &release);
    }
    const std::int32_t state = State();
    if (state == NIMBO_STANDIN_KERNEL_INITIALIZED || state == NIMBO_STANDIN_KERNEL_STOPPING) {
        SetState(NIMBO_STANDIN_KERNEL_UNINITIALIZED);
    }
    for (INimboCallback* pOld : release) pOld->Release();
    return true;
}

void KernelCore::Retire(INimboCallback* pOld, std::vector<INimboCallback*>* pRelease) {
    if (pOld) {
        m_retired.push_back(pOld);
        m_bRetired.store(true);
    }
    // A delivery that came in before the change may still use what was
    // retired; one that comes in after it sees the change.
    if (m_bRetired.load() && m_cInFlight.load() == 0) {
        pRelease->swap(m_retired);
        m_bRetired.store(false);
    }
}

void KernelCore::Leave() {
    const bool last = m_cInFlight.fetch_sub(1) == 1;
    const bool retired = last && m_bRetired.load();
    if (!retired && m_cStopping.load() == 0) return;
    std::vector<INimboCallback*> release;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (retired) Retire(nullptr, &release);
        m_cvIdle.notify_all();
    }
    for (INimboCallback* pOld : release) pOld->Release();
}

void KernelCore::ForgetOtherThreads() {
    new (&m_mutex) std::mutex();
    new (&m_cvIdle) std::condition_variable();
    m_cInFlight.store(OwnDeliveries(this));
    m_cStopping.store(0);
    if (State() == NIMBO_STANDIN_KERNEL_STOPPING) SetState(NIMBO_STANDIN_KERNEL_UNINITIALIZED);
}

bool KernelCore::IsInitialized() const { return m_bInitialized.load(); }

std::string KernelCore::ProductSID() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strProductSID;
}

bool KernelCore::Deliver(std::int32_t code, std::int32_t reason, LONG_PTR data, HRESULT* pResult,
                         std::int64_t* pMade) {
    // In flight before the look at the callback (see the header), and out
    // on every way out of here.
    class InFlight {
    public:
        explicit InFlight(KernelCore& core) : m_core(core) { m_core.m_cInFlight.fetch_add(1); }
        ~InFlight() {
            if (m_bMade) m_core.m_cDeliveries.fetch_add(1, std::memory_order_relaxed);
            m_core.Leave();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        bool m_bMade = false;

    private:
        KernelCore& m_core;
    } inFlight(*this);
    INimboCallback* pCallback = m_pCallback.load();
    if (!m_bInitialized.load() || !pCallback) return false;
    inFlight.m_bMade = true;
    if (pMade) ++*pMade;
    DeliveringScope scope(this);
    const HRESULT hr = pCallback->NimboCallback(static_cast<ENIMBOACTION_CODE>(code), reason, data);
    if (pResult) *pResult = hr;
    return true;
}

}  // namespace standin
