#include "callbacks/NimboListener.h"

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "client/InterfacePtr.h"
#include "diagnostics/DumpMsg.h"

namespace {

// Reads one text field into a record field or title buffer of `size`
// bytes. The library is asked to stay within the size with its terminator;
// whatever it writes, the buffer ends in a terminator within its size, so
// nothing reads past it later.
template <class Object>
void ReadField(Object* object, int field, char* buffer, std::uint32_t size) {
    object->GetField(field, buffer, size);
    buffer[size - 1] = '\0';
}

unsigned Hex(std::int32_t value) { return static_cast<unsigned>(value); }

// The profile that a successful user-information outcome carries, or none
// when the data object is null or the record cannot be allocated. Every
// object obtained from the library is released before it returns.
std::shared_ptr<_stNimboUserInfo> CaptureUserInfo(LONG_PTR data) {
    INimboUserInfo* pUserInfo = reinterpret_cast<INimboUserInfo*>(data);
    if (pUserInfo == nullptr) return nullptr;
    pUserInfo->AddRef();

    std::shared_ptr<_stNimboUserInfo> record;
    try {
        record = std::make_shared<_stNimboUserInfo>();  // zero-filled
    } catch (const std::bad_alloc&) {
        pUserInfo->Release();
        return nullptr;
    }

    InterfacePtr<INimboProfile> profile;
    InterfacePtr<INimboLinkList> links;
    pUserInfo->GetProfile(profile.Put());
    pUserInfo->GetLinks(links.Put());

    if (profile) {
        ReadField(profile.Get(), 1, record->szUserID, sizeof(record->szUserID));
        ReadField(profile.Get(), 2, record->szUserName, sizeof(record->szUserName));
        ReadField(profile.Get(), 3, record->szEmail, sizeof(record->szEmail));
    }

    if (links) {
        const std::uint32_t count = links->GetCount();
        char title[256];
        std::memset(title, 0, sizeof(title));
        for (std::uint32_t i = 0; i < count; ++i) {
            InterfacePtr<INimboLink> link;
            links->GetItem(i, link.Put());
            if (!link) continue;
            ReadField(link.Get(), 1, title, sizeof(title));
            if (std::strcmp(title, NimboListener::kSubsMgmtTitle) == 0) {
                ReadField(link.Get(), 2, record->szSubsMgmtLink, sizeof(record->szSubsMgmtLink));
            } else if (std::strcmp(title, NimboListener::kReferralProgramTitle) == 0) {
                ReadField(link.Get(), 2, record->szReferralProgramURL, sizeof(record->szReferralProgramURL));
            }
        }
    }

    profile.Clear();
    links.Clear();
    pUserInfo->Release();
    return record;
}

// An outcome that no call is waiting for: it would otherwise become the
// answer to the next request of its code.
void LogDropped(std::int32_t code) {
    DumpMsgA("NimboListener::NimboCallback no call waits for action %d; its outcome is dropped.", static_cast<int>(code));
}

// The innermost NimboCallback of any listener under way on this thread (a
// DeliveryScope), each linked to the one it runs inside; null for none.
thread_local const void* t_pInnermostDelivery = nullptr;

// The innermost waiting call of this thread (nested ones come from signal
// handlers run inside a wait).
thread_local const NimboListener::WaitingScope* t_innermostWait = nullptr;

}  // namespace

NimboListener::DeliveryScope::DeliveryScope(NimboListener* listener)
    : m_pListener(listener != nullptr &&
                          (t_pInnermostDelivery == nullptr ||
                           static_cast<const DeliveryScope*>(t_pInnermostDelivery)->m_pListener != listener)
                      ? listener
                      : nullptr),
      m_pOuter(static_cast<const DeliveryScope*>(t_pInnermostDelivery)) {
    if (m_pListener == nullptr) return;
    m_pListener->m_cDelivering.fetch_add(1);
    t_pInnermostDelivery = this;
}

