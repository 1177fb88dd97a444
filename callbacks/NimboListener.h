// NimboListener: receives every outcome of the service library (through the
// adaptor that the library holds), hands the outcomes that the wrapper's
// methods wait for to the call that asked for them, captures the user's
// profile, and passes single-sign-on news on to a forwarding function.
//
// Locks, and who may wait for them:
//  - m_csLock, the listener's critical section: held by a library thread
//    for the whole of one NimboCallback, the forwarded Python call
//    included. Only NimboCallback takes it, so only another library thread
//    delivering to the same listener ever waits for it; no Python caller
//    does.
//  - m_mutexState, a leaf lock: the cycles, the result slots, the profile,
//    the closed flag, and the last step of the delivery count while a
//    releaser waits for it to reach zero.
//    Held for a few instructions by callers and library threads alike,
//    never while calling out or taking another lock; a waiting call lets it
//    go while it waits on its cycle's condition. Signals are given after it
//    is let go, so a woken caller never runs into it still held; the one
//    exception is the news for the releaser (see WaitUntilIdle).
//  - The count of deliveries in progress is an atomic, changed without a
//    lock except for that last step (see WaitUntilIdle). Who waits for it:
//    WaitUntilIdle, on a thread of the module's own that holds nothing else;
//    it is told by the delivery that takes the count to zero, under the
//    state lock.
//
// One cycle per action code that a method waits for (1 sign-in, 2 sign-out,
// 4 user information), one call at a time: BeginAction (waits its turn,
// then arms the code), the request to the kernel, WaitForAction, the result
// (ActionResult), ResetAction. Each code's completion is a condition on the
// state lock, made once with the listener and reused by every cycle. An outcome counts only while its code is
// armed: one that nobody asked for is dropped, so it never becomes the
// answer to a later request. Close, at take-down, wakes every call that
// waits on the listener, and no outcome counts after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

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

// Asked between the slices of a wait that may be broken off (every
// kSliceMs); returning false ends the wait.
struct WaitBreaker {
    static constexpr DWORD kSliceMs = 50;
    bool (*pfnKeepWaiting)(void* context);
    void* pContext;
};

// How a wait ended.
enum class WaitEnd {
    Ready,        // the turn came, or the outcome arrived
    Closed,       // the listener was closed: the object is being taken down
    Interrupted,  // the breaker ended it
    Failed,       // not a code that is waited for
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

    // Opens the calling thread's cycle of the code (1, 2 or 4): waits until
    // no other call of the code is under way, then arms the code. Ready
    // when the cycle is the caller's; every other end leaves nothing to
    // reset.
    WaitEnd BeginAction(std::int32_t code, const WaitBreaker* breaker = nullptr);
    // Waits until the outcome of the caller's cycle has arrived (Ready) or
    // the listener is closed.
    WaitEnd WaitForAction(std::int32_t code, const WaitBreaker* breaker = nullptr);
    // The outcome stored for the code (0x80000001 while none has come); for
    // code 4 also a shared copy of the captured profile.
    NimboResult ActionResult(std::int32_t code, std::shared_ptr<_stNimboUserInfo>* record = nullptr);
    // Ends the caller's cycle: the slot back to 0x80000001 (the profile
    // dropped for code 4), the code disarmed, the next caller's turn.
    void ResetAction(std::int32_t code);
    // Ends the caller's cycle when the caller gives up waiting (a signal
    // handler raised) after the kernel accepted its request: while that
    // request's outcome is still to come, the cycle stays taken and the
    // outcome, when it comes, is dropped and frees it; otherwise as
    // ResetAction. The library sends no request number with an outcome, so
    // this is the only way the next call cannot take it for its own.
    void AbandonAction(std::int32_t code);

    // Take-down: every wait on the listener ends with Closed, now and
    // later, and no outcome is stored any more.
    void Close();
    // Close, but only while no call owns a cycle (no request is out, and
    // none is about to be made): false, and nothing changed, otherwise.
    // Decided under the state lock, so no call begins between the look and
    // the closing.
    bool CloseIfIdle();

    // Whether the calling thread is inside a NimboCallback of any listener:
    // a library thread running the forwarded Python call.
    static bool IsDeliveringOnThisThread();
    // Counts the calling thread as in a call that waits on this listener,
    // for the life of the scope. A signal handler that runs inside such a
    // wait, on the same thread, and calls a waiting method of the same
    // object would wait for a turn or an outcome that only the interrupted
    // call can take: IsWaitingOnThisThread tells it.
    class WaitingScope {
    public:
        explicit WaitingScope(const NimboListener& listener);
        ~WaitingScope();
        WaitingScope(const WaitingScope&) = delete;
        WaitingScope& operator=(const WaitingScope&) = delete;

