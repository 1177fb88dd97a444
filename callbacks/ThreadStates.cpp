#include "callbacks/ThreadStates.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "platform/platform.h"

namespace {

// Which run of the interpreter (or which process, after a fork) a kept
// state belongs to. A state kept under another generation is not restored
// directly; the thread goes the way of PyGILState_Ensure, which finds
// whatever state the interpreter has for it now.
std::atomic<unsigned> g_generation{0};
std::atomic<KeptStateEndGate> g_gate{nullptr};

// The calling thread's: one object, found once per look. Trivially
// destructible, so that it stays readable while the thread ends.
struct KeptState {
    PyThreadState* pState;
    unsigned generation;
    // Events of this thread under way: an event inside an event (the
    // callable delivering another) nests through PyGILState_Ensure.
    int depth;
};
thread_local KeptState t_kept = {nullptr, 0, 0};

void AtThreadEnd(void* value) {
    KeptState& kept = t_kept;
    PyThreadState* state = static_cast<PyThreadState*>(value);
    if (state != kept.pState) return;
    // An event still under way: the interpreter ended the thread inside it,
    // at exit; the state is the interpreter's.
    const bool current = kept.generation == g_generation.load(std::memory_order_acquire) && kept.depth == 0;
    kept.pState = nullptr;
    KeptStateEndGate gate = g_gate.load(std::memory_order_acquire);
    if (current && gate != nullptr) gate(state);
}

PyObject* AfterForkInChild(PyObject*, PyObject*) {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    Py_RETURN_NONE;
}

PyMethodDef g_afterForkDef = {"_forget_kept_thread_states", AfterForkInChild, METH_NOARGS,
                              "Leaves the thread states kept before a fork to the child's interpreter."};

}  // namespace

void EventInterpreterLock::Take() {
    KeptState& kept = t_kept;
    if (kept.pState != nullptr && kept.depth == 0 &&
        kept.generation == g_generation.load(std::memory_order_relaxed) && !PyGILState_Check()) {
        PyEval_RestoreThread(kept.pState);
        m_pKept = kept.pState;
    } else {
        m_pKept = nullptr;
        const bool fresh = PyGILState_GetThisThreadState() == nullptr;
        m_state = PyGILState_Ensure();
        if (fresh) {
            // The thread's first event: its state is kept from here on,
            // and given back at the thread's end where the platform tells.
            kept.pState = PyGILState_GetThisThreadState();
            kept.generation = g_generation.load(std::memory_order_relaxed);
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
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    g_gate.store(gate, std::memory_order_release);
    RegisterAfterForkInChild(&g_afterForkDef);
}

void ReleaseKeptThreadState(PyThreadState* state) {
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);
}
