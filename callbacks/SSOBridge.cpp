// Single sign-on: switching it in the service library, registering the
// callable that receives its events, and the module's onReceiveSSOEvent.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "client/GilReleaseScope.h"
#include "client/PyNimboWrapper.h"
#include "diagnostics/DumpMsg.h"

void PyNimboWrapper::SetSSOEnable(BOOL bEnable, PyObject* cbFunc) {
    std::int32_t enable = bEnable;
    bool haveKernel = false;
    HRESULT hr = S_OK;
    {
        // The library call is made with the interpreter lock released, and
        // the call's share of the session goes before it is taken back.
        GilReleaseScope gil;
        std::shared_ptr<NimboSession> session = _Session();
        haveKernel = session && session->m_pKernel;
        if (haveKernel) hr = session->m_pKernel->Configure(NIMBOCFG_SET_SSO_ENABLE, &enable, nullptr);
    }
    // No lock of the module is held here: the old callable's finaliser may
    // call any method of any object.
    SetCallable(cbFunc);
    if (haveKernel) DumpMsgW(NIMBO_W("PyNimboWrapper::SetSSOEnable Set SSO Enable, hr = %d"), static_cast<int>(hr));
}

void onReceiveSSOEvent(void* arg1, ENIMBOACTION_CODE arg2) {
    // Only the address of a wrapper that is alive is acted on, and it stays
    // alive for the call; anything else, null included, does nothing.
    PyNimboWrapper* wrapper = PyNimboWrapper::AcquireLive(arg1);
    if (wrapper == nullptr) return;
    wrapper->InvokeCallable("i", static_cast<int>(arg2));
    wrapper->ReleaseCallRef();
}
