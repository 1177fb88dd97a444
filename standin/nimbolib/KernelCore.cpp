#include "standin/nimbolib/KernelCore.h"

#include <chrono>
#include <new>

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

class DeliveringScope {
public:
    explicit DeliveringScope(const KernelCore* pCore) {
        if (tl_cDelivering < kMaxNesting) tl_apDelivering[tl_cDelivering] = pCore;
        ++tl_cDelivering;
    }
    ~DeliveringScope() { --tl_cDelivering; }
    DeliveringScope(const DeliveringScope&) = delete;
    DeliveringScope& operator=(const DeliveringScope&) = delete;
};

}  // namespace

bool OnStandinThread() { return tl_bStandinThread; }
void MarkStandinThread() { tl_bStandinThread = true; }

KernelCore::KernelCore(std::int32_t id) : m_id(id), m_state(NIMBO_STANDIN_KERNEL_CREATED) {}

void KernelCore::Start(INimboCallback* pCallback, const char* szProductSID) {
    if (pCallback) pCallback->AddRef();
    INimboCallback* pOld = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pOld = m_pCallback;
        m_pCallback = pCallback;
        m_bInitialized = true;
        m_strProductSID = szProductSID ? szProductSID : "";
    }
    SetState(NIMBO_STANDIN_KERNEL_INITIALIZED);
    if (pOld) pOld->Release();
}

bool KernelCore::Stop(std::chrono::milliseconds patience) {
    INimboCallback* pOld = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bInitialized = false;
        const int own = OwnDeliveries(this);
        if (m_cInFlight > own) SetState(NIMBO_STANDIN_KERNEL_STOPPING);
        if (!m_cvIdle.wait_for(lock, patience, [&] { return m_cInFlight <= own; })) return false;
        pOld = m_pCallback;
        m_pCallback = nullptr;
    }
    const std::int32_t state = State();
    if (state == NIMBO_STANDIN_KERNEL_INITIALIZED || state == NIMBO_STANDIN_KERNEL_STOPPING) {
        SetState(NIMBO_STANDIN_KERNEL_UNINITIALIZED);
    }
    if (pOld) pOld->Release();
    return true;
}

void KernelCore::ForgetOtherThreads() {
    new (&m_mutex) std::mutex();
    new (&m_cvIdle) std::condition_variable();
    m_cInFlight = OwnDeliveries(this);
    if (State() == NIMBO_STANDIN_KERNEL_STOPPING) SetState(NIMBO_STANDIN_KERNEL_UNINITIALIZED);
}

bool KernelCore::IsInitialized() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bInitialized;
}

std::string KernelCore::ProductSID() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strProductSID;
}

bool KernelCore::Deliver(std::int32_t code, std::int32_t reason, LONG_PTR data, HRESULT* pResult) {
    INimboCallback* pCallback = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bInitialized || !m_pCallback) return false;
        pCallback = m_pCallback;
        // The reference held for the call keeps the callback alive even if
        // a second Initialize replaces it meanwhile.
        pCallback->AddRef();
        ++m_cInFlight;
    }
    HRESULT hr;
    {
        DeliveringScope scope(this);
        hr = pCallback->NimboCallback(static_cast<ENIMBOACTION_CODE>(code), reason, data);
    }
    pCallback->Release();
    m_cDeliveries.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_cInFlight;
        m_cvIdle.notify_all();
    }
    if (pResult) *pResult = hr;
    return true;
}

}  // namespace standin
