// Kept thread states: the interpreter lock for one event on any thread.
//
// A thread of the service library that Python has never seen gets its
// thread state once, at its first event, through PyGILState_Ensure (so that
// PyGILState_GetThisThreadState, PyGILState_Check and nested
// PyGILState_Ensure calls of any extension see that one state), and keeps
// it: every later event of the thread only takes the interpreter lock with
// it and gives the lock back. threading.current_thread() and
// threading.local() values therefore last across the events of one thread.
//
// Where the state goes:
// - a thread that ends: where the platform tells a thread's end outside
//   the loader's lock, the state goes then, with the interpreter lock taken
//   for it, if the gate set at installation lets it; otherwise (Windows,
//   a closed gate) the state stays in the interpreter's list, which frees it
//   as it finalises. The ending thread waits for the interpreter lock there,
//   holding no lock of the module, so nothing may hold the interpreter lock
//   while it waits for a library thread to end: the module calls the
//   library's Uninitialize and releases the kernel with it released;
// - interpreter finalisation: the interpreter frees the states; no event
//   reaches this code after the exit function has closed the gate. A state
//   is kept with the interpreter lifetime it was made in (callbacks/
//   Lifetime.h) and restored only for a call accepted in that very
//   lifetime, so a state that a finalised interpreter freed is never used,
//   whatever a later import of the module is doing at the time;
// - a forked child: the interpreter frees the states of the parent's other
//   threads; the forking thread's kept state counts as the interpreter's
//   own in the child;
// - the library unloaded: nothing of this code runs in the library, and its
//   threads end before it goes, as above.
#pragma once

#include "callbacks/PyHooks.h"

struct _ts;
typedef struct _ts PyThreadState;
class Lifetime;

// Whether the calling thread holds the interpreter lock, decided from the
// thread's own state, never from PyGILState_Check (which answers yes on
// every thread once a sub-interpreter has existed in the process). A thread
// that Python does not know holds nothing.
bool ThisThreadHoldsInterpreterLock();

// The interpreter lock for one event on the calling thread: Take, then
// Give on the same thread. The caller has checked that the interpreter runs
// and that `lifetime` accepted the call (CallInFlight). Not a scope: when the interpreter ends the thread
// inside the event (at exit), nothing may give back a lock it does not hold.
class EventInterpreterLock {
public:
    EventInterpreterLock() : m_pKept(nullptr), m_state(0) {}
    void Take(Lifetime& lifetime);
    void Give();

private:
    PyThreadState* m_pKept;  // the thread's kept state, restored; or null
    int m_state;             // PyGILState_STATE of an Ensure when m_pKept is null
};

// Decides, on a thread that ends with a state kept in `lifetime`, whether
// the state may go now (that lifetime still accepts calls) and, if so,
// calls ReleaseKeptThreadState with it. Called without the interpreter lock.
typedef void (*KeptStateEndGate)(PyThreadState* state, Lifetime& lifetime);

// Run with the interpreter lock held at each import of the module: sets
// the gate, and makes a forked child treat the forking thread's kept state
// as the interpreter's own.
void InstallKeptThreadStates(KeptStateEndGate gate);

// Takes the interpreter lock with the calling thread's kept `state` and
// deletes the state, as the PyGILState_Release matching its first Ensure
// would. Only from the gate, on the thread that owns the state.
void ReleaseKeptThreadState(PyThreadState* state);
