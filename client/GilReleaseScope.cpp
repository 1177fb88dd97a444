#include "client/GilReleaseScope.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "callbacks/PyHooks.h"
#include "callbacks/ThreadStates.h"

namespace {

std::atomic<unsigned long> g_mainThread{0};

PyObject* NoteMainThreadAfterFork(PyObject*, PyObject*) {
    GilReleaseScope::NoteMainThread();
    Py_RETURN_NONE;
}

PyMethodDef g_noteMainThreadDef = {"_note_main_thread", NoteMainThreadAfterFork, METH_NOARGS,
                                   "Records the thread that runs Python's signal handlers in a forked child."};

}  // namespace

GilReleaseScope::GilReleaseScope() : m_pSavedState(nullptr) {
    // A thread that Python has never seen holds nothing; the answer comes
    // from the thread's own state, not from PyGILState_Check, which says
    // yes on every thread once a sub-interpreter has existed.
    if (ThisThreadHoldsInterpreterLock()) m_pSavedState = PyEval_SaveThread();
}

GilReleaseScope::GilReleaseScope(HeldByCaller) : m_pSavedState(PyEval_SaveThread()) {}

GilReleaseScope::~GilReleaseScope() noexcept(false) {
    if (m_pSavedState != nullptr) PyEval_RestoreThread(m_pSavedState);
}

bool GilReleaseScope::CanRunSignalHandlers() const {
    // Asked only by the long waits: the scope's own opening stays cheap.
    return m_pSavedState != nullptr && PyThread_get_thread_ident() == g_mainThread.load(std::memory_order_relaxed);
}

bool GilReleaseScope::RunSignalHandlers() noexcept(false) {
    if (!CanRunSignalHandlers()) return true;
    PyEval_RestoreThread(m_pSavedState);
    const bool handled = PyErr_CheckSignals() == 0;
    m_pSavedState = PyEval_SaveThread();
    return handled;
}

void GilReleaseScope::NoteMainThread() {
    // threading knows the main thread also when the module is imported on
    // another one; in a forked child the forking thread has become it.
    unsigned long ident = 0;
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* mainThread = threading != nullptr ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* identObject = mainThread != nullptr ? PyObject_GetAttrString(mainThread, "ident") : nullptr;
    if (identObject != nullptr && PyLong_Check(identObject)) ident = PyLong_AsUnsignedLong(identObject);
    Py_XDECREF(identObject);
    Py_XDECREF(mainThread);
    Py_XDECREF(threading);
    if (PyErr_Occurred()) PyErr_Clear();
    g_mainThread.store(ident, std::memory_order_relaxed);
}

void GilReleaseScope::InstallMainThreadNote() {
    NoteMainThread();
    RegisterAfterForkInChild(&g_noteMainThreadDef);
}
