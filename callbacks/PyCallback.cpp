// The Python callable holder. InvokeCallable runs on threads of the service
// library that Python has never seen; PyGILState_Ensure gives such a thread
// a thread state and the interpreter lock for the length of one call.
//
// Shutdown: a foreign thread must not ask for the interpreter lock once the
// interpreter has begun to finalise (it would block for ever, or be ended
// inside the listener's lock). An exit function, registered with the atexit
// module when the module is imported, runs before finalisation starts: it
// stops new calls and waits, with the interpreter lock released, until the
// calls already on their way have finished. Calls after that are dropped
// without touching Python.
#include "callbacks/PyCallback.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <condition_variable>
#include <cstdarg>
#include <mutex>

namespace {

struct ShutdownGuard {
    std::mutex mutex;
    std::condition_variable idle;
    bool accepting = true;
    long inFlight = 0;
};

// Never destroyed: foreign threads may still deliver events while the
// process runs its static destructors.
ShutdownGuard& Guard() {
    static ShutdownGuard* guard = new ShutdownGuard();
    return *guard;
}

// Calls of this thread that are between BeginCall and EndCall; the exit
// function does not wait for calls of its own thread.
thread_local long t_callsOnThisThread = 0;

bool BeginCall() {
    ShutdownGuard& guard = Guard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    if (!guard.accepting) return false;
    ++guard.inFlight;
    ++t_callsOnThisThread;
    return true;
}

void EndCall() {
    ShutdownGuard& guard = Guard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    --guard.inFlight;
    --t_callsOnThisThread;
    guard.idle.notify_all();
}

PyObject* StopCallbacksAtExit(PyObject*, PyObject*) {
    ShutdownGuard& guard = Guard();
    {
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.accepting = false;
    }
    const long own = t_callsOnThisThread;
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> lock(guard.mutex);
        guard.idle.wait(lock, [&guard, own] { return guard.inFlight <= own; });
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Prints the pending exception with its traceback and clears it. SystemExit
// is printed like any other exception: PyErr_Print would instead end the
// process, from whatever thread delivered the event and with the listener's
// lock held.
void ReportError() {
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Print();
        return;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
}

PyMethodDef g_stopCallbacksDef = {"_stop_callbacks", StopCallbacksAtExit, METH_NOARGS,
                                  "Stops calls from the service library's threads before the interpreter exits."};

}  // namespace

PyCallback::PyCallback() : m_pCallable(nullptr) {}

PyCallback::~PyCallback() { SetCallable(nullptr); }

void PyCallback::SetCallable(PyObject* callable) {
    PyObject* replacement = (callable != nullptr && callable != Py_None) ? callable : nullptr;
    // The new reference is taken before the old one is dropped, so passing
    // the callable that is already stored keeps it alive in every case.
    Py_XINCREF(replacement);
    PyObject* previous = m_pCallable;
    m_pCallable = replacement;
    Py_XDECREF(previous);
}

void PyCallback::InvokeCallable(const char* format, ...) {
    // A quick look without the interpreter lock: nobody registered a
    // callable, so no lock is taken.
    if (m_pCallable == nullptr) return;
    if (!BeginCall()) return;
    if (!Py_IsInitialized()) {
        EndCall();
        return;
    }

    PyGILState_STATE state = PyGILState_Ensure();

    PyObject* args = nullptr;
    bool built = true;
    if (format != nullptr && format[0] != '\0') {
        va_list values;
        va_start(values, format);
        if (format[1] == '\0') {
            const char single[4] = {'(', format[0], ')', '\0'};
            args = Py_VaBuildValue(single, values);
        } else {
            args = Py_VaBuildValue(format, values);
        }
        va_end(values);
        // Arguments that could not be built are reported, not replaced by
        // an empty argument list.
        built = args != nullptr;
    }

    PyObject* callable = m_pCallable;
    Py_XINCREF(callable);
    PyObject* result = nullptr;
    if (callable != nullptr && built) result = PyObject_CallObject(callable, args);
    Py_XDECREF(args);
    if (PyErr_Occurred()) ReportError();
    Py_XDECREF(result);
    Py_XDECREF(callable);

    PyGILState_Release(state);
    EndCall();
}

void PyCallback::InstallShutdownGuard() {
    {
        ShutdownGuard& guard = Guard();
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.accepting = true;
    }
    PyObject* atexitModule = PyImport_ImportModule("atexit");
    PyObject* stop = atexitModule != nullptr ? PyCFunction_New(&g_stopCallbacksDef, nullptr) : nullptr;
    PyObject* registered = stop != nullptr ? PyObject_CallMethod(atexitModule, "register", "O", stop) : nullptr;
    Py_XDECREF(registered);
    Py_XDECREF(stop);
    Py_XDECREF(atexitModule);
    // Without the guard the module still works; the import is not failed.
    if (registered == nullptr) PyErr_Clear();
}
