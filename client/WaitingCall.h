// One call of a method that waits for an outcome of the library (SignIn,
// SignOut, GetUserInfo): the calling thread's cycle of the action on the
// session's listener, the request to the kernel, the wait, the result.
#pragma once

#include <cstdint>
#include <memory>

#include "callbacks/NimboListener.h"
#include "client/GilReleaseScope.h"
#include "client/NimboSession.h"
#include "client/ResultCodes.h"
#include "diagnostics/DumpMsg.h"

// `start` makes the request and returns the kernel's code; `refusedFormat`
// is the line for a refused request (with the translated code). Returns:
//  - the outcome of the call's own request;
//  - the translated refusal, at once;
//  - NIMBO_RESULT_E_NO_INIT when the object is taken down before the
//    outcome has come (the wait ends at once);
//  - NIMBO_RESULT_E_UNKNOWN, without starting a request, when called on a
//    library thread inside one of its callbacks (the registered callable):
//    the outcome would have to come through the very callback the thread
//    is in, so it could never arrive; also when called by a signal handler
//    that runs inside a wait of the same object on the same thread, whose
//    turn or outcome only the interrupted call can take;
//  - NIMBO_RESULT_E_UNKNOWN with a Python exception pending when a signal
//    handler raised while the main thread waited; the request's outcome is
//    dropped when it comes.
// `record` receives the profile for code 4. The interpreter lock is
// released by `gil` throughout.
template <class Start>
NimboResult RunWaitingCall(GilReleaseScope& gil, NimboSession& session, std::int32_t code,
                           const char* qualifiedName, const WCHAR* refusedFormat, Start&& start,
                           std::shared_ptr<_stNimboUserInfo>* record = nullptr) {
    if (NimboListener::IsDeliveringOnThisThread()) {
        DumpMsgA("%s cannot wait inside a callback of the library: its outcome could not arrive.", qualifiedName);
        return NIMBO_RESULT_E_UNKNOWN;
    }
    NimboListener& listener = *session.m_spListener;
    if (listener.IsWaitingOnThisThread()) {
        DumpMsgA("%s cannot wait inside a signal handler that interrupts a wait of the same object.", qualifiedName);
        return NIMBO_RESULT_E_UNKNOWN;
    }
    const NimboListener::WaitingScope waiting(listener);
    WaitBreaker breaker{[](void* scope) { return static_cast<GilReleaseScope*>(scope)->RunSignalHandlers(); }, &gil};
    const WaitBreaker* pBreaker = gil.CanRunSignalHandlers() ? &breaker : nullptr;

    switch (listener.BeginAction(code, pBreaker)) {
    case WaitEnd::Ready:
        break;
    case WaitEnd::Closed:
        return NIMBO_RESULT_E_NO_INIT;
    default:
        return NIMBO_RESULT_E_UNKNOWN;
    }
    const NimboResult started = ConvertReturnResult(start(session.m_pKernel.Get()));
    if (started != NIMBO_RESULT_S_OK) {
        // A refused request has no outcome to wait for.
        DumpMsgW(refusedFormat, static_cast<unsigned>(started));
        listener.ResetAction(code);
        return started;
    }
    NimboResult result;
    switch (listener.WaitForAction(code, pBreaker)) {
    case WaitEnd::Ready:
        result = listener.ActionResult(code, record);
        break;
    case WaitEnd::Closed:
        result = NIMBO_RESULT_E_NO_INIT;
        break;
    case WaitEnd::Interrupted:
        // The outcome of the request, when it comes, is not the next call's.
        listener.AbandonAction(code);
        return NIMBO_RESULT_E_UNKNOWN;
    default:
        result = NIMBO_RESULT_E_UNKNOWN;
        break;
    }
    listener.ResetAction(code);
    return result;
}
