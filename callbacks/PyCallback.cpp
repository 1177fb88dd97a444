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
// most kExitPatience, until the calls already on their way have finished, so
// that a callable that never returns cannot keep the process from exiting.
// Calls after that are dropped without touching Python. A forked child
// starts with none of its parent's calls under way.
#include "callbacks/PyCallback.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "callbacks/PyHooks.h"
#include "callbacks/ThreadStates.h"

namespace {

constexpr std::chrono::milliseconds kExitPatience(2000);

// The calls under way, counted in `state` with kStopped set once the exit
// function has stopped new ones. A call counts itself in and out with one
// atomic step each, so events take no lock here. Who waits for `mutex`: a
// call that ends after the stop (to tell the exit function), and the exit
// function, which waits on the condition and so lets it go; neither holds
// it while calling out or waiting for anything else.
constexpr std::int64_t kStopped = std::int64_t(1) << 40;

struct ShutdownGuard {
    std::atomic<std::int64_t> state{0};
    std::mutex mutex;
    std::condition_variable idle;
};

// Never destroyed: foreign threads may still deliver events while the
// process runs its static destructors. Replaced, not reset, in a forked
// child, whose copy of the mutex may have been held by a thread that the
// child does not have.
std::atomic<ShutdownGuard*> g_guard{new ShutdownGuard()};

ShutdownGuard& Guard() { return *g_guard.load(std::memory_order_acquire); }

// Calls of this thread that are between BeginCall and EndCall; the exit
// function does not wait for calls of its own thread.
thread_local long t_callsOnThisThread = 0;

// One call counted as on its way for the life of the scope, also when the
// interpreter ends the thread inside it.
class CallInFlight {
public:
    CallInFlight() : m_guard(Guard()) {
        m_bAccepted = (m_guard.state.fetch_add(1) & kStopped) == 0;
        if (!m_bAccepted) {
            Leave();
            return;
        }
        ++t_callsOnThisThread;
    }
    ~CallInFlight() {
        if (!m_bAccepted) return;
        --t_callsOnThisThread;
        Leave();
    }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    bool Accepted() const { return m_bAccepted; }

private:
    // After the stop the exit function may be waiting: it is told under the
    // mutex, so that a count that falls just after it looked still wakes it.
    void Leave() {
        if ((m_guard.state.fetch_sub(1) & kStopped) == 0) return;
        std::lock_guard<std::mutex> lock(m_guard.mutex);
        m_guard.idle.notify_all();
    }

    ShutdownGuard& m_guard;
    bool m_bAccepted;
};

PyObject* StopCallbacksAtExit(PyObject*, PyObject*) {
    ShutdownGuard& guard = Guard();
    guard.state.fetch_or(kStopped);
    const long own = t_callsOnThisThread;
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> lock(guard.mutex);
        guard.idle.wait_for(lock, kExitPatience, [&guard, own] { return (guard.state.load() & ~kStopped) <= own; });
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* RestartAfterFork(PyObject*, PyObject*) {
    g_guard.store(new ShutdownGuard(), std::memory_order_release);
    t_callsOnThisThread = 0;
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
// the interpreter lock, counted like a call so that the exit function waits
// for it; once calls are no longer accepted it is left to the interpreter,
// which frees it as it finalises.
void ReleaseKeptStateAtThreadEnd(PyThreadState* state) {
    CallInFlight call;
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
// need be, or not at all once the interpreter is on its way out.
void ReleaseCallable(PyObject* callable) {
    if (callable == nullptr) return;
    if (PyGILState_GetThisThreadState() != nullptr && PyGILState_Check()) {
        Py_DECREF(callable);
        return;
    }
    CallInFlight call;
    if (!call.Accepted() || !Py_IsInitialized()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(callable);
    if (PyErr_Occurred()) ReportError();
    PyGILState_Release(state);
}

}  // namespace

// The registered callable. It is written only with the interpreter lock
// held and read for the call only with it held; the look without the lock
// (is anything registered at all?) is an atomic load. A closed slot holds
// the closed mark for good.
class CallableSlot {
public:
    CallableSlot() : m_pCallable(nullptr) {}
    ~CallableSlot() = default;  // emptied by its PyCallback, with the lock

    std::atomic<PyObject*> m_pCallable;

    void Invoke(const char* format, va_list values) {
        // A quick look without the interpreter lock: nobody registered a
        // callable, so no lock is taken.
        if (Registered(m_pCallable.load(std::memory_order_acquire)) == nullptr) return;
        CallInFlight call;
        if (!call.Accepted() || !Py_IsInitialized()) return;

        EventInterpreterLock gil;
        gil.Take();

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
    ReleaseCallable(Registered(m_spSlot->m_pCallable.exchange(ClosedMark(), std::memory_order_acq_rel)));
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

void PyCallback::InstallShutdownGuard() {
    Guard().state.fetch_and(~kStopped);
    InstallKeptThreadStates(&ReleaseKeptStateAtThreadEnd);
    RegisterAtExit(&g_stopCallbacksDef);
    RegisterAfterForkInChild(&g_restartAfterForkDef);
}
