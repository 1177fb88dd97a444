// _nimbo_probe: a test-only extension that runs the module's interpreter-
// facing pieces inside a real interpreter, where the tests can look at the
// interpreter lock and thread states around them: GilReleaseScope on each
// kind of thread, and PyCallback's InvokeCallable with each kind of format,
// on the calling thread and on a thread that Python has never seen.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <functional>
#include <thread>

#include "callbacks/PyCallback.h"
#include "client/GilReleaseScope.h"

namespace {

// What a thread sees of the interpreter: whether it holds the lock, and
// whether it has a thread state of its own.
struct Seen {
    int holds;
    int hasState;
};

// Whether the thread holds the lock: its state is the running one. Not
// PyGILState_Check, which answers yes on every thread once a sub-interpreter
// has existed; the probe's threads only ever run with the state they are
// known by, so the comparison is exact for them.
Seen Look() {
    PyThreadState* own = PyGILState_GetThisThreadState();
    const int holds = own != nullptr && _PyThreadState_UncheckedGet() == own ? 1 : 0;
    return Seen{holds, own != nullptr ? 1 : 0};
}

PyObject* SeenTuple(const Seen& s) { return Py_BuildValue("(ii)", s.holds, s.hasState); }

// Opens and closes one scope; reports what the thread saw before, inside
// and after it.
struct ScopeReport {
    Seen before, inside, after;
};

ScopeReport RunScope() {
    ScopeReport r{};
    r.before = Look();
    {
        GilReleaseScope scope;
        r.inside = Look();
    }
    r.after = Look();
    return r;
}

PyObject* ReportTuple(const ScopeReport& r) {
    PyObject* before = SeenTuple(r.before);
    PyObject* inside = SeenTuple(r.inside);
    PyObject* after = SeenTuple(r.after);
    PyObject* out = before && inside && after ? PyTuple_Pack(3, before, inside, after) : nullptr;
    Py_XDECREF(before);
    Py_XDECREF(inside);
    Py_XDECREF(after);
    return out;
}

// Runs fn on a new thread, unknown to Python, and waits for it; with
// `releaseWhileWaiting` the calling thread lets the interpreter lock go
// for the wait, otherwise it keeps holding it.
void OnForeignThread(const std::function<void()>& fn, bool releaseWhileWaiting) {
    if (releaseWhileWaiting) {
        Py_BEGIN_ALLOW_THREADS
        std::thread(fn).join();
        Py_END_ALLOW_THREADS
    } else {
        std::thread(fn).join();
    }
}

// scope(kind): one GilReleaseScope opened and closed by
//   "holding"            this thread, holding the lock;
//   "released"           this thread, after it let the lock go itself;
//   "foreign, lock held" a thread Python has never seen, while this one holds the lock;
//   "foreign, lock free" the same, while no thread holds it.
// Returns ((holds, has state) before, inside, after).
PyObject* Scope(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    if (!PyArg_ParseTuple(args, "s", &kind)) return nullptr;
    ScopeReport r{};
    if (std::strcmp(kind, "holding") == 0) {
        r = RunScope();
    } else if (std::strcmp(kind, "released") == 0) {
        PyThreadState* saved = PyEval_SaveThread();
        r = RunScope();
        PyEval_RestoreThread(saved);
    } else if (std::strcmp(kind, "foreign, lock held") == 0) {
        OnForeignThread([&r] { r = RunScope(); }, false);
    } else if (std::strcmp(kind, "foreign, lock free") == 0) {
        OnForeignThread([&r] { r = RunScope(); }, true);
    } else {
        PyErr_Format(PyExc_ValueError, "unknown kind %s", kind);
        return nullptr;
    }
    return ReportTuple(r);
}

// The calls of InvokeCallable that the tests make, by the name of their format.
bool Invoke(PyCallback& holder, const char* format) {
    if (std::strcmp(format, "<null>") == 0) {
        holder.InvokeCallable(nullptr);
    } else if (std::strcmp(format, "") == 0) {
        holder.InvokeCallable("");
    } else if (std::strcmp(format, "i") == 0) {
        holder.InvokeCallable("i", 7);
    } else if (std::strcmp(format, "(ii)") == 0) {
        holder.InvokeCallable("(ii)", 1, 2);
    } else if (std::strcmp(format, "is") == 0) {
        holder.InvokeCallable("is", 3, "x");
    } else {
        return false;
    }
    return true;
}

// invoke(callable, format, foreign, times): registers the callable in a new
// holder and calls InvokeCallable `times` times with the format's values
// (formats "<null>", "", "i" with 7, "(ii)" with 1 and 2, "is" with 3 and
// "x"), on this thread or on one that Python has never seen; the holder is
// destroyed before the function returns.
PyObject* InvokeWith(PyObject*, PyObject* args) {
    PyObject* callable = nullptr;
    const char* format = nullptr;
    int foreign = 0;
    int times = 1;
    if (!PyArg_ParseTuple(args, "Osp|i", &callable, &format, &foreign, &times)) return nullptr;
    PyCallback holder;
    holder.SetCallable(callable);
    bool known = true;
    auto calls = [&holder, format, times, &known] {
        for (int i = 0; i < times && known; ++i) known = Invoke(holder, format);
    };
    if (foreign) {
        OnForeignThread(calls, true);
    } else {
        calls();
    }
    holder.SetCallable(nullptr);
    if (!known) {
        PyErr_Format(PyExc_ValueError, "unknown format %s", format);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"scope", Scope, METH_VARARGS, "scope(kind) -> ((holds, has state) before, inside, after)"},
    {"invoke", InvokeWith, METH_VARARGS, "invoke(callable, format, foreign, times=1)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_nimbo_probe", nullptr, -1, g_methods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__nimbo_probe(void) { return PyModule_Create(&g_module); }
