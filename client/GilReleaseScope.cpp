#include "client/GilReleaseScope.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

GilReleaseScope::GilReleaseScope() : m_pSavedState(nullptr) {
    // The thread-state test comes first: a thread that Python has never
    // seen must not even ask whether it holds the lock.
    if (PyGILState_GetThisThreadState() != nullptr && PyGILState_Check()) m_pSavedState = PyEval_SaveThread();
}

GilReleaseScope::~GilReleaseScope() noexcept(false) {
    if (m_pSavedState != nullptr) PyEval_RestoreThread(m_pSavedState);
}
