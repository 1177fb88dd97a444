// The Python callable holder. InvokeCallable runs on threads of the service
// library that Python has never seen; such a thread gets a thread state at
// its first call and keeps it (callbacks/ThreadStates.h), so that each call
// only takes the interpreter lock and gives it back.
//
// Shutdown: a foreign thread must not ask for the interpreter lock once the
// interpreter has begun to finalise (it would block for ever, or be ended
// inside the listener's lock). An exit function, registered with the atexit
// module when the module is imported, runs before finalisation starts: it
// stops new calls and waits, with the interpreter lock released and for at
// most kExitPatienceMs, until the calls already on their way have finished,
// so that a callable that never returns cannot keep the process from
// exiting. Calls after that are dropped without touching Python. The calls
// are counted per interpreter lifetime (callbacks/Lifetime.h): a later
// import of the module, in an interpreter started again, never accepts a
// call of an object made before. A forked child starts with none of its
// parent's calls under way.
#include "callbacks/PyCallback.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdarg>

#include "callbacks/Lifetime.h"
#include "callbacks/PyHooks.h"
#include "callbacks/ThreadStates.h"

namespace {

constexpr long kExitPatienceMs = 2000;

// The exit function of the lifetime that the import began (the current one
// while that interpreter runs): stops its calls and waits, with the
// interpreter lock released, for those under way on other threads.
PyObject* StopCallbacksAtExit(PyObject*, PyObject*) {
    Lifetime& lifetime = *Lifetime::Current();
    const long own = Lifetime::CallsOnThisThread();
    Py_BEGIN_ALLOW_THREADS
    lifetime.StopAndWait(own, kExitPatienceMs);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// In a forked child the lifetime goes on (the child's objects are the
// parent's), with none of the parent's other threads' calls under way.
PyObject* RestartAfterFork(PyObject*, PyObject*) {
    Lifetime::Current()->ForgetOtherThreads(Lifetime::CallsOnThisThread());
    Py_RETURN_NONE;
}

// Prints a normalised exception with its traceback on sys.stderr, without
// any hook.
void Display(PyObject* type, PyObject* value, PyObject* traceback) {
    PyErr_Display(type, value, traceback != nullptr ? traceback : Py_None);
}

// Reports the pending exception as the interpreter's own PyErr_Print would
// (sys.excepthook, sys.last_*), and clears it, but never ends the process:
// PyErr_Print would exit for a SystemExit, raised by the callable or by the
// hook, from whatever thread delivered the event and with the listener's
// lock held. Such a SystemExit is printed like any other exception.
void ReportError() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (type == nullptr) return;
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyObject* none = Py_None;

    PySys_SetObject("last_type", type);
    PySys_SetObject("last_value", value != nullptr ? value : none);
    PySys_SetObject("last_traceback", traceback != nullptr ? traceback : none);
    PyErr_Clear();

    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    if (hook == nullptr || hook == Py_None || PyErr_GivenExceptionMatches(type, PyExc_SystemExit)) {
        Display(type, value, traceback);
    } else {
        Py_INCREF(hook);
        PyObject* result = PyObject_CallFunctionObjArgs(hook, type, value != nullptr ? value : none,
                                                        traceback != nullptr ? traceback : none, nullptr);
        Py_DECREF(hook);
        if (result != nullptr) {
            Py_DECREF(result);
        } else {
            // The hook failed: its own exception, then the original one,
            // as the interpreter reports them.
            PyObject* type2 = nullptr;
            PyObject* value2 = nullptr;
            PyObject* traceback2 = nullptr;
            PyErr_Fetch(&type2, &value2, &traceback2);
            PyErr_NormalizeException(&type2, &value2, &traceback2);
            if (type2 != nullptr && !PyErr_GivenExceptionMatches(type2, PyExc_SystemExit)) {
                PySys_WriteStderr("Error in sys.excepthook:\n");
                Display(type2, value2, traceback2);
                PySys_WriteStderr("\nOriginal exception was:\n");
            } else if (type2 != nullptr) {
                Display(type2, value2, traceback2);
            }
            Display(type, value, traceback);
            Py_XDECREF(type2);
            Py_XDECREF(value2);
            Py_XDECREF(traceback2);
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
}

// A library thread that keeps a thread state ends: the state goes now, with
// the interpreter lock, counted like a call of the lifetime it was made in,
// so that the exit function waits for it; once that lifetime accepts no
// calls it is left to the interpreter, which frees (or freed) it as it
// finalises.
void ReleaseKeptStateAtThreadEnd(PyThreadState* state, Lifetime& lifetime) {
    CallInFlight call(lifetime);
    if (!call.Accepted() || !Py_IsInitialized()) return;
    ReleaseKeptThreadState(state);
}

PyMethodDef g_stopCallbacksDef = {"_stop_callbacks", StopCallbacksAtExit, METH_NOARGS,
                                  "Stops calls from the service library's threads before the interpreter exits."};
PyMethodDef g_restartAfterForkDef = {"_restart_after_fork", RestartAfterFork, METH_NOARGS,
                                     "Starts the callback bookkeeping afresh in a forked child."};

// What a closed slot holds instead of a callable: an address that is no
// Python object.
char g_closedMark;
PyObject* ClosedMark() { return reinterpret_cast<PyObject*>(&g_closedMark); }

// The callable that a slot's value names, null for none or a closed slot.
PyObject* Registered(PyObject* value) { return value == ClosedMark() ? nullptr : value; }

// Drops the holder's reference to a callable where the holder goes on a
// thread that may not hold the interpreter lock (a wrapper deleted from
// C++ without being closed first): with the lock, taken for the purpose if
// need be, or not at all once the callable's lifetime accepts no calls (its
// interpreter is on its way out, or gone and maybe followed by another,
// whose lock must not touch it).
void ReleaseCallable(PyObject* callable, Lifetime& lifetime) {
    if (callable == nullptr) return;
    CallInFlight call(lifetime);
    if (!call.Accepted()) return;
    if (ThisThreadHoldsInterpreterLock()) {
        Py_DECREF(callable);
        return;
    }
    if (!Py_IsInitialized()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(callable);
    if (PyErr_Occurred()) ReportError();
    PyGILState_Release(state);
}

}  // namespace

// The registered callable. It is written only with the interpreter lock
// held and read for the call only with it held; the look without the lock
// (is anything registered at all?) is an atomic load. A closed slot holds
// the closed mark for good. The slot belongs to the interpreter lifetime it
// was made in, and calls its callable only while that lifetime accepts
// calls: an object that outlives its interpreter drops every event.
class CallableSlot {
public:
    CallableSlot() : m_pCallable(nullptr), m_lifetime(*Lifetime::Current()) {}
    ~CallableSlot() = default;  // emptied by its PyCallback, with the lock

    std::atomic<PyObject*> m_pCallable;
    Lifetime& m_lifetime;

    void Invoke(const char* format, va_list values) {
        // A quick look without the interpreter lock: nobody registered a
        // callable, so no lock is taken.
        if (Registered(m_pCallable.load(std::memory_order_acquire)) == nullptr) return;
        CallInFlight call(m_lifetime);
        if (!call.Accepted() || !Py_IsInitialized()) return;

        EventInterpreterLock gil;
        gil.Take(m_lifetime);

        PyObject* args = nullptr;
        bool built = true;
        if (format != nullptr && format[0] != '\0') {
            if (format[1] == '\0') {
                const char single[4] = {'(', format[0], ')', '\0'};
                args = Py_VaBuildValue(single, values);
            } else {
                args = Py_VaBuildValue(format, values);
            }
            // Arguments that could not be built are reported, not replaced
            // by an empty argument list.
            built = args != nullptr;
        }

        PyObject* callable = Registered(m_pCallable.load(std::memory_order_acquire));
        Py_XINCREF(callable);
        PyObject* result = nullptr;
        if (callable != nullptr && built) result = PyObject_CallObject(callable, args);
        Py_XDECREF(args);
        if (PyErr_Occurred()) ReportError();
        Py_XDECREF(result);
        Py_XDECREF(callable);
        // Finalisers run by the lines above may have raised.
        if (PyErr_Occurred()) ReportError();

        gil.Give();
    }
};

PyCallback::PyCallback() : m_spSlot(std::make_shared<CallableSlot>()) {}

PyCallback::~PyCallback() noexcept(false) {
    // Closed already when Python destroyed the object; otherwise the
    // callable is dropped here, with the interpreter lock.
    ReleaseCallable(Registered(m_spSlot->m_pCallable.exchange(ClosedMark(), std::memory_order_acq_rel)),
                    m_spSlot->m_lifetime);
}

void PyCallback::SetCallable(PyObject* callable) {
    PyObject* replacement = (callable != nullptr && callable != Py_None) ? callable : nullptr;
    // The new reference is taken before the old one is dropped, so passing
    // the callable that is already stored keeps it alive in every case.
    Py_XINCREF(replacement);
    PyObject* previous = m_spSlot->m_pCallable.load(std::memory_order_acquire);
    do {
        // Closed between the caller's look at the object and this store:
        // nothing is kept (the caller's own reference remains).
        if (previous == ClosedMark()) {
            Py_XDECREF(replacement);
            return;
        }
    } while (!m_spSlot->m_pCallable.compare_exchange_weak(previous, replacement, std::memory_order_acq_rel,
                                                          std::memory_order_acquire));
    Py_XDECREF(previous);
}

void PyCallback::CloseCallable() {
    Py_XDECREF(Registered(m_spSlot->m_pCallable.exchange(ClosedMark(), std::memory_order_acq_rel)));
}

void PyCallback::InvokeCallable(const char* format, ...) {
    va_list values;
    va_start(values, format);
    m_spSlot->Invoke(format, values);
    va_end(values);
}

std::shared_ptr<void> PyCallback::CallableTarget() const { return m_spSlot; }

namespace {
void InvokeSlot(CallableSlot* slot, const char* format, ...) {
    va_list values;
    va_start(values, format);
    slot->Invoke(format, values);
    va_end(values);
}
}  // namespace

void PyCallback::ForwardEvent(void* target, ENIMBOACTION_CODE code) {
    if (target == nullptr) return;
    InvokeSlot(static_cast<CallableSlot*>(target), "i", static_cast<int>(code));
}

Lifetime& PyCallback::OwnLifetime() const { return m_spSlot->m_lifetime; }

namespace {

// The key under which an interpreter's own dictionary (fresh in every
// interpreter, cleared when it is finalised) notes that the module was
// imported in it, and so that it is the interpreter of the current lifetime.
constexpr const char* kImportedKey = "_PyNimboWrapper.imported";

// Whether the module was imported before in the interpreter that runs now;
// notes it for the next import. An interpreter without a dictionary of its
// own counts as new.
bool ImportedBeforeInThisInterpreter() {
#if !defined(PY_VERSION_HEX) || PY_VERSION_HEX >= 0x03090000
    PyInterpreterState* interpreter = PyInterpreterState_Get();
#else
    PyInterpreterState* interpreter = PyThreadState_Get()->interp;
#endif
    PyObject* dict = interpreter != nullptr ? PyInterpreterState_GetDict(interpreter) : nullptr;  // borrowed
    if (dict == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool before = PyDict_GetItemString(dict, kImportedKey) != nullptr;  // borrowed
    if (!before && PyDict_SetItemString(dict, kImportedKey, Py_None) != 0) PyErr_Clear();
    return before;
}

}  // namespace

void PyCallback::InstallShutdownGuard() {
    if (!ImportedBeforeInThisInterpreter()) Lifetime::Begin();
    InstallKeptThreadStates(&ReleaseKeptStateAtThreadEnd);
    RegisterAtExit(&g_stopCallbacksDef);
    RegisterAfterForkInChild(&g_restartAfterForkDef);
}