NimboListener::DeliveryScope::~DeliveryScope() {
    if (m_pListener == nullptr) return;
    t_pInnermostDelivery = m_pOuter;
    m_pListener->_LeaveDelivery();
}

int NimboListener::DeliveryScope::OnThisThread(const NimboListener& listener) {
    int count = 0;
    for (const DeliveryScope* scope = static_cast<const DeliveryScope*>(t_pInnermostDelivery); scope != nullptr;
         scope = scope->m_pOuter) {
        if (scope->m_pListener == &listener) ++count;
    }
    return count;
}

NimboListener::NimboListener()
    : m_resSignIn(NIMBO_RESULT_E_UNKNOWN),
      m_resSignOut(NIMBO_RESULT_E_UNKNOWN),
      m_resUserInfo(NIMBO_RESULT_E_UNKNOWN),
      m_pUserData(nullptr),
      m_pfnCallback(nullptr),
      m_bClosed(false),
      m_cDelivering(0) {}

NimboListener::~NimboListener() = default;

bool NimboListener::IsDeliveringOnThisThread() { return t_pInnermostDelivery != nullptr; }

NimboListener::WaitingScope::WaitingScope(const NimboListener& listener)
    : m_pListener(&listener), m_pOuter(t_innermostWait) {
    t_innermostWait = this;
}

NimboListener::WaitingScope::~WaitingScope() { t_innermostWait = m_pOuter; }

bool NimboListener::IsWaitingOnThisThread() const {
    for (const WaitingScope* scope = t_innermostWait; scope != nullptr; scope = scope->m_pOuter) {
        if (scope->m_pListener == this) return true;
    }
    return false;
}

NimboListener::Cycle* NimboListener::_Cycle(std::int32_t code) {
    switch (code) {
    case NIMBO_ACTION_SIGNIN_RESULT:
        return &m_cycles[0];
    case NIMBO_ACTION_SIGNOUT_RESULT:
        return &m_cycles[1];
    case NIMBO_ACTION_GET_USERINFO_RESULT:
        return &m_cycles[2];
    default:
        return nullptr;
    }
}

NimboResult* NimboListener::_Slot(std::int32_t code) {
    switch (code) {
    case NIMBO_ACTION_SIGNIN_RESULT:
        return &m_resSignIn;
    case NIMBO_ACTION_SIGNOUT_RESULT:
        return &m_resSignOut;
    case NIMBO_ACTION_GET_USERINFO_RESULT:
        return &m_resUserInfo;
    default:
        return nullptr;
    }
}

