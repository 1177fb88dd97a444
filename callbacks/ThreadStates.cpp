#include "callbacks/ThreadStates.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "platform/platform.h"

namespace {

std::atomic<KeptStateEndGate> g_gate{nullptr};

// The calling thread's: one object, found once per look. Trivially
// destructible, so that it stays readable while the thread ends.
struct KeptState {
    PyThreadState* pState;
    // The lifetime the state was made in: the only one whose calls restore
    // it. The interpreter of an earlier lifetime has freed it.
    Lifetime* pLifetime;
    // Events of this thread under way: an event inside an event (the
    // callable delivering another) nests through PyGILState_Ensure.
    int depth;
};
thread_local KeptState t_kept = {nullptr, nullptr, 0};

void AtThreadEnd(void* value) {
    KeptState& kept = t_kept;
    PyThreadState* state = static_cast<PyThreadState*>(value);
    if (state != kept.pState) return;
    // An event still under way: the interpreter ended the thread inside it,
    // at exit; the state is the interpreter's.
    const bool outside = kept.depth == 0;
    kept.pState = nullptr;
    KeptStateEndGate gate = g_gate.load(std::memory_order_acquire);
    if (outside && gate != nullptr && kept.pLifetime != nullptr) gate(state, *kept.pLifetime);
}

// Only the forking thread exists in the child, and it runs this: its kept
// state, if any, is the state the child's interpreter knows it by.
PyObject* AfterForkInChild(PyObject*, PyObject*) {
    t_kept.pState = nullptr;
    t_kept.pLifetime = nullptr;
    Py_RETURN_NONE;
}

PyMethodDef g_afterForkDef = {"_forget_kept_thread_states", AfterForkInChild, METH_NOARGS,
                              "Leaves the thread state kept by the forking thread to the child's interpreter."};

}  // namespace

bool ThisThreadHoldsInterpreterLock() {
    PyThreadState* own = PyGILState_GetThisThreadState();
    if (own == nullptr) return false;
    PyThreadState* current = _PyThreadState_UncheckedGet();
#if defined(PY_VERSION_HEX) && PY_VERSION_HEX >= 0x030C0000
    // The running state is the calling thread's own (the interpreter keeps
    // it per thread): the thread holds the lock exactly while it has one.
    return current != nullptr;
#else
    // The running state is the process's: the thread holds the lock when it
    // is the state the thread is known by. Compared, never read: another
    // thread's state may be freed at any moment (one that ends frees its
    // state before it clears the running one).
    return current != nullptr && current == own;
#endif
}

void EventInterpreterLock::Take(Lifetime& lifetime) {
    KeptState& kept = t_kept;
    if (kept.pState != nullptr && kept.depth == 0 && kept.pLifetime == &lifetime &&
        !ThisThreadHoldsInterpreterLock()) {
        PyEval_RestoreThread(kept.pState);
        m_pKept = kept.pState;
    } else {
        m_pKept = nullptr;
        const bool fresh = PyGILState_GetThisThreadState() == nullptr;
        m_state = PyGILState_Ensure();
        if (fresh) {
            // The thread's first event in this lifetime: its state is kept
            // from here on, and given back at the thread's end where the
            // platform tells.
            kept.pState = PyGILState_GetThisThreadState();
            kept.pLifetime = &lifetime;
            m_pKept = kept.pState;
            platform::CallAtThreadEnd(&AtThreadEnd, kept.pState);
        }
    }
    ++kept.depth;
}

void EventInterpreterLock::Give() {
    --t_kept.depth;
    if (m_pKept != nullptr) {
        PyEval_SaveThread();
    } else {
        PyGILState_Release(static_cast<PyGILState_STATE>(m_state));
    }
}

void InstallKeptThreadStates(KeptStateEndGate gate) {
    g_gate.store(gate, std::memory_order_release);
    RegisterAfterForkInChild(&g_afterForkDef);
}

void ReleaseKeptThreadState(PyThreadState* state) {
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);
}
