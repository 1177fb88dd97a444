// Signing in and out: each starts its action in the kernel and, once the
// kernel has accepted it, waits with the interpreter lock released for the
// outcome of its own request.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "client/WaitingCall.h"
#include "diagnostics/DumpMsg.h"

NimboResult PyNimboWrapper::SignIn(LPCSTR accessToken) {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::SignIn started."));
    // The call's own share keeps kernel and listener for the whole cycle;
    // it goes before the interpreter lock is taken back.
    std::shared_ptr<NimboSession> session = _Session();
    if (!_CheckInitStatus(session.get())) return NIMBO_RESULT_E_NO_INIT;
    return RunWaitingCall(gil, *session, NIMBO_ACTION_SIGNIN_RESULT, "PyNimboWrapper::SignIn",
                          NIMBO_W("PyNimboWrapper::SignIn sign in failed, reason: 0x%x"),
                          [accessToken](INimboKernel* kernel) { return kernel->StartSignIn(accessToken); });
}

NimboResult PyNimboWrapper::SignOut() {
    GilReleaseScope gil;
    DumpMsgW(NIMBO_W("PyNimboWrapper::SignOut started."));
    std::shared_ptr<NimboSession> session = _Session();
    if (!_CheckInitStatus(session.get())) return NIMBO_RESULT_E_NO_INIT;
    return RunWaitingCall(gil, *session, NIMBO_ACTION_SIGNOUT_RESULT, "PyNimboWrapper::SignOut",
                          NIMBO_W("PyNimboWrapper::SignOut sign out failed, reason: 0x%x"),
                          [](INimboKernel* kernel) { return kernel->StartSignOut(); });
}