HRESULT NimboListener::NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason, LONG_PTR data) {
    DeliveryScope delivery(this);
    CsGuard lock(m_csLock);
    switch (static_cast<std::int32_t>(code)) {
    case NIMBO_ACTION_SIGNIN_RESULT: {
        DumpMsgA("NimboListener::NimboCallback SignIn Callback, reason = %d", reason);
        const NimboResult result = ConvertReasonResult(reason);
        DumpMsgA("NimboListener::NimboCallback SignIn Callback, m_resSignIn = 0x%08X", Hex(result));
        _StoreOutcome(NIMBO_ACTION_SIGNIN_RESULT, result);
        break;
    }
    case NIMBO_ACTION_SIGNOUT_RESULT: {
        DumpMsgA("NimboListener::NimboCallback SignOut Callback, reason = 0x%d", reason);
        const NimboResult result = ConvertReasonResult(reason);
        DumpMsgA("NimboListener::NimboCallback SignOut Callback, m_resSignOut = 0x%08X", Hex(result));
        _StoreOutcome(NIMBO_ACTION_SIGNOUT_RESULT, result);
        break;
    }
    case NIMBO_ACTION_GET_USERINFO_RESULT: {
        DumpMsgA("NimboListener::NimboCallback GetUserInfo Callback, reason = 0x%08X", Hex(reason));
        const NimboResult result = ConvertReasonResult(reason);
        _StoreUserInfo(result, data);
        break;
    }
    case NIMBO_ACTION_NOTIFY:
        // The tokens that sub-codes 5 and 6 carry as data are neither
        // logged nor kept.
        switch (reason) {
        case NIMBO_NOTIFY_UNKNOWN_MESSAGE:
            DumpMsgA("NimboListener::NimboCallback Get unknown notify message, 0x%08X",
                     static_cast<unsigned>(static_cast<std::uint64_t>(data) & 0xFFFFFFFFu));
            break;
        case NIMBO_NOTIFY_MEMBER_TOKEN_SET:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_SET");
            break;
        case NIMBO_NOTIFY_REFRESH_TOKEN_SET:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_SET");
            break;
        case NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_MEMBER_TOKEN_CLEAR");
            break;
        case NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR:
            DumpMsgA(" NIMBO_ACTION_NOTIFY Callback: NIMBO_NOTIFY_REFRESH_TOKEN_CLEAR");
            break;
        default:
            break;
        }
        break;
    case NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT:
        DumpMsgA("NimboListener::NimboCallback Token Callback, reason = 0x%d", reason);
        // Reason 2: the token has expired.
        if (reason == 2) _Forward(NIMBO_ACTION_CHECK_TOKEN_ROUTINE_RESULT);
        break;
    case NIMBO_ACTION_SSO_SIGNIN_RESULT:
        DumpMsgA(" SSO SignIn Callback, reason = 0x%d", reason);
        _Forward(NIMBO_ACTION_SSO_SIGNIN_RESULT);
        break;
    case NIMBO_ACTION_SSO_SIGNOUT_RESULT:
        DumpMsgA(" SSO SignOut Callback, reason = 0x%d", reason);
        _Forward(NIMBO_ACTION_SSO_SIGNOUT_RESULT);
        break;
    default:
        DumpMsgA("NimboListener::NimboCallback Unknown ActCode = %d", static_cast<int>(code));
        break;
    }
    return S_OK;
}

void NimboListener::_Forward(ENIMBOACTION_CODE code) {
    if (m_pfnCallback != nullptr) m_pfnCallback(m_pUserData, code);
}

bool NimboListener::_StoreOutcome(std::int32_t code, NimboResult result) {
    Cycle* cycle = _Cycle(code);
    bool stored = false;
    bool freed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        if (cycle->bAbandoned) {
            // The answer to a request whose call gave up: it frees the code.
            _EndCycle(code, *cycle, nullptr);
            freed = true;
        } else if (cycle->bArmed && !m_bClosed) {
            // A second outcome for the same request replaces the first
            // while the call has not taken it.
            *_Slot(code) = result;
            cycle->bDone = true;
            stored = true;
        }
    }
    if (stored || freed) cycle->cvChanged.notify_all();
    if (!stored) LogDropped(code);
    return stored;
}

bool NimboListener::_StoreUserInfo(NimboResult result, LONG_PTR data) {
    Cycle* cycle = _Cycle(NIMBO_ACTION_GET_USERINFO_RESULT);
    bool wanted;
    unsigned round;
    std::shared_ptr<_stNimboUserInfo> record;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        if (cycle->bAbandoned) {
            // The answer to a request whose call gave up: it frees the code.
            _EndCycle(NIMBO_ACTION_GET_USERINFO_RESULT, *cycle, &record);
            wanted = false;
        } else {
            wanted = cycle->bArmed && !m_bClosed;
            // From here the outcome has come: a call that gives up now ends
            // the cycle itself (AbandonAction), and the capture is dropped.
            cycle->bCapturing = wanted;
        }
        round = cycle->nRound;
    }
    if (!wanted) cycle->cvChanged.notify_all();
    // The profile is read from the library's objects outside the state
    // lock, and only for an outcome that some call is waiting for.
    record.reset();
    if (wanted && result == NIMBO_RESULT_S_OK) record = CaptureUserInfo(data);
    bool stored = false;
    if (wanted) {
        std::lock_guard<std::mutex> lock(m_mutexState);
        if (cycle->nRound == round) cycle->bCapturing = false;
        if (cycle->bArmed && !m_bClosed && cycle->nRound == round) {
            m_resUserInfo = result;
            // A waiting method that already took its copy keeps the old
            // record; this one replaces it.
            m_pUserInfo.swap(record);
            cycle->bDone = true;
            stored = true;
        }
    }
    if (!stored) LogDropped(NIMBO_ACTION_GET_USERINFO_RESULT);
    // Logged before the waiting call is told, so that its log is complete
    // when it returns.
    DumpMsgA("NimboListener::NimboCallback GetUserInfo Callback, m_resUserInfo = 0x%08X", Hex(result));
    if (stored) cycle->cvChanged.notify_all();
    // The replaced record, if any, is freed here, outside the lock.
    record.reset();
    return stored;
}

