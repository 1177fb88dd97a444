// Single sign-on: switching it in the service library, registering the
// callable that receives its events, and the listener's forwarding function.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <shared_mutex>

#include "client/GilReleaseScope.h"

#include "client/PyNimboWrapper.h"
#include "diagnostics/DumpMsg.h"

void PyNimboWrapper::SetSSOEnable(BOOL bEnable, PyObject* cbFunc) {
    // Runs with the interpreter lock held, but for the moment it waits for
    // a concurrent Init or UnInit to finish with the object's state.
    std::shared_lock<std::shared_mutex> state(m_rwState, std::defer_lock);
    {
        GilReleaseScope gil;
        state.lock();
    }
    std::int32_t enable = bEnable;
    const bool haveKernel = static_cast<bool>(m_pKernel);
    HRESULT hr = S_OK;
    if (haveKernel) hr = m_pKernel->Configure(NIMBOCFG_SET_SSO_ENABLE, &enable, nullptr);
    SetCallable(cbFunc);
    if (haveKernel) DumpMsgW(NIMBO_W("PyNimboWrapper::SetSSOEnable Set SSO Enable, hr = %d"), static_cast<int>(hr));
}

void onReceiveSSOEvent(void* arg1, ENIMBOACTION_CODE arg2) {
    // Only the address of a wrapper that is alive is acted on; anything
    // else, null included, does nothing.
    if (arg1 == nullptr || !PyNimboWrapper::IsLive(arg1)) return;
    static_cast<PyNimboWrapper*>(arg1)->InvokeCallable("i", static_cast<int>(arg2));
}
