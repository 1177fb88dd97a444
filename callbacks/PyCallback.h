// PyCallback: holds one registered Python callable and calls it from any
// thread, also from threads the interpreter has never seen.
//
// The callable lives in a small slot that the object shares with its
// listeners (the listener's forwarding target), so an event that a library
// thread delivers never touches the object itself: after the object is
// gone the slot is empty and the event is dropped.
#pragma once

#include <memory>

#include "client/NimboInterfaces.h"

struct _object;
typedef struct _object PyObject;

class CallableSlot;
class Lifetime;

class PyCallback {
public:
    PyCallback();
    // Not noexcept: the destructor of PyNimboWrapper, which may end the
    // thread at interpreter exit, overrides it.
    virtual ~PyCallback() noexcept(false);
    PyCallback(const PyCallback&) = delete;
    PyCallback& operator=(const PyCallback&) = delete;

    // Replaces the registered callable; null or None clears it. The caller
    // holds the interpreter lock. The old callable is let go last, with no
    // lock of the module held: its finaliser may call anything. Once the
    // holder is closed, the callable is not kept.
    void SetCallable(PyObject* callable);
    // Empties the slot for good: no later SetCallable stores anything, so
    // no callable outlives this call in the holder, whichever thread lets
    // the holder go. The caller holds the interpreter lock.
    void CloseCallable();

    // Calls the registered callable with arguments built from a
    // Py_BuildValue format ("" or null: no arguments; one character c:
    // the tuple "(c)"; longer: the format as given, a tuple). Any thread,
    // with or without the interpreter lock. Exceptions are printed.
    void InvokeCallable(const char* format, ...);

    // The listener's forwarding target: ForwardEvent with the slot, which
    // the returned owner keeps alive.
    std::shared_ptr<void> CallableTarget() const;
    static void ForwardEvent(void* target, ENIMBOACTION_CODE code);

    // The interpreter lifetime the object was made in (callbacks/Lifetime.h):
    // its callable is called only while that lifetime accepts calls.
    Lifetime& OwnLifetime() const;

    // Begins the interpreter lifetime of this import; makes InvokeCallable
    // drop calls once the interpreter begins to shut down, so that no
    // foreign thread blocks or dies in it, and for good for objects of an
    // earlier lifetime; starts the bookkeeping afresh in a forked child.
    // Run at each import of the module, with the interpreter lock held.
    static void InstallShutdownGuard();

private:
    std::shared_ptr<CallableSlot> m_spSlot;
};