template <class Ready>
WaitEnd NimboListener::_Wait(Cycle& cycle, const WaitBreaker* breaker, Ready&& ready) {
    std::unique_lock<std::mutex> lock(m_mutexState);
    for (;;) {
        if (m_bClosed) return WaitEnd::Closed;
        if (ready()) return WaitEnd::Ready;
        if (breaker == nullptr) {
            cycle.cvChanged.wait(lock);
            continue;
        }
        if (cycle.cvChanged.wait_for(lock, std::chrono::milliseconds(WaitBreaker::kSliceMs)) ==
            std::cv_status::timeout) {
            if (m_bClosed) return WaitEnd::Closed;
            if (ready()) return WaitEnd::Ready;
            // The breaker may take other locks (the interpreter's): never
            // with the state lock held.
            lock.unlock();
            const bool keepWaiting = breaker->pfnKeepWaiting(breaker->pContext);
            lock.lock();
            if (!keepWaiting) return WaitEnd::Interrupted;
        }
    }
}

WaitEnd NimboListener::BeginAction(std::int32_t code, const WaitBreaker* breaker) {
    Cycle* cycle;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        cycle = _Cycle(code);
    }
    if (cycle == nullptr) return WaitEnd::Failed;
    return _Wait(*cycle, breaker, [cycle] {
        if (cycle->bBusy) return false;
        // The cycle is the caller's from here on: armed, with no outcome.
        cycle->bBusy = true;
        cycle->bArmed = true;
        cycle->bDone = false;
        ++cycle->nRound;
        return true;
    });
}

WaitEnd NimboListener::WaitForAction(std::int32_t code, const WaitBreaker* breaker) {
    Cycle* cycle;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        cycle = _Cycle(code);
    }
    if (cycle == nullptr) return WaitEnd::Failed;
    return _Wait(*cycle, breaker, [cycle] { return cycle->bDone; });
}

bool NimboListener::IsActionDone(std::int32_t code) {
    std::lock_guard<std::mutex> lock(m_mutexState);
    Cycle* cycle = _Cycle(code);
    return cycle != nullptr && cycle->bDone;
}

NimboResult NimboListener::ActionResult(std::int32_t code, std::shared_ptr<_stNimboUserInfo>* record) {
    std::lock_guard<std::mutex> lock(m_mutexState);
    NimboResult* slot = _Slot(code);
    if (slot == nullptr) return NIMBO_RESULT_E_UNKNOWN;
    if (record != nullptr && code == NIMBO_ACTION_GET_USERINFO_RESULT) *record = m_pUserInfo;
    return *slot;
}

void NimboListener::_EndCycle(std::int32_t code, Cycle& cycle, std::shared_ptr<_stNimboUserInfo>* dropped) {
    *_Slot(code) = NIMBO_RESULT_E_UNKNOWN;
    if (code == NIMBO_ACTION_GET_USERINFO_RESULT && dropped != nullptr) dropped->swap(m_pUserInfo);
    cycle.bBusy = false;
    cycle.bArmed = false;
    cycle.bDone = false;
    cycle.bAbandoned = false;
    cycle.bCapturing = false;
}

