// Signing in and out: each starts its action in the kernel and, once the
// kernel has accepted it, waits with the interpreter lock released for the
// outcome that the listener stores.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <shared_mutex>

#include "callbacks/NimboListener.h"
#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "diagnostics/DumpMsg.h"

namespace {

// One cycle of an action that the kernel has accepted: wait for its
// outcome, read the slot, end the cycle.
NimboResult AwaitOutcome(NimboListener& listener, ENIMBOACTION_CODE code, NimboResult NimboListener::*slot) {
    listener.WaitForAction(code);
    NimboResult result;
    {
        CsGuard lock(listener.m_csLock);
        result = listener.*slot;
    }
    listener.ResetAction(code);
    return result;
}

}  // namespace

NimboResult PyNimboWrapper::SignIn(LPCSTR accessToken) {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::SignIn started."));
    std::shared_lock<std::shared_mutex> state(m_rwState);
    if (!_CheckInitStatus()) return NIMBO_RESULT_E_NO_INIT;

    // The method's own share keeps the listener for the whole cycle.
    std::shared_ptr<NimboListener> listener = m_spListener;
    const NimboResult started = ConvertReturnResult(m_pKernel->StartSignIn(accessToken));
    if (started != NIMBO_RESULT_S_OK) {
        // A refused request has no outcome to wait for.
        DumpMsgW(NIMBO_W("PyNimboWrapper::SignIn sign in failed, reason: 0x%x"), static_cast<unsigned>(started));
        return started;
    }
    return AwaitOutcome(*listener, NIMBO_ACTION_SIGNIN_RESULT, &NimboListener::m_resSignIn);
}

NimboResult PyNimboWrapper::SignOut() {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::SignOut started."));
    std::shared_lock<std::shared_mutex> state(m_rwState);
    if (!_CheckInitStatus()) return NIMBO_RESULT_E_NO_INIT;

    std::shared_ptr<NimboListener> listener = m_spListener;
    const NimboResult started = ConvertReturnResult(m_pKernel->StartSignOut());
    if (started != NIMBO_RESULT_S_OK) {
        DumpMsgW(NIMBO_W("PyNimboWrapper::SignOut sign out failed, reason: 0x%x"), static_cast<unsigned>(started));
        return started;
    }
    return AwaitOutcome(*listener, NIMBO_ACTION_SIGNOUT_RESULT, &NimboListener::m_resSignOut);
}
