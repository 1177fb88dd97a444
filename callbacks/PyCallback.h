// PyCallback: holds one registered Python callable and calls it from any
// thread, also from threads the interpreter has never seen.
#pragma once

struct _object;
typedef struct _object PyObject;

class PyCallback {
public:
    PyCallback();
    virtual ~PyCallback();
    PyCallback(const PyCallback&) = delete;
    PyCallback& operator=(const PyCallback&) = delete;

    // Replaces the registered callable; null or None clears it. The caller
    // holds the interpreter lock.
    void SetCallable(PyObject* callable);

    // Calls the registered callable with arguments built from a
    // Py_BuildValue format ("" or null: no arguments; one character c:
    // the tuple "(c)"; longer: the format as given, a tuple). Any thread,
    // with or without the interpreter lock. Exceptions are printed.
    void InvokeCallable(const char* format, ...);

    // Makes InvokeCallable drop calls once the interpreter begins to shut
    // down, so that no foreign thread blocks or dies in it. Run once, with
    // the interpreter lock held, when the module is imported.
    static void InstallShutdownGuard();

private:
    PyObject* m_pCallable;
};