void NimboListener::ResetAction(std::int32_t code) {
    std::shared_ptr<_stNimboUserInfo> dropped;
    Cycle* cycle;
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        cycle = _Cycle(code);
        if (cycle == nullptr) return;
        _EndCycle(code, *cycle, &dropped);
    }
    // The next caller's turn.
    cycle->cvChanged.notify_all();
}

void NimboListener::AbandonAction(std::int32_t code) {
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        Cycle* cycle = _Cycle(code);
        if (cycle == nullptr) return;
        // Still to come: the outcome, when it comes, frees the cycle. An
        // outcome whose profile is being captured has come already.
        if (!cycle->bDone && !cycle->bCapturing && !m_bClosed) {
            cycle->bAbandoned = true;
            return;
        }
    }
    ResetAction(code);
}

void NimboListener::Close() { _Close(false); }

bool NimboListener::CloseIfIdle() { return _Close(true); }

bool NimboListener::_Close(bool onlyIfIdle) {
    {
        std::lock_guard<std::mutex> lock(m_mutexState);
        if (onlyIfIdle) {
            for (const Cycle& cycle : m_cycles) {
                if (cycle.bBusy) return false;
            }
        }
        m_bClosed = true;
    }
    for (Cycle& cycle : m_cycles) cycle.cvChanged.notify_all();
    return true;
}

bool NimboListener::IsIdle() { return (m_cDelivering.load() & ~kReleaserWaits) == 0; }

void NimboListener::WaitUntilIdle() {
    std::unique_lock<std::mutex> lock(m_mutexState);
    // The mark first: from here on the count reaches zero only under this
    // lock, inside _LeaveDelivery. The mark stays: another waiter may come,
    // and the listener is about to go.
    m_cDelivering.fetch_or(kReleaserWaits);
    // Each wait looks at the count itself; a tell meant for another wait, or
    // for an earlier zero, only makes it look again.
    m_cvIdle.wait(lock, [this] { return (m_cDelivering.load() & ~kReleaserWaits) == 0; });
}

void NimboListener::_LeaveDelivery() {
    std::uint32_t seen = m_cDelivering.load();
    for (;;) {
        if (seen == (kReleaserWaits | 1)) {
            // The last delivery while a waiter has marked the count: out
            // under the lock, and the waiters told there. A waiter, which may
            // free the listener as soon as it has seen the count at zero,
            // cannot look before the lock is let go.
            std::lock_guard<std::mutex> lock(m_mutexState);
            m_cDelivering.fetch_sub(1);
            m_cvIdle.notify_all();
            return;
        }
        // Otherwise no waiter looks at this step: once it is taken, the
        // listener is not touched again.
        if (m_cDelivering.compare_exchange_weak(seen, seen - 1)) return;
    }
}

void NimboListener::ForgetOtherThreads() {
    const int own = DeliveryScope::OnThisThread(*this);
    new (&m_mutexState) std::mutex();
    new (&m_cvIdle) std::condition_variable();
    for (std::int32_t code : {NIMBO_ACTION_SIGNIN_RESULT, NIMBO_ACTION_SIGNOUT_RESULT, NIMBO_ACTION_GET_USERINFO_RESULT}) {
        Cycle& cycle = *_Cycle(code);
        new (&cycle.cvChanged) std::condition_variable();
        // The profile stays where it is: the next one replaces it, and a
        // record is freed only with no lock held.
        _EndCycle(code, cycle, nullptr);
        // A capture that a gone thread began never lands.
        ++cycle.nRound;
    }
    // A releaser that waited was one of the gone threads.
    m_cDelivering.store(static_cast<std::uint32_t>(own));
    if (own == 0) new (&m_csLock) platform::CriticalSection();
}
