// Interpreter lifetimes: one run of the interpreter in the process, from the
// module's import to the exit function that the import registered. An
// application that embeds the interpreter may finalise it and start it
// again; the module's import then begins a new lifetime, and everything
// made in an earlier one stays dead: its events are dropped, its callables
// never called, its thread states never used again.
//
// A lifetime counts the calls from foreign threads that are on their way
// into the interpreter (CallInFlight), so that its exit function can stop
// new ones and wait, for a bounded time, for those under way. A lifetime,
// once stopped, is never started again: a later import makes a new one.
//
// Who waits for what:
//  - `mutex`, a leaf lock: taken by a call that ends after the stop (to tell
//    the exit function) and by the exit function, which waits on `idle` and
//    so lets it go. Neither holds it while calling out or waiting for
//    anything else. A call of a lifetime that was stopped before the call
//    began never touches it.
//  - the count itself is an atomic: one step in, one step out, no lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class Lifetime {
public:
    // The lifetime that objects made now belong to. Never null.
    static Lifetime* Current();
    // Run by the module's import, with the interpreter lock held, when the
    // interpreter is not the one the current lifetime began in (a new
    // interpreter, after the previous one was finalised; an import again in
    // the same interpreter begins nothing). The first such import in the
    // process adopts the lifetime that was current since the process
    // started (objects that C++ code made before it belong to it); every
    // later one stops the current lifetime for good and makes a new one
    // current.
    static void Begin();

    // Stops new calls, then waits, for at most `patienceMs`, until no call
    // is under way but `own` (the calling thread's own). Called without the
    // interpreter lock.
    void StopAndWait(long own, long patienceMs);
    // In a forked child, where only the forking thread exists: the counts
    // of the parent's other threads go, the lock and condition are made
    // afresh (the old ones are never destroyed). The lifetime stays what it
    // was: the child's interpreter is the parent's, continued.
    void ForgetOtherThreads(long own);

    // Calls of the calling thread accepted and not yet ended, in whichever
    // lifetime (a thread is only ever inside calls of one).
    static long CallsOnThisThread();

private:
    friend class CallInFlight;
    Lifetime() = default;
    ~Lifetime() = delete;  // never destroyed: foreign threads may still
                           // deliver events while the process ends
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    static constexpr std::int64_t kStopped = std::int64_t(1) << 40;
    // Replaced only by an import, which runs with the interpreter lock
    // held; read by any thread.
    static std::atomic<Lifetime*> s_current;

    std::atomic<std::int64_t> m_state{0};  // calls under way | kStopped
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_bInstalled = false;  // an import has adopted it (only read and
                                // written by imports, with the interpreter lock)
    // The lifetime this one followed: every lifetime stays reachable from
    // the current one, as it stays alive, for as long as the process runs.
    Lifetime* m_pEarlier = nullptr;
};

// One call of `lifetime` counted as on its way for the life of the scope,
// also when the interpreter ends the thread inside it. Not accepted when
// the lifetime is stopped: the caller then drops the call.
class CallInFlight {
public:
    explicit CallInFlight(Lifetime& lifetime);
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    bool Accepted() const { return m_bAccepted; }

private:
    void Leave();

    Lifetime& m_lifetime;
    bool m_bAccepted;
};