    private:
        friend class NimboListener;
        const NimboListener* m_pListener;
        const WaitingScope* m_pOuter;
    };
    bool IsWaitingOnThisThread() const;
    // Whether no delivery is under way on this listener; WaitUntilIdle
    // blocks until then. A delivery counts from the adaptor's entry (before
    // its log line) to the adaptor's return, or from NimboCallback's entry
    // when the listener is called directly. Used before the library may be
    // unloaded and the listener freed: after WaitUntilIdle has returned, no
    // delivery that was under way touches the listener again. WaitUntilIdle
    // is for a thread that is not delivering; any number of threads may
    // wait at once, each until it sees the count at zero. A delivery that
    // ends while a waiter has marked the count takes the count to zero only
    // under the state lock and tells the waiters there, its last touch of
    // the listener, so the listener may be freed once a wait returns.
    bool IsIdle();
    void WaitUntilIdle();

    // Counts one delivery as under way on the listener, and on the thread,
    // for the life of the scope; the count falls again also when the
    // interpreter ends the thread inside the forwarded Python call. One
    // atomic step in; out, one compare-and-swap (taken again while other
    // deliveries move the count), or, for the last delivery while a waiter
    // has marked the count, a step under the state lock. A null listener
    // counts nothing; so does a
    // scope opened on a thread whose innermost delivery is already one of
    // the same listener (NimboCallback inside the adaptor's scope, or a
    // delivery nested in one): the outer one covers it from start to end.
    class DeliveryScope {
    public:
        explicit DeliveryScope(NimboListener* listener);
        ~DeliveryScope();
        DeliveryScope(const DeliveryScope&) = delete;
        DeliveryScope& operator=(const DeliveryScope&) = delete;

        // This thread's counted deliveries under way on `listener`.
        static int OnThisThread(const NimboListener& listener);

    private:
        NimboListener* const m_pListener;  // null: counts nothing
        const DeliveryScope* const m_pOuter;
    };

    // Whether the outcome of the current cycle of the code has arrived.
    bool IsActionDone(std::int32_t code);

    // In a forked child, where only the forking thread exists: the parent's
    // other threads, which held the state lock, owned cycles or were inside
    // NimboCallback, are gone. Every cycle ends (no outcome of a parent's
    // request counts), the deliveries under way are those of the calling
    // thread only, and the locks that a gone thread may have held are made
    // afresh: the state lock always (no thread holds it across a fork), the
    // critical section when the calling thread is not delivering to this
    // listener.
    void ForgetOtherThreads();

    // Guarded by m_mutexState.
    NimboResult m_resSignIn;
    NimboResult m_resSignOut;
    NimboResult m_resUserInfo;
    std::shared_ptr<_stNimboUserInfo> m_pUserInfo;
    // The forwarding target, set before the listener is handed to the
    // library and not changed afterwards. m_spUserData keeps what
    // m_pUserData points at alive for as long as the listener lives.
    void* m_pUserData;
    std::shared_ptr<void> m_spUserData;
    PFN_NIMBOEVENTCALLBACK m_pfnCallback;
    platform::CriticalSection m_csLock;

private:
    struct Cycle {
        bool bBusy = false;   // a call owns the cycle
        bool bArmed = false;  // its request is out: an outcome counts
        bool bDone = false;   // the outcome has arrived
        bool bAbandoned = false;  // its call gave up: the outcome is dropped
        bool bCapturing = false;  // the outcome has come, its profile is
                                  // being captured outside the lock
        unsigned nRound = 0;  // counts the cycles, so that a slow capture
                              // never lands in a later cycle
        // Told when the outcome arrives, the cycle ends or the listener is
        // closed; its waiters are the cycle's owner and the next callers.
        std::condition_variable cvChanged;
    };
    // With m_mutexState held.
    Cycle* _Cycle(std::int32_t code);
    NimboResult* _Slot(std::int32_t code);
    // Waits on the cycle's condition until `ready` holds (under the lock)
    // or the listener is closed.
    template <class Ready>
    WaitEnd _Wait(Cycle& cycle, const WaitBreaker* breaker, Ready&& ready);
    // With m_mutexState held: ends the cycle, the slot back to 0x80000001.
    // The caller lets the next caller know (cvChanged) after the lock.
    void _EndCycle(std::int32_t code, Cycle& cycle, std::shared_ptr<_stNimboUserInfo>* dropped);
    // Stores an outcome of code 1 or 2 for the armed cycle; false when it
    // was dropped.
    bool _StoreOutcome(std::int32_t code, NimboResult result);
    // Code 4: the profile captured outside the state lock, stored with the
    // result for the cycle that was armed when the outcome arrived.
    bool _StoreUserInfo(NimboResult result, LONG_PTR data);
    // With m_csLock held.
    void _Forward(ENIMBOACTION_CODE code);
    // Counts one delivery out; the last one, while a waiter has marked the
    // count, does it under the state lock and tells the waiters.
    void _LeaveDelivery();
    // Close, or CloseIfIdle when `onlyIfIdle`.
    bool _Close(bool onlyIfIdle);

    // In m_cDelivering beside the count: WaitUntilIdle waits for it.
    static constexpr std::uint32_t kReleaserWaits = 0x80000000u;

    std::mutex m_mutexState;
    std::condition_variable m_cvIdle;
    Cycle m_cycles[3];
    bool m_bClosed;
    std::atomic<std::uint32_t> m_cDelivering;
};
