// NimboListener: receives every outcome of the service library (through the
// adaptor that the library holds), stores the outcomes that the wrapper's
// methods wait for in one result slot per action, captures the user's
// profile, signals one manual-reset completion event per action and passes
// single-sign-on news on to a forwarding function.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "callbacks/EventHandle.h"
#include "client/NimboInterfaces.h"
#include "client/ResultCodes.h"
#include "platform/platform.h"
#include "platform/types.h"

// The signed-in user's profile. Every field is zero-filled before it is
// written and always ends in a terminator within its width. Never changed
// after it has been published.
struct _stNimboUserInfo {
    char szUserID[128];
    char szUserName[256];
    char szEmail[512];
    char szSubsMgmtLink[2048];
    char szReferralProgramURL[2048];
};

// The forwarding function: called with the listener's user data and the
// action code of a single-sign-on event or an expired-token report.
typedef void (*PFN_NIMBOEVENTCALLBACK)(void* pUserData, ENIMBOACTION_CODE code);

// Holds a critical section for the life of a scope.
class CsGuard {
public:
    explicit CsGuard(platform::CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CsGuard() { m_cs.Leave(); }
    CsGuard(const CsGuard&) = delete;
    CsGuard& operator=(const CsGuard&) = delete;

private:
    platform::CriticalSection& m_cs;
};

class NimboListener {
public:
    // The text that a link's title must equal, byte for byte.
    static constexpr const char* kSubsMgmtTitle = "Subscription management";
    static constexpr const char* kReferralProgramTitle = "Referral Program";

    NimboListener();
    virtual ~NimboListener();
    NimboListener(const NimboListener&) = delete;
    NimboListener& operator=(const NimboListener&) = delete;

    // One outcome from the library; always S_OK.
    HRESULT NimboCallback(ENIMBOACTION_CODE code, std::int32_t reason, LONG_PTR data);
    // Blocks until the completion event of the code is signalled; false when
    // the wait failed.
    bool WaitForAction(std::int32_t code);
    // Ends the code's cycle: wakes any waiter, resets the code's result slot
    // (and the profile for code 4) and drops the code's event.
    void ResetAction(std::int32_t code);

    // Guarded by m_csLock.
    std::map<std::int32_t, std::shared_ptr<EventHandle>> m_mapEvents;
    // Per code, the outcomes delivered and not yet taken by a ResetAction.
    // Overlapping calls of one code share its event and slot; an outcome
    // that arrived for a call still on its way to WaitForAction keeps the
    // event signalled through the other call's ResetAction, so that call
    // never waits for an outcome that has already come.
    std::map<std::int32_t, int> m_mapPending;
    NimboResult m_resSignIn;
    NimboResult m_resSignOut;
    NimboResult m_resUserInfo;
    std::shared_ptr<_stNimboUserInfo> m_pUserInfo;
    void* m_pUserData;
    PFN_NIMBOEVENTCALLBACK m_pfnCallback;
    platform::CriticalSection m_csLock;

private:
    // Both with m_csLock held by the caller.
    void _CreateActionEvent(std::int32_t code);
    void _SignalAction(std::int32_t code);
    // An outcome of the library for the code: counted, then signalled.
    void _SignalOutcome(std::int32_t code);

    // With m_csLock held: code 4 with a successful result.
    void _CaptureUserInfo(LONG_PTR data);
    void _Forward(ENIMBOACTION_CODE code);
};
